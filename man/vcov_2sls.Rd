\name{vcov_2sls}
\alias{vcov_2sls}
\title{Cluster-robust covariance of 2SLS coefficients from sparse designs}
\description{
  Computes the (cluster-)robust covariance matrix of two-stage least-squares
  coefficients from sparse regressors and instruments, without making them
  dense and without forming the fitted regressors. The result equals
  \code{sandwich::vcovCL()} on the corresponding \code{ivreg} fit.
}
\usage{
vcov_2sls(X, Z, residuals, cluster = NULL, type = c("HC0", "HC1"),
          cadjust = TRUE)
}
\arguments{
  \item{X}{the \eqn{n \times q}{n x q} regressors (exogenous and
    endogenous): a sparse matrix of the \pkg{Matrix} package, a
    \code{"simple_triplet_matrix"} or a dense numeric matrix.}
  \item{Z}{the \eqn{n \times k_z}{n x kz} instruments, exogenous regressors
    included, in the same forms; \eqn{k_z \ge q}{kz >= q}.}
  \item{residuals}{the structural residuals \eqn{e = y - X\hat\beta}{e = y -
    X beta}, computed with the original \code{X}.}
  \item{cluster, cadjust}{as in \code{\link{vcov_robust}}.}
  \item{type}{\code{"HC0"} (default, as \code{sandwich} uses for
    \code{ivreg} fits) or \code{"HC1"}, which applies \eqn{(n-1)/(n-q)}.}
}
\details{
  The first-stage coefficients are \eqn{V = X'Z(Z'Z)^{-1}}, from
  \code{\link{make_V}(Z, Z, X)}, and the fitted regressors are
  \eqn{\hat X = Z V'}. With the cluster scores
  \eqn{s_g = \hat X_g' e_g = V Z_g' e_g},
  \deqn{\mathrm{Var} = c \, (\hat X'\hat X)^{-1} \Big[\sum_g s_g s_g'\Big] (\hat X'\hat X)^{-1},}{Var = c (Xhat'Xhat)^-1 [sum_g s_g s_g'] (Xhat'Xhat)^-1,}
  with \eqn{c} as in \code{\link{vcov_robust}} (and \eqn{k = q}).
  \eqn{\hat X'\hat X = V Z'Z V'} and the scores are computed from
  \eqn{Z'Z}, \eqn{V} and the per-cluster sums \eqn{Z_g'e_g}; \eqn{\hat X}
  itself is never formed.
}
\value{The \eqn{q \times q}{q x q} covariance matrix, with the column names
  of \code{X} as dimnames.}
\section{Errors}{
  As for \code{\link{vcov_robust}}; in addition \code{Z} must have as many
  rows as \code{X} and at least as many columns, and linearly dependent
  instruments fail with a message that begins
  \code{"inv(): matrix is singular"}.
}
\seealso{\code{\link{vcov_robust}}, \code{\link{make_V}}}
\examples{
library(Matrix)
set.seed(5)
n <- 500
g <- sample(50, n, replace = TRUE)
z1 <- rnorm(n); z2 <- rnorm(n); w <- rnorm(n)
v <- rnorm(n)
x <- z1 + 0.5 * z2 + v                    # endogenous regressor
y <- 1 + 2 * x - w + v + rnorm(n)
X <- sparse.model.matrix(~ x + w)
Z <- sparse.model.matrix(~ z1 + z2 + w)

# 2SLS by hand
V <- make_V(Z, Z, X)
Xhat <- Z \%*\% t(V)
beta <- solve(crossprod(Xhat), crossprod(Xhat, y))
e <- as.vector(y - X \%*\% beta)          # structural residuals

sqrt(diag(vcov_2sls(X, Z, e, cluster = g)))
}
