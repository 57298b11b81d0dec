\name{fit_ols_chunked}
\alias{fit_ols_chunked}
\alias{fit_2sls_chunked}
\alias{vcov.tavlo_chunked}
\alias{predict.tavlo_chunked}
\alias{fitted.tavlo_chunked}
\alias{residuals.tavlo_chunked}
\title{Least squares or 2SLS and its clustered covariance from data in chunks}
\description{
  Fits a least-squares model with absorbed fixed effects, and its robust or
  cluster-robust covariance, from data that come in chunks (a list of data
  frames, files, or a function that returns chunk \eqn{i}), so that the
  data never have to fit in one R session. Each pass maps over the chunks
  with \code{future.apply::future_lapply()}: the same call runs
  sequentially, on local worker processes, on several machines or on a
  cluster scheduler, depending only on the user's \code{future::plan()}.
  The result equals \code{\link{fit_ols}} on all rows at once;
  \code{fit_2sls_chunked()} fits two-stage least squares the same way, and
  equals \code{\link{fit_2sls}}.
}
\usage{
fit_ols_chunked(formula, chunks, cluster = NULL, weights = NULL, read = NULL,
                type = c("HC1", "HC0"), cadjust = TRUE, multi0 = FALSE,
                fix = FALSE, df_fe = c("nonnested", "full", "none"), G_df = NULL)

fit_2sls_chunked(formula, chunks, cluster = NULL, weights = NULL, read = NULL,
                 type = c("HC1", "HC0"), cadjust = TRUE, multi0 = FALSE,
                 fix = FALSE, df_fe = c("nonnested", "full", "none"), G_df = NULL)

\method{vcov}{tavlo_chunked}(object, ...)

\method{predict}{tavlo_chunked}(object, newdata, ...)

\method{fitted}{tavlo_chunked}(object, ...)

\method{residuals}{tavlo_chunked}(object, ...)
}
\arguments{
  \item{formula}{the model, as in \code{\link{fit_ols}}:
    \code{y ~ x1 + x2} or \code{y ~ x1 + x2 | firm + year}; for
    \code{fit_2sls_chunked()} as in \code{\link{fit_2sls}}:
    \code{y ~ x1 | firm | w ~ z1 + z2}; \code{offset()}
    terms among the regressors are subtracted from the response, as in
    \code{\link{lm}} (after the \code{|} of the fixed effects they are an
    error). Terms that \code{model.frame()} computes from the rows
    it is given (those whose \code{"predvars"} differ from their
    \code{"variables"}, such as \code{poly(x, 2)}, \code{scale(x)},
    \code{splines::ns()} and \code{splines::bs()}) are refused with an
    error that names them: each chunk would compute its own basis. Compute
    them over all rows and give them as columns of the chunks; functions of
    a row alone, such as \code{log(x)}, \code{I(x^2)} or
    \code{poly(x, 2, raw = TRUE)}, are fine. As in \code{\link{fit_ols}},
    \code{.} stands for every other column of the data; its columns are
    those of the first chunk that has any (the schema of a Parquet file,
    the header of a CSV file: nothing else of the file is read for it; an
    \file{.rds} file, a chunk that \code{read} or a function of \eqn{i}
    gives is read once more for it, in the main process), and
    a column that only later chunks have takes no part in it. A column
    that the formula takes out of \code{.} at once, as in
    \code{y ~ . - id}, is not read.}
  \item{chunks}{the data: a list of data frames; a character vector of file
    paths, read by \code{read}; or a function of \eqn{i} that returns chunk
    \eqn{i}, with the number of chunks in its attribute \code{"n_chunks"}.
    Each chunk is read once per pass (three times), where the pass runs. A
    chunk without rows, or whose rows all have a missing value or weight 0,
    contributes nothing: it is read in the first pass only. The variables
    that a function of \eqn{i} (or \code{read}) uses from the global
    environment are found as \pkg{future} finds globals and sent to the
    workers with it.}
  \item{cluster}{a one-sided formula such as \code{~ firm} or
    \code{~ firm + year} (\code{firm^year} for the firm-year cells as one
    clustering), or \code{NULL}.}
  \item{weights}{a one-sided formula such as \code{~ w}, or \code{NULL}. Rows
    of weight 0 are left out, as \code{\link{fit_ols}} leaves them out: of
    the number of observations, of the clusters, of the levels of the fixed
    effects, and of HC1's \eqn{(n - 1)/(n - k)}{(n - 1)/(n - k)}. A level of
    a regressor's factor that only rows of weight 0 have keeps its column,
    which is empty, so its coefficient is \code{NA}, as in
    \code{\link{fit_ols}}.}
  \item{read}{the function that reads a chunk from its path; by default
    \code{readRDS()} for \file{.rds} files,
    \code{nanoparquet::read_parquet()} for \file{.parquet} files (which
    needs the \pkg{nanoparquet} package) and \code{read.csv()} otherwise.
    A Parquet file is read with only the columns that the model uses (the
    variables of \code{formula}, with \code{.} read from the schema, of
    \code{cluster} and of \code{weights}), so that a wide file costs what
    its used columns cost; each worker reads them where its pass runs.}
  \item{type, cadjust, multi0, fix}{as in \code{\link{vcov_robust}}; HC2 and
    HC3 need each cluster's rows together and are not offered.}
  \item{df_fe, G_df}{as in \code{\link{fit_ols}}: with fixed effects the
    defaults are \pkg{fixest}'s (a fixed effect nested in a cluster
    dimension is not counted in \eqn{k}, and \code{G_df = "min"}), the
    same as the in-memory fit; whether a fixed effect is nested is found
    from the pairs (level, cluster id) of all chunks.}
  \item{object}{a chunked fit.}
  \item{newdata}{a data frame of the rows to predict; a chunked fit keeps
    no rows, so \code{predict()} without it is an error.}
  \item{\dots}{for \code{vcov()}, must be empty: another cluster or type
    needs a new pass; ignored by \code{predict()}.}
}
\details{
  Every quantity is a sum over rows or clusters, and the three passes add
  small partial results:
  \enumerate{
    \item the factor levels of the regressors and of the fixed effects,
      which every chunk must share (the levels present in some chunk, in
      the order their factor declares when every chunk declares the same
      levels, and otherwise sorted as \code{factor()} sorts them), and the
      number of complete rows;
    \item the sparse cross-products of \eqn{[X, D, y]}, with \eqn{X} the
      regressors and \eqn{D} the dummies of every fixed-effect level (\eqn{k \times k}{k x k}
      at most, and sparse over the fixed effects), from which the
      coefficients follow through the Schur complement of \eqn{D'D} (one
      sparse Cholesky factorisation), and the fixed effects' coefficients
      \eqn{\delta}{delta} and \eqn{\Gamma = (D'D)^{-1}D'X}{Gamma = (D'D)^-1 D'X};
    \item the cluster scores \eqn{\ddot X_g' e_g}{Xdd_g' e_g} of each chunk
      (\eqn{G_{chunk} \times p}{G_chunk x p}), keyed by cluster id, so that
      a cluster split across chunks is summed correctly (ids are compared
      by value: \code{100000L} and \code{1e5} are one cluster).
  }
  The main process holds the partial results and one chunk's summary at a
  time; with \code{plan(sequential)} it also reads each chunk in turn.
  What travels to the workers is the model's description, the levels,
  \eqn{\beta}{beta}, \eqn{\delta}{delta} and \eqn{\Gamma}{Gamma}; what
  comes back is never rows. The cost of each pass is one read and one
  sparse product per chunk, plus, for pass 2, one factorisation of
  \eqn{D'D} in the main process.

  Progress is signalled per chunk and pass through \pkg{progressr} when it
  is installed: wrap the call in \code{progressr::with_progress()} (or set
  \code{progressr::handlers(global = TRUE)}) to see it.

  A chunk whose data disagree with the first pass (a factor level that the
  first pass did not see, a missing variable, a variable that is a number
  in one chunk and text, a factor or a logical in another), a missing
  cluster id, and a chunk that fails on a worker give an error that names
  the chunk (and the variable). Every chunk being empty is an error too.

  With offsets, the R-squared is that of the response itself, the offsets
  counted as part of the fit.

  \strong{2SLS.} \code{fit_2sls_chunked()} sums the cross-products of
  \eqn{[X, W, Z, D, y]} (exogenous regressors, endogenous regressors,
  excluded instruments, fixed-effect dummies, response) in pass 2, and
  solves 2SLS on them with \eqn{D} partialled out, the instruments scaled to
  unit length, as \code{\link{fit_2sls}} does on the rows. Pass 3 sums the
  scores \eqn{\ddot Z_g' e_g}{Zdd_g' e_g} of the instruments, which the
  covariance maps by \eqn{X'Z (Z'Z)^{-1}}{X'Z (Z'Z)^-1}. HC2 and HC3 need
  each cluster's rows together, and are not offered.

  \strong{Dropped columns.} A chunked fit drops what the in-memory fits
  drop, from the summed cross-products: a regressor that the fixed effects
  or the regressors before it absorb has an \code{NA} coefficient (and
  \code{NA} row and column of \code{vcov()}), and is named in the summary;
  for 2SLS, an instrument that the fixed effects and the instruments before
  it absorb is left out. When two or more fixed effects split the rows
  into several groups that no row connects, pass 2 sums the dummies of
  every level, the groups are read from the cross-products of the first
  factor's dummies with the others', and each later factor drops its first
  level in every group, as \code{\link{fit_ols}} does, so that \eqn{D}
  keeps as many columns as its rank.
}
\value{An object of class \code{c("tavlo_chunked", "tavlo_fit")} (for
  both estimators) with
  \code{coef()}, \code{vcov()}, \code{nobs()}, \code{summary()} and
  \code{confint()} (see \code{\link{tavlo_fit}}); it keeps no rows, so
  \code{residuals()} and \code{fitted()} are errors. \code{predict(fit,
  newdata)} gives the predictions for new rows, as for an in-memory fit:
  the regressors' part, plus the fixed effects' coefficients of each row's
  levels, plus the offsets (a fixed-effect level that the fit did not see
  is an error, a row with a missing value gives \code{NA}).}
\seealso{\code{\link{fit_ols}}}
\examples{
set.seed(14)
d <- data.frame(x = rnorm(3000), firm = sample(300, 3000, replace = TRUE),
                year = sample(10, 3000, replace = TRUE))
d$y <- d$x + rnorm(300)[d$firm] + rnorm(3000)
chunks <- split(d, rep(1:4, length.out = 3000))

if (requireNamespace("future.apply", quietly = TRUE)) {
  # future::plan(future::multisession, workers = 2) would run the passes on
  # two local processes; the call stays the same
  fit <- fit_ols_chunked(y ~ x | year, chunks, cluster = ~ firm)
  print(fit)
  # the same covariance as the fit of all rows in memory
  print(all.equal(vcov(fit), vcov(fit_ols(y ~ x | year, d, cluster = ~ firm))))

  # 2SLS: x instrumented by z
  d$z <- d$x + rnorm(3000)
  chunks <- split(d, rep(1:4, length.out = 3000))
  iv <- fit_2sls_chunked(y ~ 1 | year | x ~ z, chunks, cluster = ~ firm)
  print(all.equal(vcov(iv), vcov(fit_2sls(y ~ 1 | year | x ~ z, d, cluster = ~ firm))))
}

# the same chunks as Parquet files, of which only y, x, year and firm are read
if (requireNamespace("future.apply", quietly = TRUE) &&
    requireNamespace("nanoparquet", quietly = TRUE)) {
  paths <- file.path(tempdir(), sprintf("chunk-\%d.parquet", seq_along(chunks)))
  for (i in seq_along(chunks)) nanoparquet::write_parquet(chunks[[i]], paths[i])
  fit_pq <- fit_ols_chunked(y ~ x | year, paths, cluster = ~ firm)
  print(all.equal(vcov(fit_pq), vcov(fit)))
  unlink(paths)
}
}
