\name{test_coefs}
\alias{test_coefs}
\title{t tests of coefficients with small-sample degrees of freedom}
\description{
  t tests and confidence intervals for the coefficients of a least-squares
  fit with (cluster-)robust standard errors, with the Satterthwaite degrees
  of freedom of Bell and McCaffrey (2002) and Pustejovsky and Tipton
  (2018), which keep the size of the tests close to nominal with few or
  unbalanced clusters. They are computed for designs with many absorbed
  fixed effects without any \eqn{n \times n}{n x n} or
  \eqn{G \times G}{G x G} matrix.
}
\usage{
test_coefs(fit, parm = NULL, type = NULL, cluster = NULL,
           df = c("satterthwaite", "clusters", "residual"), level = 0.95)
}
\arguments{
  \item{fit}{a fit of \code{\link{fit_ols}} (or \code{\link{fit_2sls}},
    with \code{df = "clusters"} or \code{"residual"}), an \code{lm} fit, or
    a fit of \code{fixest::feols()} (least squares, weighted or not, with
    any number of fixed effects, read as \code{\link{vcov_robust}} reads
    it; its IV fits with \code{df = "clusters"} or \code{"residual"}).}
  \item{parm}{the coefficients to test: names or positions among all
    coefficients of the fit; \code{NULL} tests every estimated one. A
    coefficient that the fit does not estimate (\code{NA}, absorbed by the
    fixed effects or the regressors before it) is an error.}
  \item{type}{\code{"HC0"}, \code{"HC1"}, \code{"HC2"} or \code{"HC3"}
    (CR0 to CR3 with clusters), as in \code{\link{vcov_robust}};
    \code{NULL} is the fit's own type, and \code{"HC2"} for an \code{lm}
    or \pkg{fixest} fit (\code{"HC1"} for a \pkg{fixest} IV fit).}
  \item{cluster}{the clustering, in the forms that the fit takes
    (\code{\link{fit_ols}}) or that \code{\link{vcov_robust}} takes for an
    \code{lm} or \pkg{fixest} fit; \code{NULL} is the fit's own (an
    \code{lm} fit has none, so it is then tested with
    heteroskedasticity-robust errors; so is a \pkg{fixest} fit, whatever
    clusters it was estimated with).}
  \item{df}{\code{"satterthwaite"}, \code{"clusters"} (\eqn{G - 1}) or
    \code{"residual"} (\eqn{n - k}, \eqn{k} counting the fixed effects).}
  \item{level}{the confidence level of the intervals.}
}
\details{
  The standard errors are those of \code{vcov(fit, type =, cluster =)}
  (for an \code{lm} fit, \code{\link{vcov_robust}}). For a coefficient or
  contrast \eqn{c}, the Satterthwaite degrees of freedom are
  \eqn{\nu = E^2 / \sum_{g,h} P_{gh}^2}{nu = E^2 / sum_gh P_gh^2}, where
  \eqn{P_{gh} = p_g'(I - H)_{gh} p_h}{P_gh = p_g' (I - H)_gh p_h},
  \eqn{p_g = A_g X_g (X'X)^{-1} c}{p_g = A_g X_g (X'X)^-1 c},
  \eqn{E = \sum_g P_{gg}}{E = sum_g P_gg} and \eqn{A_g} is the cluster's
  adjustment: \eqn{(I - H_{gg})^{-1/2}} for HC2 (CR2), with the
  pseudo-inverse's zero for directions fitted exactly, and \eqn{I} for
  HC0 and HC1. This is \pkg{clubSandwich}'s
  \code{coef_test(vcov = "CR2", test = "Satterthwaite")} under its working
  model of independence (\eqn{\Phi = I}). It is computed from the
  per-cluster adjusted score contributions: with \eqn{H = UU'},
  \eqn{U = [\tilde X L, Z]}{U = [Xt L, Z]} (see \code{\link{vcov_robust}}),
  \eqn{\sum_{g,h} P_{gh}^2}{sum_gh P_gh^2} needs only per-cluster sums and
  one square matrix of order \eqn{k} plus the levels of the fixed effects
  that are not nested in the clusters (none for firm effects with firm or
  state clusters), so the cost is about that of HC2 itself.

  With weights, the transformed model is used (rows scaled by
  \eqn{\sqrt{w}}{sqrt(w)}), as for HC2 with absorbed fixed effects: the
  results equal \pkg{clubSandwich}'s on the \code{lm} fit of
  \eqn{\sqrt{w} y}{sqrt(w) y} on \eqn{\sqrt{w} X}{sqrt(w) X}.

  HC3 has no Satterthwaite approximation here: its t tests use
  \eqn{G - 1} degrees of freedom. With several clustering dimensions the
  standard errors are those of the multiway covariance, and the
  Satterthwaite degrees of freedom, which are defined for one clustering,
  are those of the dimension with the fewest clusters. Without clusters,
  every row is its own cluster.
}
\value{A data frame with one row per tested coefficient and the columns
  \code{term}, \code{estimate}, \code{std.error}, \code{df},
  \code{statistic} (the t statistic), \code{p.value} (two-sided),
  \code{conf.low} and \code{conf.high}.}
\seealso{\code{\link{test_wald}} for joint hypotheses; the
  \code{df = "satterthwaite"} option of \code{summary()} of a fit
  (\code{\link{tavlo_fit}}); \code{\link{test_wild}} for the wild cluster
  bootstrap t test when the clusters are very few.}
\references{
Bell RM, McCaffrey DF (2002). Bias reduction in standard errors for linear
regression with multi-stage samples. \emph{Survey Methodology}, 28(2),
169--181.

Pustejovsky JE, Tipton E (2018). Small-sample methods for cluster-robust
variance estimation and hypothesis testing in fixed effects models.
\emph{Journal of Business & Economic Statistics}, 36(4), 672--683.
}
\examples{
set.seed(1)
d <- data.frame(x = rnorm(300), firm = sample(30, 300, replace = TRUE))
d$state <- (d$firm - 1) \%/\% 5
d$y <- d$x + d$firm / 10 + rnorm(300)
fit <- fit_ols(y ~ x | firm, d, cluster = ~ state, type = "HC2")
test_coefs(fit)
test_coefs(fit, df = "clusters")

# an lm fit, clustered through 'cluster'
test_coefs(lm(y ~ x, d), cluster = d$state)
}
