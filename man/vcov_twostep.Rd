\name{vcov_twostep}
\alias{vcov_twostep}
\alias{twostep_correction}
\title{Cluster-robust covariance of a two-step estimator with a generated regressor}
\description{
  \code{vcov_twostep()} computes the (cluster-)robust covariance of the
  second-stage least-squares coefficients when the second stage uses a
  regressor that a first stage estimated, with the Murphy-Topel correction
  for the first stage's estimation error. \code{twostep_correction()}
  computes the correction map for the common case of a linear first stage
  whose fitted values are a column of the second-stage design.
}
\usage{
vcov_twostep(X, residuals, Z, first_residuals, correction_map,
             cluster = NULL, first_cluster = NULL,
             type = c("HC0", "HC1"), cadjust = TRUE)

twostep_correction(X, Z, residuals, coef, generated)
}
\arguments{
  \item{X}{the \eqn{n \times k}{n x k} second-stage design (sparse matrix of
    the \pkg{Matrix} package, \code{"simple_triplet_matrix"} or dense
    numeric matrix).}
  \item{residuals}{the \eqn{n} second-stage residuals \eqn{e}.}
  \item{Z}{the \eqn{m \times j}{m x j} first-stage design.}
  \item{first_residuals}{the \eqn{m} first-stage residuals \eqn{u}.}
  \item{correction_map}{the \eqn{k \times j}{k x j} matrix \eqn{C} that maps
    the first stage's scores into the second stage's, for example from
    \code{twostep_correction()}.}
  \item{cluster}{the clusters of the second-stage rows (length \eqn{n}), or
    \code{NULL} for one cluster per row (which needs \eqn{m = n}, row
    \eqn{i} of both stages being the same unit).}
  \item{first_cluster}{the clusters of the first-stage rows (length
    \eqn{m}). Needed when \eqn{m \ne n}{m != n} or the first stage's rows
    are in another order; by default the second stage's clusters.}
  \item{type, cadjust}{as in \code{\link{vcov_robust}}; \code{"HC1"} uses
    \eqn{k} columns.}
  \item{coef}{the second-stage coefficient of the generated column.}
  \item{generated}{the name or index of the column of \code{X} that holds
    the first stage's fitted values \eqn{Z\hat\gamma}{Z gamma-hat}.}
}
\details{
  The covariance is
  \deqn{c \, (X'X)^{-1} \Big[\sum_g s_g s_g'\Big] (X'X)^{-1}, \qquad
    s_g = X_g' e_g - (C Z_g') u_g,}{c (X'X)^-1 [sum_g s_g s_g'] (X'X)^-1,  s_g = X_g' e_g - (C Z_g') u_g,}
  with \eqn{c} as in \code{\link{vcov_robust}}. Each \eqn{s_g s_g'} is what
  \code{\link{make_meat}} computes for one cluster; here all clusters are
  summed at once in sparse arithmetic. With \eqn{C = 0} the result is
  \code{vcov_robust(X, residuals, cluster)}.

  \strong{Clusters.} Both stages' rows are grouped by cluster id. A cluster
  that appears in one stage only contributes that stage's term (the other
  term is zero), and \eqn{G} counts the clusters of both stages together.

  \strong{Sign convention of C.} The score of the two-step estimator is the
  second stage's score \eqn{X'e} evaluated at the first stage's estimate
  \eqn{\hat\gamma}{gamma-hat}. Expanding it around the true \eqn{\gamma},
  with \eqn{D = \partial (X'e) / \partial \gamma'}{D = d(X'e)/d gamma'} and
  \eqn{\hat\gamma - \gamma = (Z'Z)^{-1} Z'u}{gamma-hat - gamma = (Z'Z)^-1 Z'u}
  for a least-squares first stage, gives
  \eqn{X'e + D (Z'Z)^{-1} Z'u}{X'e + D (Z'Z)^-1 Z'u}, so
  \deqn{C = -D (Z'Z)^{-1}.}{C = -D (Z'Z)^-1.}

  \strong{The linear generated regressor.} Let the first stage be
  \eqn{w = Z\gamma + u}{w = Z gamma + u}, fitted by least squares, and let
  column \eqn{g} of \eqn{X} hold \eqn{Z\hat\gamma}{Z gamma-hat}, with
  second-stage coefficient \eqn{\beta_g}{beta_g}. Then
  \eqn{e_i = y_i - X_i\beta}{e_i = y_i - X_i beta} depends on \eqn{\gamma}
  through \eqn{X_{ig} = Z_i\gamma}{X_ig = Z_i gamma}, and
  \deqn{D = \sum_i \frac{\partial (X_i' e_i)}{\partial \gamma'}
    = -\beta_g X'Z + \iota (Z'e)',}{D = sum_i d(X_i' e_i)/d gamma' = -beta_g X'Z + iota (Z'e)',}
  where \eqn{\iota}{iota} is the unit vector that picks row \eqn{g}. The
  second term has mean zero and is often dropped; \code{twostep_correction()}
  keeps it, so that the result equals the corresponding block of the
  sandwich of both stages stacked as one M-estimator,
  \eqn{\psi_i = (Z_i'u_i, X_i'e_i)}{psi_i = (Z_i'u_i, X_i'e_i)}, exactly.
  It returns
  \deqn{C = \beta_g X'Z (Z'Z)^{-1} - \iota\, e'Z (Z'Z)^{-1},}{C = beta_g X'Z (Z'Z)^-1 - iota e'Z (Z'Z)^-1,}
  computed with \code{\link{make_V}} (\eqn{X'Z(Z'Z)^{-1}} is
  \code{make_V(Z, Z, X)}). This needs the first stage's design at the
  second stage's rows, so \code{Z} must have as many rows as \code{X}.
}
\value{
  \code{vcov_twostep()}: the \eqn{k \times k}{k x k} covariance matrix with
  the column names of \code{X}. \code{twostep_correction()}: the
  \eqn{k \times j}{k x j} matrix \eqn{C}.
}
\references{
  Murphy, K. M. and Topel, R. H. (1985). Estimation and inference in
  two-step econometric models. \emph{Journal of Business and Economic
  Statistics} 3, 370--379.

  Wooldridge, J. M. (2010). \emph{Econometric Analysis of Cross Section and
  Panel Data}, 2nd ed., section 12.4. MIT Press.
}
\seealso{\code{\link{vcov_robust}}, \code{\link{make_meat}}}
\examples{
library(Matrix)
set.seed(6)
n <- 600
cl <- sample(60, n, replace = TRUE)
z <- rnorm(n)
Z <- sparse.model.matrix(~ z)                 # first stage: w on (1, z)
w <- 1 + 2 * z + rnorm(60)[cl] + rnorm(n)
gamma <- solve(crossprod(Z), crossprod(Z, w))
u <- as.vector(w - Z \%*\% gamma)

x <- rnorm(n)
X <- cbind(sparse.model.matrix(~ x), w_hat = as.vector(Z \%*\% gamma))
y <- 0.5 + x + 0.8 * (1 + 2 * z) + rnorm(60)[cl] + rnorm(n)
beta <- solve(crossprod(X), crossprod(X, y))
e <- as.vector(y - X \%*\% beta)

C <- twostep_correction(X, Z, e, coef = beta[3], generated = "w_hat")
V2 <- vcov_twostep(X, e, Z, u, C, cluster = cl)
V1 <- vcov_robust(X, e, cluster = cl, type = "HC0")
cbind(uncorrected = sqrt(diag(V1)), corrected = sqrt(diag(V2)))
}
