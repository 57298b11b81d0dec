\name{test_ar}
\alias{test_ar}
\alias{print.tavlo_ar}
\alias{tidy.tavlo_ar}
\title{The Anderson-Rubin test and confidence set of a 2SLS fit}
\description{
  The cluster-robust Anderson-Rubin test of the coefficients of the
  endogenous regressors of a \code{\link{fit_2sls}} fit, whose size does
  not depend on the strength of the instruments, and with one endogenous
  regressor its confidence set, found exactly by test inversion. The fit's
  absorbed fixed effects are partialled out.
}
\usage{
test_ar(fit, parm = NULL, value = 0, cluster = NULL, type = NULL, level = 0.95)
}
\arguments{
  \item{fit}{a fit of \code{\link{fit_2sls}}.}
  \item{parm}{the endogenous regressors whose coefficients are tested:
    all of them (the default, \code{NULL}), since the test is joint.}
  \item{value}{the hypothesised coefficients, one per endogenous
    regressor.}
  \item{cluster}{the clustering, in the forms that \code{\link{fit_ols}}
    takes; \code{NULL} is the fit's own.}
  \item{type}{the covariance type, \code{"HC0"} to \code{"HC3"};
    \code{NULL} is the fit's own. The other options are the fit's; a fit
    with \code{fix = TRUE} is refused, since the set is found from a
    covariance that is linear in the residuals.}
  \item{level}{the confidence level of the set.}
}
\details{
  Under \eqn{\beta = b}{beta = b}, the regression of \eqn{y - X b} on
  \eqn{[W, Z]} (the exogenous regressors and the excluded instruments,
  with the fixed effects absorbed, weighted as the fit) has zero
  coefficients on \eqn{Z}. The test is the cluster-robust Wald test of
  this, in F form on \eqn{(q, G - 1)} degrees of freedom (\eqn{(q, n - k)}
  without clusters), with the covariance of \code{\link{fit_ols}} and the
  fit's options: HC1 is \eqn{G/(G - 1) \cdot (n - 1)/(n - k)}{G/(G - 1) (n - 1)/(n - k)}
  with \eqn{k} the columns of \eqn{[W, Z]} and the fixed effects counted
  as the fit's \code{df_fe} counts them.

  The confidence set is \eqn{\{b : F(b) \le F_{q, G-1}(level)\}}{{b : F(b) <= qf(level, q, G - 1)}}.
  The coefficients of the regression are linear in \eqn{b} and its
  covariance is quadratic in \eqn{b}, so the ends of the set are the real
  roots of a polynomial of degree \eqn{2q}, polished on \eqn{F} itself. The
  set may be a bounded interval, the union of two rays, the whole line
  (weak instruments), or empty (the over-identifying restrictions are
  rejected at every \eqn{b}).

  With several endogenous regressors the test is the joint test of the
  vector \code{value}, and no set is given.
}
\value{An object of class \code{"tavlo_ar"}: a list with \code{parm},
  \code{value}, \code{statistic}, \code{df1}, \code{df2}, \code{p.value},
  \code{level}, \code{set} (a data frame of the pieces of the set,
  \code{conf.low} and \code{conf.high}, with infinite ends for rays and no
  row for the empty set; \code{NULL} with several endogenous regressors)
  and \code{covariance} (its type, clustering and counting). Printing it
  names the kind of set; \code{generics::tidy()} gives one row per piece
  (two for two rays, one with \code{NA} limits for the empty set).}
\references{
  Anderson, T. W. and Rubin, H. (1949). Estimation of the parameters of a
  single equation in a complete system of stochastic equations.
  \emph{Annals of Mathematical Statistics} 20(1), 46--63.
}
\seealso{\code{\link{first_stage}}, \code{\link{fit_2sls}},
  \code{\link{test_wild}}.}
\examples{
set.seed(1)
n <- 2000
d <- data.frame(firm = sample(40, n, TRUE), z1 = rnorm(n), z2 = rnorm(n),
                w = rnorm(n))
u <- rnorm(n)
d$x <- 0.3 * d$z1 + 0.2 * d$z2 + u + rnorm(n)
d$y <- 0.5 * d$x + d$w + u
fit <- fit_2sls(y ~ w | firm | x ~ z1 + z2, d, cluster = ~ firm)
ar <- test_ar(fit, value = 0.5)
ar
# the set contains the true value 0.5
with(ar$set, any(conf.low <= 0.5 & 0.5 <= conf.high))
}
