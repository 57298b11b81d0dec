\name{vcov_robust}
\alias{vcov_robust}
\title{Cluster-robust covariance of least-squares coefficients from a sparse design}
\description{
  Computes the (cluster-)robust covariance matrix of least-squares
  coefficients from a sparse design matrix and the residuals, without making
  the design dense. The result equals \code{sandwich::vcovCL()} on the
  corresponding \code{lm()} fit.
}
\usage{
vcov_robust(X, residuals, cluster = NULL, type = c("HC1", "HC0"),
             cadjust = TRUE)
}
\arguments{
  \item{X}{the \eqn{n \times k}{n x k} design: a sparse matrix of the
    \pkg{Matrix} package, a \code{"simple_triplet_matrix"} or a dense
    numeric matrix.}
  \item{residuals}{numeric vector of the \eqn{n} least-squares residuals.}
  \item{cluster}{a vector or factor of length \eqn{n} with the cluster of
    each row, or a list holding one such vector. \code{NULL} (the default)
    makes each row its own cluster, which gives heteroskedasticity-robust
    (HC) standard errors.}
  \item{type}{\code{"HC1"} (default) applies the degrees-of-freedom factor
    \eqn{(n-1)/(n-k)}; \code{"HC0"} does not.}
  \item{cadjust}{logical: apply the cluster adjustment \eqn{G/(G-1)}?}
}
\details{
  With the cluster scores \eqn{s_g = X_g' e_g} (the rows of cluster \eqn{g}),
  \deqn{V = c \, (X'X)^{-1} \Big[\sum_g s_g s_g'\Big] (X'X)^{-1},}{V = c (X'X)^-1 [sum_g s_g s_g'] (X'X)^-1,}
  where \eqn{c = G/(G-1)} when \code{cadjust} is \code{TRUE} (\eqn{G} being
  the number of clusters present in \code{cluster}), times
  \eqn{(n-1)/(n-k)} for \code{type = "HC1"}. These are the conventions of
  \code{sandwich::vcovCL()}; with \code{cluster = NULL} and the defaults the
  factor is \eqn{n/(n-k)}, the usual HC1. Unused levels of a factor
  \code{cluster} are not counted (\code{sandwich} counts them).

  The scores are summed by cluster in sparse arithmetic, and the
  bread-meat-bread product is \code{\link{make_sandwich}}.
}
\value{The \eqn{k \times k}{k x k} covariance matrix, with the column names
  of \code{X} as dimnames.}
\section{Errors}{
  Lengths of \code{residuals} and \code{cluster} that do not match the rows
  of \code{X}, NA values in either, non-numeric residuals, and a single
  cluster with \code{cadjust = TRUE} are errors. A design whose \eqn{X'X} is
  singular (an empty column, or linearly dependent columns such as a full
  set of dummies with an intercept) fails with a message that begins
  \code{"inv(): matrix is singular"}.
}
\seealso{\code{\link{vcov_2sls}}, \code{\link{make_sandwich}};
  \code{demo("petersen", package = "tavlo")} compares with \pkg{sandwich} on
  the Petersen data.}
\examples{
library(Matrix)
set.seed(4)
n <- 400
firm <- sample(40, n, replace = TRUE)
year <- sample(5, n, replace = TRUE)
d <- data.frame(x = rnorm(n), year = factor(year))
X <- sparse.model.matrix(~ x + year, d)
y <- as.vector(X \%*\% c(1, 0.5, rnorm(4))) + rnorm(40)[firm] + rnorm(n)

beta <- solve(crossprod(X), crossprod(X, y))
e <- as.vector(y - X \%*\% beta)
V <- vcov_robust(X, e, cluster = firm)
sqrt(diag(V))

if (requireNamespace("sandwich", quietly = TRUE)) {
  fit <- lm(y ~ x + year, d)
  all.equal(V, sandwich::vcovCL(fit, cluster = firm), check.attributes = FALSE)
}
}
