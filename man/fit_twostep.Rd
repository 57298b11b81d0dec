\name{fit_twostep}
\alias{fit_twostep}
\alias{vcov.tavlo_twostep}
\title{Two-step least squares with a generated regressor, with corrected standard errors}
\description{
  Fits a first stage by least squares, puts its fitted values into the
  second stage as a generated regressor, fits the second stage, and reports
  the second stage's robust or cluster-robust covariance corrected for the
  first stage's estimation error (Murphy and Topel 1985), beside the
  uncorrected one. The first stage may be estimated on another, for
  instance larger, sample than the second.
}
\usage{
fit_twostep(first, second, data, generated, first_data = data, key = NULL,
            cluster = NULL, first_cluster = cluster,
            type = c("HC1", "HC0"), cadjust = TRUE,
            df_fe = c("nonnested", "full", "none"), G_df = NULL)

\method{vcov}{tavlo_twostep}(object, cluster = object$cluster,
     first_cluster = object$first$cluster, type = object$options$type,
     cadjust = object$options$cadjust, corrected = TRUE,
     df_fe = object$options$df_fe, G_df = object$options$G_df, ...)
}
\arguments{
  \item{first}{the first stage's formula, \code{w ~ z1 + z2} or with fixed
    effects \code{w ~ z1 + z2 | region} (absorbed, as in
    \code{\link{fit_ols}}; the correction takes them into account without
    forming a dense matrix over their levels).}
  \item{second}{the second stage's formula, in which the generated
    regressor appears under the name \code{generated}, as a column of its
    own: \code{y ~ x + w_hat} or \code{y ~ x + w_hat | firm}, not
    transformed (\code{log(w_hat)}) or in an interaction
    (\code{w_hat:x}).}
  \item{data}{the second stage's data.}
  \item{generated}{the name of the generated regressor, a column that
    \code{data} must not have already.}
  \item{first_data}{the first stage's data; by default \code{data}.}
  \item{key}{the name of a column of both data frames that links the
    samples: the second-stage row with key \eqn{k} gets the fitted value of
    the first-stage row with key \eqn{k}. A missing key matches nothing:
    a row of either sample whose key is missing is left out of its stage,
    as a row with a missing variable is, and counted as deleted. Without
    a key, the first stage's design is rebuilt at the second stage's rows
    from the first stage's terms, whose variables \code{data} must then
    hold; data-dependent terms such as \code{scale(z)} keep the first
    stage's values.}
  \item{cluster, first_cluster}{the clusters of the second and first stage
    (formulas or vectors, as in \code{\link{fit_ols}}); clusters with equal
    values in the two stages are one cluster. Without clusters each row of
    the shared data is its own cluster, which needs one data frame for
    both stages.}
  \item{type, cadjust}{as in \code{\link{vcov_twostep}}.}
  \item{df_fe, G_df}{how the second stage's absorbed fixed effects count
    in HC1's \eqn{k}, and the \eqn{G} of the multiway \eqn{G/(G-1)}, as in
    \code{\link{fit_ols}}: with fixed effects the defaults are
    \pkg{fixest}'s (\code{"nonnested"}: those nested in the second
    stage's clusters are not counted; \code{G_df = "min"}).}
  \item{object}{a two-step fit.}
  \item{corrected}{logical: the corrected covariance (the default), or the
    second stage's alone, which ignores the first stage's estimation.}
  \item{\dots}{not used: an argument that \code{vcov()} does not take is an
    error that names it.}
}
\details{
  With \eqn{Z} the first stage's design on its \eqn{m} rows and
  \eqn{Z_2}{Z2} the same design at the second stage's \eqn{n} rows (rebuilt
  from \code{first} or matched by \code{key}), the generated regressor is
  \eqn{Z_2\hat\gamma}{Z2 gamma-hat}. The covariance is
  \code{\link{vcov_twostep}}'s with the correction map of
  \code{\link{twostep_correction}}, whose help page derives it; the scores
  of both stages are summed by cluster over the rows of both samples. With
  fixed effects in the second stage, the map is formed from the second
  stage's design with the fixed effects partialled out, which gives the
  block of the covariance of the full design exactly
  (Frisch-Waugh-Lovell). A level of a factor (or fixed effect) of the
  first stage that the second stage's data have but the first stage's do
  not is an error: its fitted value is undefined.
}
\value{An object of class \code{c("tavlo_twostep", "tavlo_fit")}: a
  second-stage fit (see \code{\link{tavlo_fit}}) whose \code{vcov} is the
  corrected covariance, with the components \code{uncorrected_vcov},
  \code{first} (the first stage's coefficients, residuals and sparse
  design, its fixed effects as dummies, and its \code{nobs} and
  \code{dropped} rows) and
  \code{correction_map}. \code{summary()} shows the corrected standard
  errors and the uncorrected ones beside them.}
\references{
Murphy KM, Topel RH (1985). Estimation and inference in two-step
econometric models. \emph{Journal of Business & Economic Statistics}, 3(4),
370--379.
}
\seealso{\code{\link{vcov_twostep}}, \code{\link{twostep_correction}},
  \code{\link{fit_ols}}}
\examples{
set.seed(12)
m <- 3000                                   # the first stage's sample
first <- data.frame(id = seq_len(m), z = rnorm(m), g = sample(60, m, replace = TRUE))
first$w <- 1 + 2 * first$z + rnorm(60)[first$g] + rnorm(m)
second <- first[sample(m, 1500), c("id", "z", "g")]
second$x <- rnorm(1500)
second$y <- 0.5 + second$x + 0.8 * (1 + 2 * second$z) + rnorm(60)[second$g] + rnorm(1500)

fit <- fit_twostep(w ~ z, y ~ x + w_hat, data = second, first_data = first,
                   generated = "w_hat", cluster = ~ g)
summary(fit)
}
