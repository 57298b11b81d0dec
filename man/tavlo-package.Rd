\name{tavlo-package}
\alias{tavlo-package}
\alias{tavlo}
\docType{package}
\title{Robust and Cluster-Robust Inference for Regressions with Many Fixed Effects}
\description{
  \pkg{tavlo} computes heteroskedasticity-robust and cluster-robust
  covariance matrices (sandwich estimators) of least-squares, 2SLS,
  two-step and \code{glm} coefficients from sparse design matrices, without
  ever making them dense, and the inference built on them: fits with
  absorbed fixed effects, CR2 standard errors with Satterthwaite degrees of
  freedom, the HTZ Wald test and the wild cluster bootstrap. It is meant for
  regressions with thousands to millions of fixed-effect dummies and
  millions of rows, at a memory cost close to that of the sparse data, with
  the same numbers as \pkg{sandwich}, \pkg{clubSandwich} and \pkg{fixest}
  under the same conventions.

  \code{vignette("tavlo")} walks through the workflow of an applied paper
  on \pkg{fixest}'s \code{trade} data.
}
\section{Functions}{
  \describe{
    \item{\code{\link{fit_ols}}, \code{\link{fit_2sls}}, \code{\link{fit_twostep}}}{
      estimators from a formula and a data frame, with fixed effects
      absorbed (\code{y ~ x | firm + year}), solved with a sparse Cholesky
      factorisation, returning fit objects (\code{\link{tavlo_fit}}) with
      their robust covariance, coefficient tables, \code{predict()},
      \code{tidy()} and \code{glance()}; the two-step estimator reports
      the standard errors corrected for the first stage.}
    \item{\code{\link{fit_poisson}}, \code{\link{fit_logit}}}{Poisson (PPML) and logit fits with absorbed fixed effects by IRLS, with separated rows found and removed.}
    \item{\code{\link{fit_ols_chunked}}, \code{\link{fit_2sls_chunked}}}{the
      same least-squares (or 2SLS) fit and clustered covariance from data in
      chunks (data frames, files or a reading function), each pass mapped
      over the workers of the \pkg{future} framework: past one machine's
      memory.}
    \item{\code{\link{vcov_robust}}}{robust and cluster-robust covariance of
      least-squares and \code{glm} coefficients, from a sparse design and
      its residuals or from a fitted \code{lm}, \code{glm} or
      \code{fixest::feols()} model: HC0 to
      HC3, one or several clustering dimensions given as vectors, data
      frames or formulas, weights, and the block of chosen coefficients of
      a design with very many fixed effects (\code{parm}, \code{fe}).}
    \item{\code{\link{test_coefs}}, \code{\link{test_wald}}}{small-sample
      inference with few or unbalanced clusters: t tests with CR2 standard
      errors and Satterthwaite degrees of freedom, and the HTZ Wald test,
      with absorbed fixed effects, as \pkg{clubSandwich} defines them.}
    \item{\code{\link{test_wild}}}{the wild cluster bootstrap t test (WCR or
      WCU; Rademacher, Mammen, Webb or normal weights) and its confidence
      interval by test inversion, for very few clusters, with any number of
      absorbed fixed effects; \code{print()}, \code{tidy()} and
      \code{plot()} of the result.}
    \item{\code{\link{vcov_2sls}}}{the same for two-stage least squares,
      without forming the fitted regressors.}
    \item{\code{\link{vcov_twostep}}, \code{\link{twostep_correction}}}{the
      covariance of a second stage with a generated regressor, with the
      Murphy-Topel correction of the first stage's estimation error, and
      the correction map of a linear first stage (on the same or on other
      rows).}
    \item{\code{\link{make_sandwich}}, \code{\link{make_meat}},
      \code{\link{make_V}}}{the building blocks in C++: the bread-meat-bread
      product \eqn{(X'X)^{-1} M (X'X)^{-1}}, one meat contribution
      \eqn{s s'} of a corrected score, and the projection matrix
      \eqn{(X_3'X_1)(X_2'X_2)^{-1}}.}
  }
}
\section{Conventions}{
  Every covariance function follows \code{sandwich::vcovCL()}: the scores
  are summed by cluster, each clustering dimension's term is multiplied by
  \eqn{G/(G-1)} when \code{cadjust = TRUE}, and \code{type = "HC1"}
  multiplies by \eqn{(n-1)/(n-k)}. The default \code{type} is
  \code{"HC1"} for every linear estimator (least squares, 2SLS and the
  two-step estimator), because the factor \eqn{(n-1)/(n-k)} corrects the
  downward bias of least-squares residuals and is what \pkg{sandwich}'s
  \code{lm} method, Stata and \pkg{fixest} apply by default; it is
  \code{"HC0"} for \code{glm} fits, as in \pkg{sandwich}, where no such
  least-squares correction applies. With clustered standard errors, test
  single coefficients against a \eqn{t} distribution with \eqn{G - 1}
  degrees of freedom (see \code{\link{vcov_robust}}). Clustered HC2 and
  HC3 with weights are those of the square-root weighted model, on which
  HC3 is the leave-one-cluster-out jackknife; \pkg{sandwich} adjusts the
  weighted residuals differently (see \code{\link{vcov_robust}}).

  \eqn{X'X} (or \eqn{Z'Z}) is refused when its columns are linearly
  dependent or so nearly so that the reciprocal condition number of the
  matrix with its columns scaled to unit length is below \eqn{10^{-12}};
  the test does not depend on the units of the columns.
}
\section{Sparse inputs}{
  Every sparse argument may be a sparse matrix of the \pkg{Matrix} package of
  class \code{"dgCMatrix"}, \code{"dtCMatrix"}, \code{"dsCMatrix"},
  \code{"dgTMatrix"}, \code{"dtTMatrix"}, \code{"dsTMatrix"},
  \code{"dgRMatrix"}, \code{"dtRMatrix"}, \code{"dsRMatrix"},
  \code{"indMatrix"}, \code{"pMatrix"} or \code{"ddiMatrix"} (or a class
  that extends one of them), or a list of class
  \code{"simple_triplet_matrix"} as made by the \pkg{slam} package. The
  covariance functions also take dense numeric matrices. Other classes fail
  with \code{"<class> is not supported."}; objects whose slots contradict
  each other (indices out of range or not whole numbers, pointers that
  decrease) fail with an error naming the slot.
}
\section{Errors}{
  Failures of the native code are R errors of class
  \code{c("<C++ exception type>", "C++Error", "error", "condition")}, whose
  call is the call of the function you called. An R error raised while an
  argument is converted (for instance a coercion warning turned into an
  error by \code{options(warn = 2)}) passes through unchanged, after the
  native side has released what the call had built.
}
\section{Threads}{
  The passes over the rows (the products with fixed-effect dummies, the
  partialling out, dense cross-products, the cluster scores, and the
  per-cluster blocks of HC2 and HC3) run on OpenMP threads, at most 8.
  \code{options(tavlo.threads = t)} sets the number for the fits' passes
  (0, the default, takes OpenMP's, which \env{OMP_NUM_THREADS} sets).
  Every result is the same, to the last bit, on any number of threads: each
  sum is formed by one thread in a fixed order.
}
\references{
Cameron AC, Gelbach JB, Miller DL (2011). Robust inference with multiway
clustering. \emph{Journal of Business & Economic Statistics}, 29(2),
238--249.

White H (1980). A heteroskedasticity-consistent covariance matrix estimator
and a direct test for heteroskedasticity. \emph{Econometrica}, 48(4),
817--838.

Zeileis A, \enc{Köll}{Koell} S, Graham N (2020). Various versatile variances: an
object-oriented implementation of clustered covariances in R. \emph{Journal
of Statistical Software}, 95(1), 1--36.
}
\seealso{\code{vignette("tavlo")}; \code{demo("petersen", package = "tavlo")}
  compares with \pkg{sandwich} and \pkg{fixest} on the Petersen data;
  \file{NEWS.md} lists the changes of each version.}
\keyword{package}
