\name{tavlo_fit}
\alias{tavlo_fit}
\alias{print.tavlo_fit}
\alias{summary.tavlo_fit}
\alias{print.summary.tavlo_fit}
\alias{coef.tavlo_fit}
\alias{vcov.tavlo_fit}
\alias{confint.tavlo_fit}
\alias{nobs.tavlo_fit}
\alias{residuals.tavlo_fit}
\alias{fitted.tavlo_fit}
\alias{predict.tavlo_fit}
\alias{model.matrix.tavlo_fit}
\alias{tidy.tavlo_fit}
\alias{glance.tavlo_fit}
\alias{df.residual.tavlo_fit}
\alias{get_varcov.tavlo_fit}
\alias{vcovHC.tavlo_fit}
\title{Methods for the fits of fit_ols(), fit_2sls() and fit_twostep()}
\description{
  The fit objects answer the usual extractor functions; their covariance
  can be recomputed for other clusters or types without refitting, and
  \code{tidy()} and \code{glance()} (from the \pkg{generics} package) give
  the tables that \pkg{broom} and \pkg{modelsummary} use. \code{summary()},
  \code{tidy()}, \code{confint()} and \code{glance()} report the covariance
  they are asked for (\code{vcov}, or the options of \code{vcov()}), and an
  argument they do not know is an error that names it.
}
\usage{
\method{print}{tavlo_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{tavlo_fit}(object, df = NULL, vcov = NULL, ...)
\method{print}{summary.tavlo_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{tavlo_fit}(object, ...)
\method{vcov}{tavlo_fit}(object, cluster = object$cluster, type = object$options$type,
     cadjust = object$options$cadjust, df_fe = object$options$df_fe,
     multi0 = object$options$multi0, fix = object$options$fix,
     G_df = object$options$G_df, complete = TRUE, ...)
\method{confint}{tavlo_fit}(object, parm, level = 0.95, vcov = NULL, ...)
\method{nobs}{tavlo_fit}(object, ...)
\method{residuals}{tavlo_fit}(object, ...)
\method{fitted}{tavlo_fit}(object, ...)
\method{predict}{tavlo_fit}(object, newdata, ...)
\method{model.matrix}{tavlo_fit}(object, ...)
\method{tidy}{tavlo_fit}(x, conf.int = FALSE, conf.level = 0.95, vcov = NULL, ...)
\method{glance}{tavlo_fit}(x, vcov = NULL, ...)
\method{df.residual}{tavlo_fit}(object, ...)
\method{get_varcov}{tavlo_fit}(x, vcov = NULL, vcov_args = NULL, ...)
\method{vcovHC}{tavlo_fit}(x, type = NULL, ...)
}
\arguments{
  \item{x, object}{a fit of \code{\link{fit_ols}}, \code{\link{fit_2sls}}
    or \code{\link{fit_twostep}} (or of \code{\link{fit_ols_chunked}},
    whose covariance cannot be recomputed).}
  \item{digits}{significant digits to print.}
  \item{df}{\code{NULL} for the degrees of freedom of the covariance
    (described below), or one of the choices of \code{\link{test_coefs}}'
    \code{df}: \code{"satterthwaite"} (one per coefficient, a
    least-squares fit only), \code{"clusters"} (\eqn{G - 1}) or
    \code{"residual"} (\eqn{n - k}), which \code{test_coefs()} computes for
    the covariance's type and clusters (without clusters, each row is its
    own cluster); the summary then says which. A matrix or a function as
    \code{vcov} takes no \code{df}.}
  \item{vcov}{the covariance to report, \code{NULL} for the one of the
    options in \code{\dots} (by default the fit's own):
    \itemize{
      \item a one-sided formula of clusters (\code{~ firm},
        \code{~ firm + year}): as \code{cluster};
      \item \code{"hetero"}: heteroskedasticity-robust, without clusters,
        of the fit's type (or \code{type}), as \pkg{fixest}'s
        \code{vcov = "hetero"};
      \item a type name, \code{"HC0"}, \code{"HC1"}, \code{"HC2"} or
        \code{"HC3"}: heteroskedasticity-robust of that type, without
        clusters, as \pkg{sandwich}'s \code{vcovHC()} and \pkg{fixest}'s
        \code{vcov = "HC1"} mean it (for the fit's clusters with another
        type, give \code{type}); any other name that \code{type} takes
        keeps the clusters;
      \item a covariance matrix (of all coefficients or of the estimated
        ones, in their order or named), or a function of the fit that
        returns one: taken as it is. Its \eqn{t} tests use the matrix's
        attribute \code{"df"} where it has one (as \code{get_varcov()}
        gives it), else the fit's own degrees of freedom, as \pkg{fixest}
        does for a matrix.
    }
    The classical covariance (\pkg{fixest}'s \code{"iid"}) is not offered:
    the package computes robust covariances only.}
  \item{cluster, type, cadjust, df_fe, multi0, fix, G_df}{as in
    \code{\link{fit_ols}}; by default the fit's own. For a two-step fit,
    \code{cluster}, \code{first_cluster}, \code{type}, \code{cadjust} and
    \code{corrected}, as \code{\link{vcov.tavlo_twostep}} takes them.}
  \item{complete}{logical: \code{FALSE} leaves out the rows and columns of
    the coefficients that are not estimated, as \code{vcov()} of an
    \code{lm} fit does (\pkg{multcomp} asks for that).}
  \item{parm}{names or indices of coefficients; all by default.}
  \item{level, conf.level}{the confidence level. \code{conf.level} applies
    with \code{conf.int = TRUE} only; \code{tidy(fit, conf.int = TRUE,
    conf.level = l)} has the limits of \code{confint(fit, level = l)} for
    the same covariance.}
  \item{conf.int}{logical: add confidence limits to the table.}
  \item{newdata}{a data frame with the variables of the regressors and of
    the fixed effects. A fixed-effect level that the fit did not see is an
    error; rows with missing values give \code{NA}.}
  \item{vcov_args}{for \code{get_varcov()}: the options of the covariance
    that \pkg{insight} passes on, such as \code{list(cluster = ~ firm)}.}
  \item{\dots}{for \code{summary()}, \code{tidy()}, \code{confint()},
    \code{glance()} and \code{vcovHC()}: the options of \code{vcov()}
    (\code{cluster}, \code{type}, \ldots), by name; any other argument is
    an error. \pkg{modelsummary} passes its \code{coef_rename} to
    \code{tidy()} and its \code{gof_map} to \code{glance()}, and
    \pkg{insight} its \code{verbose} and \code{component} to
    \code{get_varcov()}: these concern their tables and have no effect.
    Unused by the other methods.}
}
\details{
  The standard errors, \eqn{t} tests and intervals use the fit's
  covariance, or the one asked for with \code{vcov} or the options of
  \code{vcov()}; the summary says which (its type and clusters, with the
  clusters of each dimension). With clustered errors, tests and intervals
  use a \eqn{t} distribution with \eqn{G - 1} degrees of freedom (the
  smallest number of clusters over the clustering dimensions, minus one),
  as Stata and \pkg{fixest} do; otherwise \eqn{n - k}, with \eqn{k}
  counting the fixed effects. \code{df.residual()} returns these degrees
  of freedom of the fit's own covariance, so that
  \code{lmtest::coeftest(fit)} and \code{car::linearHypothesis(fit, ...)}
  run the summary's \eqn{t} and \eqn{F} tests (give
  \code{df = df.residual(fit)} to \code{multcomp::glht()}, which does not
  ask for it).

  In a \pkg{modelsummary} table, \code{vcov = ~ firm}, \code{vcov = "HC1"},
  a matrix or a function all give the standard errors of that covariance:
  \pkg{modelsummary} asks \code{get_varcov()} (of \pkg{insight}) for the
  matrix and passes it to \code{tidy()}. \code{get_varcov()} takes
  \code{vcov = NULL} (the fit's own), \code{"vcovCL"} with
  \code{vcov_args = list(cluster = ~ firm)} (and \code{type} and the other
  options), \code{"vcovHC"} or a type name (heteroskedasticity-robust, of
  \code{vcov_args$type} or the fit's type), or what \code{tidy()} takes as
  \code{vcov}; it returns the covariance of the estimated coefficients
  with the degrees of freedom of its \eqn{t} tests as its attribute
  \code{"df"} (\eqn{G - 1} of the clusters asked for). \code{vcovHC()}
  (of \pkg{sandwich}) gives the heteroskedasticity-robust covariance, of
  the fit's type when \code{type} is \code{NULL}. The table's goodness-of-fit
  rows come from \code{glance()} of the fit's own covariance (its
  \code{nclusters}); the row \dQuote{Std.Errors} says which covariance the
  standard errors have. \code{summary(fit, df = "satterthwaite")} uses the
  Satterthwaite degrees of freedom of \code{\link{test_coefs}} instead,
  the small-sample choice with few or unbalanced clusters (with CR2
  standard errors: \code{type = "HC2"}). \code{model.matrix()} returns the sparse design of the
  regressors (the fixed effects' dummies are not part of it);
  \code{fitted()} and \code{predict()} include the fixed effects'
  coefficients and the offset. \code{predict()} rebuilds the design of
  \code{newdata} from the fit's terms, with the fit's factor levels and
  the values of its data-dependent terms (such as the mean and scale of
  \code{scale(x)}); a row with a missing value predicts \code{NA}. \code{glance()} reports the R-squared of the whole model
  and, with fixed effects, the within R-squared of the model with them
  partialled out. For a 2SLS fit the R-squared is
  \eqn{1 - SSR/SST}{1 - SSR/SST} of the structural residuals
  \eqn{y - Xb}, as \pkg{ivreg} reports it (it can be negative; there is
  no within R-squared), and \code{summary()} prints each endogenous
  regressor's first-stage Wald F of the excluded instruments, and with
  one endogenous regressor the effective F, with the summary's clusters
  and type (see \code{\link{first_stage}}).

  A regressor that the fixed effects or the regressors before it absorb
  has an \code{NA} coefficient and \code{NA} standard error, and its row
  and column of \code{vcov()} are \code{NA}, as for an \code{lm} fit with
  aliased coefficients; \code{fitted()} and \code{predict()} leave it
  out, and \code{fit$collinear} names such regressors.
  \code{fit$df_fe_rule} says how HC1's \eqn{k} counted the absorbed
  fixed effects' dummies (see \code{\link{fit_ols}}).
}
\value{\code{summary()}: an object that prints the coefficient table.
  \code{tidy()}: a data frame with columns \code{term}, \code{estimate},
  \code{std.error}, \code{statistic}, \code{p.value} (and \code{conf.low},
  \code{conf.high}). \code{glance()}: a one-row data frame with
  \code{r.squared}, \code{within.r.squared}, \code{nobs}, \code{nclusters}
  (the smallest number of clusters over the clustering dimensions, whose
  \eqn{G - 1} the \eqn{t} tests count; \code{NA} without clusters),
  \code{df} (of the \eqn{t} tests), \code{vcov.type} (the type, or
  \code{"matrix"} or \code{"function"} for a \code{vcov} given so) and,
  with clusters, one column \code{nclusters.<dimension>} per clustering
  dimension, named by the variable (\code{nclusters.firm},
  \code{nclusters.year}), or numbered for clusters given as vectors.
  \code{tidy()} has the covariance's description as its attribute
  \code{"vcov"}. \code{get_varcov()} and \code{vcovHC()}: the covariance
  of the estimated coefficients with the attribute \code{"df"}. The others
  return what their generic documents.}
\seealso{\code{\link{fit_ols}}, \code{\link{fit_twostep}},
  \code{\link{update.tavlo_fit}}, \code{\link{test_coefs}}}
\examples{
set.seed(13)
d <- data.frame(x = rnorm(1000), firm = sample(100, 1000, replace = TRUE))
d$y <- d$x + rnorm(100)[d$firm] + rnorm(1000)
d$region <- d$firm \%\% 12
fit <- fit_ols(y ~ x | firm, d, cluster = ~ firm)
coef(fit)
vcov(fit, type = "HC0")
summary(fit_ols(y ~ x | firm, d[1:200, ], cluster = ~ firm, type = "HC2"),
        df = "satterthwaite")
predict(fit, newdata = d[1:3, ])
# the same fit reported with other covariances, without refitting
summary(fit, cluster = ~ firm + region)
confint(fit, vcov = "hetero")
if (requireNamespace("generics", quietly = TRUE)) {
  print(generics::tidy(fit, vcov = ~ region, conf.int = TRUE))
  print(generics::glance(fit, cluster = ~ firm + region))
}
df.residual(fit)                       # G - 1, as summary(fit) tests
}
