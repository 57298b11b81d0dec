\name{make_meat}
\alias{make_meat}
\title{One meat contribution of a score with a two-step correction}
\description{
  Computes the outer product \eqn{s s'} of the score
  \deqn{s = X'e - (C Z') u,}{s = X'e - (C Z') u,}
  where \eqn{X} = \code{direct_design}, \eqn{e} = \code{direct_vector},
  \eqn{Z} = \code{correction_design}, \eqn{u} = \code{correction_vector} and
  \eqn{C} = \code{correction_map}. For one cluster \eqn{g}, \eqn{X'e} is the
  second stage's score and \eqn{(C Z') u} the part of it that is due to the
  estimation error of a first stage; summing the contributions over the
  clusters gives the meat of a corrected (Murphy-Topel) sandwich.
}
\usage{
make_meat(direct_design, correction_design, correction_vector,
          direct_vector, correction_map)
}
\arguments{
  \item{direct_design}{\eqn{X}, an \eqn{n \times k}{n x k} sparse matrix.}
  \item{correction_design}{\eqn{Z}, an \eqn{m \times j}{m x j} sparse matrix.}
  \item{correction_vector}{\eqn{u}, a numeric vector of length \eqn{m}; it
    goes with \code{correction_design}.}
  \item{direct_vector}{\eqn{e}, a numeric vector of length \eqn{n}; it goes
    with \code{direct_design}.}
  \item{correction_map}{\eqn{C}, a numeric \eqn{k \times j}{k x j} matrix. A
    double matrix is read in place, never copied and never changed.}
}
\details{
  The correction term is computed as \eqn{(C Z') u}, in this association.
  Only stored entries of the sparse matrices take part: a NaN in
  \code{direct_vector} at a row where \code{direct_design} stores nothing
  does not reach the result. The result is symmetric bit for bit: each
  product \eqn{s_i s_l} is formed once and stored at both places.

  The size checks run in this order: the length of \code{direct_vector}
  against the rows of \code{direct_design}; the columns of
  \code{correction_map} against the columns of \code{correction_design}; the
  length of \code{correction_vector} against the rows of
  \code{correction_design}; and, once both terms exist, the rows of
  \code{correction_map} against the columns of \code{direct_design}
  (a \code{"subtraction"} error).
}
\value{A dense numeric \eqn{k \times k}{k x k} matrix.}
\seealso{\code{\link{make_sandwich}}}
\examples{
library(Matrix)
set.seed(2)
# one cluster: 6 second-stage rows, 4 first-stage rows
X <- rsparsematrix(6, 3, density = 0.6)   # second-stage design
e <- rnorm(6)                             # second-stage residuals
Z <- rsparsematrix(4, 2, density = 0.6)   # first-stage design
u <- rnorm(4)                             # first-stage residuals
C <- matrix(c(0.5, 0, -1, 0.2, 0, 0.3), 3, 2)  # maps first-stage scores

S <- make_meat(X, Z, u, e, C)

# the same score by dense algebra
s <- crossprod(as.matrix(X), e) - (C \%*\% t(as.matrix(Z))) \%*\% u
all.equal(S, tcrossprod(drop(s)))
}
