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
           df = c("satterthwaite", "clusters", "residual"), level = 0.95,
           weights_are = c("inverse_variance", "sampling"))
}
\arguments{
  \item{fit}{a fit of \code{\link{fit_ols}} (or \code{\link{fit_2sls}},
    with \code{df = "clusters"} or \code{"residual"}), an \code{lm} fit, or
    a fit of \code{fixest::feols()} (least squares, weighted or not, with
    any number of fixed effects, read as \code{\link{vcov_robust}} reads
    it; its IV fits with \code{df = "clusters"} or \code{"residual"}), or
    a fit of \code{\link{fit_poisson}}, \code{\link{fit_logit}},
    \code{fixest::fepois()} or \code{feglm()} with \code{df = "clusters"}
    or \code{"residual"} (and \code{test = "F"} or \code{"chisq"} in
    \code{test_wald()}), types HC0 and HC1 only.}
  \item{parm}{the coefficients to test: names or positions among all
    coefficients of the fit; \code{NULL} tests every estimated one. A
    coefficient that the fit does not estimate (\code{NA}, absorbed by the
    fixed effects or the regressors before it) is an error.}
  \item{type}{\code{"HC0"}, \code{"HC1"}, \code{"HC2"} or \code{"HC3"},
    as in \code{\link{vcov_robust}} (with the fit's \code{cadjust}), or
    \pkg{clubSandwich}'s \code{"CR0"}, \code{"CR1"}, \code{"CR1S"},
    \code{"CR2"} and \code{"CR3"} with \pkg{clubSandwich}'s meaning (see
    \code{\link{vcov_robust}}); \code{NULL} is the default of every fit,
    whichever package fitted it and whatever type it was fitted with:
    \code{"CR2"} for least squares, \code{"CR1S"} for 2SLS and two-step
    fits (see Details).}
  \item{cluster}{the clustering, in the forms that the fit takes
    (\code{\link{fit_ols}}) or that \code{\link{vcov_robust}} takes for an
    \code{lm} or \pkg{fixest} fit; \code{NULL} is the fit's own: that of
    a fit of this package; none for an \code{lm} fit (it is then tested
    with heteroskedasticity-robust errors); for a \pkg{fixest} fit the
    clustering of the covariance it was estimated with, as
    \code{summary()} of the fit uses it (\code{cluster = ~ a + b},
    \code{vcov = "cluster"}, \code{"twoway"}, \code{"threeway"},
    \code{"fourway"}, or ids given as vectors; none for \code{"iid"},
    \code{"hetero"}, \code{"hc2"} and \code{"hc3"}). A \pkg{fixest}
    covariance that is no clustering (Newey-West, Driscoll-Kraay, Conley,
    a function) is an error that asks for \code{cluster}.}
  \item{df}{\code{"satterthwaite"}, \code{"clusters"} (\eqn{G - 1}) or
    \code{"residual"} (\eqn{n - k}, \eqn{k} counting the fixed effects).}
  \item{level}{the confidence level of the intervals.}
  \item{weights_are}{how the weights of a weighted fit are read:
    \code{"inverse_variance"} (the default), or \code{"sampling"},
    \pkg{clubSandwich}'s default for weighted least squares (see
    Details). Without weights both give the same results.}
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

  \strong{The default type} is one rule for every fit: CR2 (HC2 with
  \eqn{G/(G - 1)}, which cancels HC2's \eqn{(G - 1)/G}) for least squares,
  whether \code{fit_ols()}, \code{lm()} or \code{fixest::feols()} fitted
  it and whatever type the fit's own covariance has, since the
  Satterthwaite approximation is built for CR2 (it is
  \pkg{clubSandwich}'s recommended pairing); CR1S (HC1) for 2SLS and
  two-step fits, which have no HC2. The fit's clustering is kept, and so
  is its counting of \eqn{k} (\code{df_fe}, \code{G_df}; for a
  \pkg{fixest} fit that of its \code{ssc()}), which matters for HC1
  only. Give \code{type} to test with another covariance, for instance
  \code{type = fit$options$type} for the fit's own.

  \strong{Weights.} With \code{weights_are = "inverse_variance"} the
  weights are read as inverse variances: the working model is that of the
  transformed fit (rows scaled by \eqn{\sqrt{w}}{sqrt(w)}) with
  homoskedastic errors, as for HC2 with absorbed fixed effects, and the
  results equal \pkg{clubSandwich}'s on the \code{lm} fit of
  \eqn{\sqrt{w} y}{sqrt(w) y} on \eqn{\sqrt{w} X}{sqrt(w) X}. With
  \code{"sampling"} they are read as sampling (or population) weights:
  the working model gives the errors of the untransformed rows equal
  variances (\pkg{clubSandwich}'s target \eqn{\Theta = I} with
  \code{inverse_var = FALSE}, its default for a weighted \code{lm} fit),
  so CR2 adjusts cluster \eqn{g} by \eqn{W_g^{1/2} G_g^{-1/2}
  W_g^{-1/2}}{W_g^1/2 G_g^-1/2 W_g^-1/2}, \eqn{G_g} the block of
  \eqn{(I - H)(I - H)'} of the unweighted rows, and the Satterthwaite and
  HTZ degrees of freedom use the covariance \eqn{(I - H)(I - H)'} of the
  residuals; the results equal \pkg{clubSandwich}'s
  \code{coef_test()} and \code{Wald_test()} on the weighted \code{lm}
  fit with dummies. HC0 and HC1 standard errors are the same under both
  readings; their degrees of freedom differ. The sampling reading forms
  one \eqn{G \times G}{G x G} matrix per pair of contrasts and the
  rows' part of the hat matrix for every fixed effect, and takes one
  clustering dimension with CR2. The default is \code{"inverse_variance"}
  because it is the model that weighted least squares is efficient for,
  because the covariances of this package with weights (HC2 and HC3 with
  absorbed fixed effects) are formed on the transformed rows, and so the
  tests keep the convention of \code{vcov()}; use \code{"sampling"} for
  survey or population weights, or to reproduce \pkg{clubSandwich}'s
  default.

  HC3 has no Satterthwaite approximation here: its t tests use
  \eqn{G - 1} degrees of freedom. With several clustering dimensions the
  standard errors are those of the multiway covariance, and the
  Satterthwaite degrees of freedom, which are defined for one clustering,
  are those of the dimension with the fewest clusters. Without clusters,
  every row is its own cluster.
}
\value{A data frame of class \code{"tavlo_coef_tests"} with one row per
  tested coefficient and the columns \code{term}, \code{estimate},
  \code{std.error}, \code{df}, \code{statistic} (the t statistic),
  \code{p.value} (two-sided), \code{conf.low} and \code{conf.high}. Its
  attribute \code{"vcov"} says which covariance it used: \code{type} and
  \code{cadjust}, \code{name} (\pkg{clubSandwich}'s name, NA without
  clusters), \code{clusters} (the \eqn{G} of each clustering dimension,
  named, \code{NULL} without clusters), \code{clusters_from}
  (\code{"given"}, \code{"the fit's"} or \code{"the feols fit's"}),
  \code{df_rule} and \code{df_clustering} (the dimension of the
  Satterthwaite df), \code{df_fe} and \code{G_df} (the counting of HC1's
  \eqn{k}), and \code{weights_are} (\code{"none"} without weights). Its
  print method shows these in a header above the table.}
\seealso{\code{\link{test_wald}} for joint hypotheses;
  \code{\link{test_wild}} for the wild cluster bootstrap; the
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

# clubSandwich's names: CR1 is HC0 with G/(G - 1)
test_coefs(fit, type = "CR1")

# sampling weights, as clubSandwich reads the weights of an lm fit
d$w <- runif(300, 0.5, 2)
test_coefs(fit_ols(y ~ x | firm, d, weights = ~ w, cluster = ~ state),
           weights_are = "sampling")
}
