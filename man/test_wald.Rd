\name{test_wald}
\alias{test_wald}
\title{Wald tests of linear constraints with the HTZ small-sample correction}
\description{
  Tests \eqn{q} linear constraints \eqn{R\beta = r}{R beta = r} on the
  coefficients of a least-squares fit with (cluster-)robust standard
  errors: the HTZ test of Tipton and Pustejovsky (2015), an F test whose
  scale and denominator degrees of freedom come from the same per-cluster
  adjustments as the Satterthwaite t tests, and beside it the F and
  \eqn{\chi^2}{chi-squared} forms.
}
\usage{
test_wald(fit, hypothesis, rhs = 0, type = NULL, cluster = NULL,
          test = c("HTZ", "F", "chisq"),
          weights_are = c("inverse_variance", "sampling"))
}
\arguments{
  \item{fit}{a fit of \code{\link{fit_ols}} or \code{\link{fit_2sls}}
    (the latter with \code{test = "F"} or \code{"chisq"}), an \code{lm}
    fit, or a fit of \code{fixest::feols()} (as \code{\link{test_coefs}}
    takes them).}
  \item{hypothesis}{the \eqn{q \times k}{q x k} constraint matrix \eqn{R},
    one column per coefficient of the fit (all of them, a not estimated
    one with 0, or the estimated ones only), or a numeric vector for one
    constraint; or a character vector of coefficient names, each of which
    is then constrained to \code{rhs}.}
  \item{rhs}{\eqn{r}: one finite number, or one per constraint (NA and
    infinite values are errors).}
  \item{type, cluster, weights_are}{as in \code{\link{test_coefs}}: by
    default CR2 (CR1S for 2SLS) with the fit's own clustering, for a
    \pkg{fixest} fit that of its covariance, and the weights read as
    inverse variances.}
  \item{test}{\code{"HTZ"}; \code{"F"}, \eqn{Q/q} on \eqn{q} and
    \eqn{G - 1} degrees of freedom (\eqn{n - k} without clusters); or
    \code{"chisq"}, \eqn{Q} on \eqn{q} degrees of freedom.}
}
\details{
  \eqn{Q = (R\hat\beta - r)'(RVR')^{-1}(R\hat\beta - r)}{Q = (R b - r)'
  (R V R')^-1 (R b - r)} with \eqn{V} the covariance of
  \code{vcov(fit, type =, cluster =)}. The HTZ test approximates the
  distribution of \eqn{Q} by Hotelling's \eqn{T^2} with \eqn{\nu} degrees
  of freedom, matched to the variance of the constraints' covariance
  estimator: the statistic is
  \eqn{F = (\nu - q + 1) Q / (\nu q)}{F = (nu - q + 1) Q / (nu q)} on
  \eqn{q} and \eqn{\nu - q + 1} degrees of freedom, exactly as
  \pkg{clubSandwich}'s \code{Wald_test(test = "HTZ")} defines it under the
  working model of independence. \eqn{\nu} is computed, as the
  Satterthwaite degrees of freedom of \code{\link{test_coefs}} are, from
  per-cluster sums and without any \eqn{G \times G}{G x G} matrix; the
  cost grows with \eqn{q^4}, which is small for the few constraints of a
  joint test. For one constraint HTZ is the square of the Satterthwaite t
  test. HTZ is defined for HC0, HC1 and HC2; with HC3 use \code{"F"}. With
  several clustering dimensions \eqn{\nu} is that of the dimension with
  the fewest clusters, and with weights that of the transformed model
  (\code{weights_are = "inverse_variance"}) or of the sampling-weights
  model (\code{"sampling"}, \pkg{clubSandwich}'s default for a weighted
  \code{lm} fit; see \code{\link{test_coefs}}). The standardisation by
  \eqn{\Omega^{-1/2}} drops directions whose eigenvalue is below
  \eqn{10^{-12}} of the largest; \pkg{clubSandwich} drops those below
  \eqn{10^{-12}} in absolute terms, which on a small scale of the
  covariance (population weights in the millions, for instance) removes
  real directions, so that its HTZ test then differs (rescale the weights
  to see the two agree).

  A covariance clustered in \eqn{G} clusters has rank at most
  \eqn{G - 1} (the clusters' scores sum to zero), so more than
  \eqn{G - 1} independent constraints cannot be tested jointly: that is
  an error that names \eqn{G}.
}
\value{A data frame of class \code{"tavlo_wald_test"} with one row and
  the columns \code{statistic}, \code{df1}, \code{df2}, \code{p.value}
  and \code{test}, and the attribute \code{"vcov"} of
  \code{\link{test_coefs}} that says which covariance, clustering and
  degrees of freedom it used; its print method shows them.}
\seealso{\code{\link{test_coefs}}.}
\references{
Tipton E, Pustejovsky JE (2015). Small-sample adjustments for tests of
moderators and model fit using robust variance estimation in
meta-regression. \emph{Journal of Educational and Behavioral Statistics},
40(6), 604--634.

Pustejovsky JE, Tipton E (2018). Small-sample methods for cluster-robust
variance estimation and hypothesis testing in fixed effects models.
\emph{Journal of Business & Economic Statistics}, 36(4), 672--683.
}
\examples{
set.seed(2)
d <- data.frame(x1 = rnorm(300), x2 = rnorm(300),
                firm = sample(30, 300, replace = TRUE))
d$state <- (d$firm - 1) \%/\% 5
d$y <- d$x1 + d$firm / 10 + rnorm(300)
fit <- fit_ols(y ~ x1 + x2 | firm, d, cluster = ~ state, type = "HC2")
test_wald(fit, c("x1", "x2"))
test_wald(fit, rbind(c(1, -1)), test = "F")
}
