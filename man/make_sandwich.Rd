\name{make_sandwich}
\alias{make_sandwich}
\title{Bread-meat-bread product from a sparse design}
\description{
  Computes the sandwich \eqn{(X'X)^{-1} M (X'X)^{-1}} from a sparse design
  matrix \eqn{X} and a dense "meat" matrix \eqn{M}, without making \eqn{X}
  dense.
}
\usage{
make_sandwich(X, M)
}
\arguments{
  \item{X}{an \eqn{n \times k}{n x k} sparse design matrix: any sparse class
    listed in \code{\link{tavlo-package}}, or a \pkg{slam}
    \code{"simple_triplet_matrix"}.}
  \item{M}{a numeric \eqn{k \times k}{k x k} matrix (logical, integer,
    complex and raw matrices are coerced to double).}
}
\details{
  \eqn{X'X} is formed in sparse arithmetic and only the \eqn{k \times k}{k x k}
  product is made dense. One inverse of \eqn{G = X'X} is taken; the left-hand
  factor is applied by an LU solve, so the result is the solution \eqn{R} of
  \eqn{G R = M G^{-1}}. The result is not symmetrised: a symmetric \eqn{M}
  gives a result that is symmetric up to rounding.
}
\value{A dense numeric \eqn{k \times k}{k x k} matrix.}
\section{Errors}{
  \describe{
    \item{\code{"inv(): matrix is singular"}}{\eqn{X'X} is exactly singular,
      for example because a column of \eqn{X} is empty. This is reported
      before any shape error of \code{M}.}
    \item{\code{"matrix multiplication: incompatible matrix dimensions: ..."}}{
      \code{M} is not \eqn{k \times k}{k x k}; a wrong number of columns is
      reported before a wrong number of rows.}
  }
}
\seealso{\code{\link{make_meat}} for the meat, \code{\link{make_V}}.}
\examples{
library(Matrix)
set.seed(1)
X <- rsparsematrix(50, 3, density = 0.5)
e <- rnorm(50)

# HC0 meat: sum of the outer products of the rows' scores x_i e_i
M <- crossprod(as.matrix(X) * e)
V <- make_sandwich(X, M)
sqrt(diag(V))  # robust standard errors

# the same with dense algebra
B <- solve(crossprod(as.matrix(X)))
all.equal(V, B \%*\% M \%*\% B)
}
