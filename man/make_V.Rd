\name{make_V}
\alias{make_V}
\title{Projection matrix of a two-stage fit}
\description{
  Computes \eqn{V = (X_3'X_1)(X_2'X_2)^{-1}} from three sparse matrices by
  solving \eqn{(X_2'X_2) S = (X_3'X_1)'} and transposing, without forming the
  inverse and without making the sparse matrices dense.
}
\usage{
make_V(X1, X2, X3)
}
\arguments{
  \item{X1}{an \eqn{n \times k}{n x k} sparse matrix.}
  \item{X2}{an \eqn{m \times k}{m x k} sparse matrix; its number of rows is
    free.}
  \item{X3}{an \eqn{n \times q}{n x q} sparse matrix.}
}
\details{
  With \code{X1 = X2 = Z} (instruments) and \code{X3 = X} (regressors),
  \eqn{V = X'Z (Z'Z)^{-1}} holds the first-stage coefficients of a 2SLS fit:
  the fitted regressors are \eqn{\hat X = Z V'}.

  When \eqn{X_2'X_2} is singular or its reciprocal condition number is
  below the machine epsilon, a warning line is written to R's error console
  (\code{"warning: solve(): system is singular; attempting approx solution"},
  or \code{"warning: solve(): system is singular (rcond: <value>);
  attempting approx solution"}) and the minimum-norm least-squares answer is
  returned. These lines are console text, not R warnings.
}
\value{A dense numeric \eqn{q \times k}{q x k} matrix.}
\section{Errors}{
  \describe{
    \item{\code{"matrix multiplication: incompatible matrix dimensions: ..."}}{
      \code{X3} and \code{X1} have different numbers of rows.}
    \item{\code{"solve(): number of rows in given matrices must be the same"}}{
      \code{X1} and \code{X2} have different numbers of columns.}
    \item{\code{"solve(): solution not found"}}{the least-squares fall-back
      failed, for example because \eqn{X_2'X_2} holds an infinite value.}
  }
}
\seealso{\code{\link{make_sandwich}}}
\examples{
library(Matrix)
set.seed(3)
n <- 200
Z <- cbind(1, rsparsematrix(n, 3, density = 0.3))  # instruments
X <- cbind(1, Z[, 2] + rnorm(n) * 0.1)              # regressors
Z <- as(Z, "CsparseMatrix"); X <- as(X, "CsparseMatrix")

V <- make_V(Z, Z, X)   # first-stage coefficients, one row per regressor
Xhat <- Z \%*\% t(V)    # fitted regressors

all.equal(V, as.matrix(crossprod(X, Z) \%*\% solve(crossprod(Z))),
          check.attributes = FALSE)
}
