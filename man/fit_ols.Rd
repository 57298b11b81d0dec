\name{fit_ols}
\alias{fit_ols}
\alias{fit_2sls}
\title{Least squares and 2SLS with absorbed fixed effects on sparse designs}
\description{
  Fit a linear model by least squares (\code{fit_ols()}) or by two-stage
  least squares (\code{fit_2sls()}) from a formula and a data frame, with
  fixed effects absorbed, and compute the robust or cluster-robust
  covariance at fit time. The design is built sparse and the normal
  equations are solved with a sparse Cholesky factorisation; no dense
  matrix over the fixed effects is ever formed. The result is a fit object
  with the methods users expect (see \code{\link{tavlo_fit}}).
}
\usage{
fit_ols(formula, data, weights = NULL, cluster = NULL,
        type = c("HC1", "HC0", "HC2", "HC3"), cadjust = TRUE,
        df_fe = c("nonnested", "full", "none"), multi0 = FALSE, fix = FALSE,
        G_df = NULL, fe_solver = c("auto", "direct", "iterative"), fe_tol = 1e-10,
        fe_maxit = 10000L)

fit_2sls(formula, data, weights = NULL, cluster = NULL,
         type = c("HC1", "HC0"), cadjust = TRUE,
         df_fe = c("nonnested", "full", "none"), multi0 = FALSE, fix = FALSE,
         G_df = NULL, fe_solver = c("auto", "direct", "iterative"), fe_tol = 1e-10,
         fe_maxit = 10000L)
}
\arguments{
  \item{formula}{the model, in the notation of \pkg{fixest}:
    \code{y ~ x1 + x2} or, with fixed effects, \code{y ~ x1 + x2 | firm + year}
    (\code{firm^year} for the fixed effect of each combination). For
    \code{fit_2sls()}, \code{y ~ w | x ~ z1 + z2} or
    \code{y ~ w | firm | x ~ z1 + z2}: \code{w} the exogenous regressors
    (\code{1} for none), \code{x} the endogenous ones and \code{z1},
    \code{z2} the excluded instruments. The regressors take any term of
    \code{lm()}: factors, interactions, functions such as \code{log(x)},
    data-dependent terms such as \code{scale(x)}, \code{poly(x, 2)} or
    \code{splines::ns(x, 3)}, and \code{offset()} (in \code{fit_2sls()},
    among the exogenous regressors); \code{.} stands for every other column
    of \code{data} (see Details).}
  \item{data}{a data frame holding the variables.}
  \item{weights}{prior weights: a one-sided formula such as \code{~ w}, a
    column name, or a vector with one entry per row of \code{data}.}
  \item{cluster}{the clusters of the covariance: a one-sided formula such
    as \code{~ firm} or \code{~ firm + year}, column names, or vectors (a
    list of them) with one entry per row of \code{data}; \code{NULL} gives
    heteroskedasticity-robust standard errors. A character vector with one
    entry per row of \code{data} holds cluster ids, a shorter one names
    columns (a name that is not a column, or a covariance type such as
    \code{"HC0"} given here, is an error that says so); \code{firm^year}
    in the formula is one clustering by the firm-year cells, as in
    \pkg{fixest}. At most four clustering dimensions.}
  \item{type, cadjust, df_fe, multi0, fix, G_df}{the options of
    \code{\link{vcov_robust}}; \code{"HC1"} is the default, as for every
    linear estimator of the package. HC2 and HC3 with absorbed fixed
    effects are those of the full design with the dummies (see
    \code{\link{vcov_robust}}); with weights they are those of the
    square-root weighted model (clustered HC3 is the leave-one-cluster-out
    jackknife), which differs from \pkg{sandwich} when the weights vary
    within a cluster. \code{fit_2sls()} offers HC0 and HC1 only.

    \strong{Counting with fixed effects.} With absorbed fixed effects the
    defaults are \pkg{fixest}'s default \code{ssc()}: \code{df_fe =
    "nonnested"} (a fixed effect nested in a cluster dimension is not
    counted in HC1's \eqn{k}; the others count their levels less one, and
    the constant once, as \pkg{fixest} counts them) and \code{G_df = "min"}
    (\code{G_df = NULL} means \code{"min"} with fixed effects and
    \code{"conventional"} without), so that the fit equals
    \code{fixest::feols()} with the same clusters. \code{df_fe = "full"}
    and \code{G_df = "conventional"} give \pkg{sandwich}'s counting on the
    \code{lm} fit with the dummies. Without fixed effects \code{df_fe}
    has nothing to count, and the multiway \eqn{G/(G-1)} are
    \pkg{sandwich}'s. The summary says in one line how \eqn{k} and
    \eqn{G} were counted.}
  \item{fe_solver}{how the normal equations of the absorbed fixed effects
    are solved: \code{"direct"} (the exact sparse Cholesky factor of
    \eqn{D'D}), \code{"iterative"} (conjugate gradients, see Details) or
    \code{"auto"} (the default), which takes the direct factor when its
    symbolic analysis says it is cheap and iterates otherwise. One fixed
    effect is always solved exactly (\eqn{D'D} is diagonal). Giving it
    without fixed effects is an error.}
  \item{fe_tol}{the iteration's tolerance: it stops when the relative
    residual of the normal equations, \eqn{\|b - Sx\|/\|b\|}{||b - S x|| / ||b||}
    for each column, is at most \code{fe_tol}; the default \eqn{10^{-10}}{1e-10}
    gives coefficients within about \eqn{10^{-8}}{1e-8} of the exact ones.
    An error with \code{fe_solver = "direct"}, which does not iterate.}
  \item{fe_maxit}{the most iterations. An iteration that stops there
    without meeting \code{fe_tol} warns, and the fit says so (component
    \code{fe_solver}, and \code{print()}).}
}
\details{
  \strong{Rows.} Rows with a missing value in any variable of the model,
  the weights or the clusters are dropped, as \code{lm()} does with
  \code{na.action = na.omit} (and \pkg{fixest} does with missing cluster
  ids); the summary reports how many. Unused factor levels are dropped,
  and the summary counts the fixed-effect levels that the fit uses.

  \strong{Terms.} The design has the columns of \code{lm()}'s
  \code{model.matrix()}, under the same names (\code{"poly(x, 2)1"},
  \code{"fe2:x"}). Data-dependent terms (the mean and scale of
  \code{scale(x)}, the coefficients of \code{poly()}, the knots of a
  spline) are computed on every row of \code{data}, before the rows with
  a missing value in another variable, the weights or the clusters (or of
  weight 0) are left out, as \code{lm()}'s model frame and \pkg{fixest}
  compute them: the same basis whichever rows the fit uses. Where the
  term's own variable is missing, the rows that have it are used (as
  \code{ns()} and \code{scale()} do themselves; \code{lm()} refuses
  \code{poly()} of a variable with missing values). \code{predict()} on
  new data rebuilds them with these values, as \code{predict.lm()} does. An
  \code{offset()} term (several are added) enters with coefficient 1: the
  coefficients are those of \code{y - offset}; the fitted values,
  residuals and predictions on new data include the offset, as for
  \code{lm()}, and the R-squared is that of \code{y - offset}, as
  \pkg{fixest} reports it. An offset among the fixed effects, the
  endogenous regressors or the instruments is an error. As in \code{lm()},
  \code{.} stands for every column of \code{data} not in the response;
  the columns of the fixed effects, and for \code{fit_2sls()} of the
  endogenous regressors and the instruments, are left out too (the fixed
  effects are absorbed; an instrument among the regressors would
  instrument itself). So \code{y ~ . | firm} fits every other column with
  \code{firm} absorbed; the weights' or clusters' columns are regressors
  too unless the formula takes them out, as in \code{y ~ . - w}.

  \strong{Fixed effects.} The fixed effects after \code{|} are absorbed:
  with \eqn{D} their sparse dummies (every level of the first, all but the
  first level of the others; the intercept is left out, as \pkg{fixest}
  does), the coefficients of the other columns \eqn{X} are
  \eqn{\hat\beta = (\ddot X'\ddot X)^{-1}\ddot X'\ddot y}{beta = (Xdd'Xdd)^-1 Xdd'ydd},
  where \eqn{\ddot X = X - D(D'D)^{-1}D'X}{Xdd = X - D (D'D)^-1 D'X} and
  \eqn{\ddot y}{ydd} are partialled out with one CHOLMOD factorisation of
  the sparse \eqn{D'D} (the Frisch-Waugh-Lovell theorem); the fixed
  effects' coefficients are then solved from the same factor. Without
  fixed effects, \eqn{X'X} is factorised sparse. The answer is exact (no
  iterated demeaning), and equals \code{lm()} with the dummies. A factor
  level that only rows with missing values have is dropped with them.

  \strong{The solver of the fixed effects.} The exact factor of \eqn{D'D}
  fills in when the graph of the levels is well mixed (workers drawing
  firms at random): eliminating the workers leaves a nearly dense block
  over the firms, whose factor costs \eqn{O(F^3)}{O(F^3)}. With
  \code{fe_solver = "auto"} the fit first runs CHOLMOD's symbolic analysis
  of that factor (its nonzeros and flops, no numeric work; of a sixteenth
  of the workers first, a lower bound, when that already decides) and
  takes the factor when it costs at most 100 flops per row (and at least
  \eqn{10^7}{1e7}), as on sparse, weakly connected graphs (firms in a
  cycle), where it is fast and exact. Otherwise the factor with the most
  levels is eliminated exactly (its block of \eqn{D'D} is diagonal) and
  the Schur complement \eqn{S} over the levels of the others is solved by
  conjugate gradients with \eqn{S}'s diagonal as the preconditioner, one
  pass over the rows per iteration, all columns of \eqn{X} and \eqn{y}
  at once; on a well-mixed graph it converges in about ten iterations.
  The partialled-out columns (and so the coefficients and their
  covariance) are unique; the fixed effects' coefficients follow the
  convention above either way. The fit's component \code{fe_solver}
  records the method, the iterations, whether it converged and the final
  relative residual; \code{print()} and \code{summary()} say so in one
  line. Results do not depend on the number of threads. The same solver
  serves \code{vcov()} with other clusters, HC2/HC3's partialling out and
  \code{\link{test_wild}()}; the chunked fits (\code{\link{fit_ols_chunked}})
  sum \eqn{D'D} over the chunks and keep the direct factor. HC2 and HC3
  with fixed effects that cross the clusters need the exact hat matrix of
  the fixed effects, through a sparse factor that fills in as the one of
  \eqn{D'D} does: when that factor would cost more than \eqn{10^9}{1e9}
  flops they are an error that says so (use HC1 or HC0, or clusters in
  which the fixed effects with many levels are nested).

  When two fixed effects split the rows into several groups that no row
  connects (workers and firms in separate mobility groups, say), the
  second drops one more level in each further group, so that \eqn{D}
  keeps as many columns as its rank; HC1's \eqn{k} counts them, as
  \pkg{fixest}'s \code{ssc(K.exact = TRUE)} does. Three or more fixed
  effects can lose rank in ways the groups do not show (worker, firm and
  year with firms assigned in a cycle; age, period and cohort). The fit
  then drops the dummies that the others span, so that the coefficients of
  the other columns and their covariance are those of \code{lm()} with all
  dummies (aliased ones dropped), and HC1's \eqn{k} counts the rank of
  \eqn{D}: a factor nested in another (schools in pairs) spans it, and the
  coarser one adds no column (it is counted once, as in \pkg{fixest}'s
  exact count); the dependencies left are found from the pivots of the
  factor of \eqn{D'D}. The fixed effects of the dropped dummies are 0.
  \code{fit$df_fe_rule} says how the columns of \eqn{D} were counted:
  \code{"components"} (one or two fixed effects, after those that another
  spans are left out: the connected groups give the rank), \code{"pivots"}
  (three or more: the pivots of the factor of \eqn{D'D}), or
  \code{"fixest"} (three or more where no factor of \eqn{D'D} is formed:
  each factor after the first loses one level in each connected group, as
  \pkg{fixest} counts by default for one group).

  \strong{Absorbed and collinear regressors.} A regressor of which the
  fixed effects and the regressors before it leave less than
  \eqn{10^{-12}}{1e-12} of its sum of squares (a norm below
  \eqn{10^{-6}}{1e-6} of its own; the test compares each column with
  itself before partialling out, so it does not depend on its scale) is
  not estimated: its coefficient is \code{NA}, as \code{lm()} gives for
  aliased coefficients, its row and column of \code{vcov()} are \code{NA},
  and \code{print()} and \code{summary()} name it (the component
  \code{collinear} holds the names). A constant regressor beside fixed
  effects is absorbed like any other. HC1's \eqn{k} counts the estimated
  coefficients only. In 2SLS, an instrument that the others and the fixed
  effects absorb is left out.

  \strong{2SLS.} With \eqn{V = X'Z(Z'Z)^{-1}} (\code{\link{make_V}}) the
  coefficients solve \eqn{V Z'Z V' \beta = V Z'y}{V Z'Z V' beta = V Z'y},
  after the fixed effects are partialled out of \eqn{X}, \eqn{Z} and
  \eqn{y}; the fitted regressors \eqn{\hat X}{Xhat} are never formed. The
  residuals are the structural ones, \eqn{y - X\hat\beta}{y - X beta}.
  Fewer excluded instruments than endogenous regressors (counted before
  and after collinear ones are left out) or fitted regressors that are
  linearly dependent are errors.

  \strong{Covariance.} The covariance is \code{\link{vcov_robust}}'s (or
  \code{\link{vcov_2sls}}'s) for the fitted model, computed at fit time;
  \code{vcov(fit, cluster = , type = )} recomputes it for other clusters or
  options without refitting. \code{summary()} tests with \eqn{G - 1}
  degrees of freedom for clustered errors (the smallest \eqn{G} of the
  clustering dimensions), \eqn{n - k} otherwise, and says so.
}
\value{An object of class \code{c("tavlo_ols", "tavlo_fit")} or
  \code{c("tavlo_2sls", "tavlo_fit")}; see \code{\link{tavlo_fit}} for its
  methods and components.}
\seealso{\code{\link{fit_twostep}}, \code{\link{tavlo_fit}},
  \code{\link{vcov_robust}}, \code{\link{vcov_2sls}};
  \code{\link{test_coefs}} and \code{\link{test_wald}} for small-sample
  tests, \code{\link{test_wild}} for the wild cluster bootstrap, and
  \code{\link{fit_ols_chunked}} for data in chunks.}
\examples{
set.seed(11)
n <- 5000
d <- data.frame(firm = sample(500, n, replace = TRUE), year = sample(10, n, replace = TRUE),
                x1 = rnorm(n), z = rnorm(n))
d$x2 <- d$z + rnorm(n)
d$y <- 0.5 * d$x1 - d$x2 + rnorm(500)[d$firm] + rnorm(10)[d$year] + rnorm(n)

fit <- fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ firm)
summary(fit)
confint(fit)
vcov(fit, cluster = ~ firm + year)       # two-way, without refitting

iv <- fit_2sls(y ~ x1 | firm + year | x2 ~ z, d, cluster = ~ firm)
coef(iv)

if (requireNamespace("generics", quietly = TRUE)) generics::tidy(fit, conf.int = TRUE)
}
