\name{first_stage}
\alias{first_stage}
\alias{print.tavlo_first_stage}
\alias{tidy.tavlo_first_stage}
\title{The strength of the first stage of a 2SLS fit}
\description{
  For each endogenous regressor of a \code{\link{fit_2sls}} fit, the
  cluster-robust Wald F test that the excluded instruments' coefficients in
  its first stage are all zero and, with one endogenous regressor, the
  effective F of Montiel Olea and Pflueger (2013), with the fit's absorbed
  fixed effects partialled out.
}
\usage{
first_stage(fit, cluster = NULL, type = NULL)
}
\arguments{
  \item{fit}{a fit of \code{\link{fit_2sls}}.}
  \item{cluster}{the clustering, in the forms that \code{\link{fit_ols}}
    takes; \code{NULL} is the fit's own.}
  \item{type}{the covariance type of the first stage, \code{"HC0"} to
    \code{"HC3"}; \code{NULL} is the fit's own. The other options
    (\code{cadjust}, \code{df_fe}, \code{G_df}, \code{multi0}) are the
    fit's.}
}
\details{
  The first stage of an endogenous regressor \eqn{x} is the (weighted)
  least-squares regression of \eqn{x} on \eqn{[W, Z]}, the exogenous
  regressors and the excluded instruments, with the fit's fixed effects
  absorbed. Its covariance is that of \code{\link{fit_ols}} with the fit's
  options: HC1 is \eqn{G/(G - 1) \cdot (n - 1)/(n - k)}{G/(G - 1) (n - 1)/(n - k)},
  \eqn{k} counting the columns of \eqn{[W, Z]} and the fixed effects as the
  fit's \code{df_fe} counts them. The F statistic is
  \eqn{\hat\pi' \hat\Sigma^{-1} \hat\pi / q}{pi' Sigma^-1 pi / q} for the
  \eqn{q} coefficients \eqn{\hat\pi}{pi} of the excluded instruments and
  their clustered covariance \eqn{\hat\Sigma}{Sigma}, on \eqn{(q, G - 1)}
  degrees of freedom with clusters (\eqn{(q, n - k)} without). It equals
  \pkg{fixest}'s \code{fitstat(est, "ivwald")} with matched small-sample
  options (\pkg{fixest} reports its p-value on \eqn{n - k} degrees of
  freedom).

  The effective F is \eqn{\hat\pi' Q \hat\pi / \mathrm{tr}(\hat\Sigma Q)}{pi' Q pi / tr(Sigma Q)}
  with \eqn{Q = \tilde Z'\tilde Z}{Q = Zt'Zt}, \eqn{\tilde Z}{Zt} the
  instruments with \eqn{W} and the fixed effects partialled out on the
  \eqn{\sqrt{w}}{sqrt(w)}-scaled rows. Montiel Olea and Pflueger's
  simplified critical value for a 5\% test that the worst-case bias of
  2SLS exceeds 10\% of that of OLS is 23.1; their exact critical values
  depend on the covariance and are smaller.

  Instruments that the fixed effects and the exogenous regressors absorb
  are left out, and \eqn{q} counts the others.
}
\value{A data frame of class \code{"tavlo_first_stage"} with the columns
  \code{term} (the endogenous regressor), \code{statistic} (\code{"F"} or
  \code{"effective_F"}), \code{value}, \code{df1}, \code{df2} and
  \code{p.value} (of the F test), and the attribute \code{"covariance"}
  naming the covariance used (its type, clustering, numbers of clusters
  and counting). Printing it says the same.}
\references{
  Montiel Olea, J. L. and Pflueger, C. (2013). A robust test for weak
  instruments. \emph{Journal of Business & Economic Statistics} 31(3),
  358--369.
}
\seealso{\code{\link{test_ar}} for inference on the endogenous
  regressor's coefficient that is robust to weak instruments;
  \code{\link{fit_2sls}}.}
\examples{
set.seed(1)
n <- 2000
d <- data.frame(firm = sample(40, n, TRUE), z1 = rnorm(n), z2 = rnorm(n),
                w = rnorm(n))
u <- rnorm(n)
d$x <- 0.3 * d$z1 + 0.2 * d$z2 + u + rnorm(n)
d$y <- 0.5 * d$x + d$w + u
fit <- fit_2sls(y ~ w | firm | x ~ z1 + z2, d, cluster = ~ firm)
fs <- first_stage(fit)
fs
# the effective F is above Montiel Olea and Pflueger's 23.1
fs$value[fs$statistic == "effective_F"] > 23.1
}
