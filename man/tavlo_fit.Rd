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
\title{Methods for the fits of fit_ols(), fit_2sls() and fit_twostep()}
\description{
  The fit objects answer the usual extractor functions; their covariance
  can be recomputed for other clusters or types without refitting, and
  \code{tidy()} and \code{glance()} (from the \pkg{generics} package) give
  the tables that \pkg{broom} and \pkg{modelsummary} use.
}
\usage{
\method{print}{tavlo_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{tavlo_fit}(object, df = NULL, ...)
\method{print}{summary.tavlo_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{tavlo_fit}(object, ...)
\method{vcov}{tavlo_fit}(object, cluster = object$cluster, type = object$options$type,
     cadjust = object$options$cadjust, df_fe = object$options$df_fe,
     multi0 = object$options$multi0, fix = object$options$fix,
     G_df = object$options$G_df, ...)
\method{confint}{tavlo_fit}(object, parm, level = 0.95, ...)
\method{nobs}{tavlo_fit}(object, ...)
\method{residuals}{tavlo_fit}(object, ...)
\method{fitted}{tavlo_fit}(object, ...)
\method{predict}{tavlo_fit}(object, newdata, ...)
\method{model.matrix}{tavlo_fit}(object, ...)
\method{tidy}{tavlo_fit}(x, conf.int = FALSE, conf.level = 0.95, ...)
\method{glance}{tavlo_fit}(x, ...)
}
\arguments{
  \item{x, object}{a fit of \code{\link{fit_ols}}, \code{\link{fit_2sls}}
    or \code{\link{fit_twostep}}.}
  \item{digits}{significant digits to print.}
  \item{df}{\code{NULL} for the degrees of freedom described below, or
    \code{"satterthwaite"} for the t tests of \code{\link{test_coefs}}
    with Satterthwaite's degrees of freedom, one per coefficient (a
    least-squares fit only); the summary then says so and lists them.}
  \item{cluster, type, cadjust, df_fe, multi0, fix, G_df}{as in
    \code{\link{fit_ols}}; by default the fit's own.}
  \item{parm}{names or indices of coefficients; all by default.}
  \item{level, conf.level}{the confidence level.}
  \item{conf.int}{logical: add confidence limits to the table.}
  \item{newdata}{a data frame with the variables of the regressors and of
    the fixed effects. A fixed-effect level that the fit did not see is an
    error; rows with missing values give \code{NA}.}
  \item{\dots}{unused.}
}
\details{
  The standard errors, \eqn{t} tests and intervals use the fit's
  covariance. With clustered errors, tests and intervals use a \eqn{t}
  distribution with \eqn{G - 1} degrees of freedom (the smallest number of
  clusters over the clustering dimensions, minus one), as Stata and
  \pkg{fixest} do; otherwise \eqn{n - k}, with \eqn{k} counting the fixed
  effects. \code{summary(fit, df = "satterthwaite")} uses the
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
  partialled out.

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
  \code{r.squared}, \code{within.r.squared}, \code{nobs}, \code{nclusters},
  \code{df} and \code{vcov.type}. The others return what their generic
  documents.}
\seealso{\code{\link{fit_ols}}, \code{\link{fit_twostep}}}
\examples{
set.seed(13)
d <- data.frame(x = rnorm(1000), firm = sample(100, 1000, replace = TRUE))
d$y <- d$x + rnorm(100)[d$firm] + rnorm(1000)
fit <- fit_ols(y ~ x | firm, d, cluster = ~ firm)
coef(fit)
vcov(fit, type = "HC0")
summary(fit_ols(y ~ x | firm, d[1:200, ], cluster = ~ firm, type = "HC2"),
        df = "satterthwaite")
predict(fit, newdata = d[1:3, ])
}
