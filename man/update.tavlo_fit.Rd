\name{update.tavlo_fit}
\alias{update.tavlo_fit}
\title{Refit a least-squares or 2SLS fit with an edited formula or other arguments}
\description{
  \code{update()} edits the formula of a fit of \code{\link{fit_ols}} or
  \code{\link{fit_2sls}} part by part, as \pkg{fixest}'s \code{update()}
  edits it (the regressors, the fixed effects and the instrumented part),
  replaces any other argument, and returns the fit of the edited call:
  the same as calling the estimator with it. A fit of
  \code{\link{fit_poisson}} or \code{\link{fit_logit}} is refitted by its
  own estimator in the same way.
}
\usage{
\method{update}{tavlo_fit}(object, formula., ...)
}
\arguments{
  \item{object}{a fit of \code{\link{fit_ols}} or \code{\link{fit_2sls}}.}
  \item{formula.}{the edit of the formula (optional). In each part,
    \code{.} stands for the fit's part in its place; a part left out is
    kept:
    \tabular{ll}{
      \code{. ~ . + x2} \tab a regressor added (\code{. ~ . - x2} removes one) \cr
      \code{log(.) ~ .} \tab the response transformed \cr
      \code{. ~ . | . + year} \tab a fixed effect added \cr
      \code{. ~ . | year} \tab the fixed effects replaced \cr
      \code{. ~ . | . - year} \tab a fixed effect removed \cr
      \code{. ~ . | 0} \tab the fixed effects removed \cr
      \code{. ~ . | . | . ~ . + z2} \tab (2SLS with fixed effects) an instrument added \cr
      \code{. ~ . | . ~ . + z2} \tab (2SLS without fixed effects) the same \cr
      \code{. ~ . - x | . | x ~ z} \tab (least squares) x instrumented: a 2SLS fit \cr
      \code{. ~ . + x | 0 ~ 0} \tab (2SLS) the instrumenting dropped: least squares
    }
    The regressors, the endogenous regressors and the instruments are
    simplified as \code{\link[stats]{update.formula}} simplifies them
    (\code{x + z - x} is \code{z}); a \code{.} of the fit's own formula (all
    other columns of the data) stays one and is expanded by the refit.}
  \item{\dots}{other arguments of \code{fit_ols()} or \code{fit_2sls()}, by
    name, which replace the fit's: \code{data}, \code{cluster} (\code{NULL}
    for none), \code{weights}, \code{type}, \code{cadjust}, \code{df_fe},
    \code{multi0}, \code{fix}, \code{G_df}. Any other name is an error.}
}
\details{
  The refit uses the fit's data (unless \code{data} is given), its
  clusters and the covariance options its call gave, as it holds them; the
  weights as its call gave them, evaluated in the calling frame as
  \code{\link[stats]{update}} evaluates a call; and the estimator's
  defaults for what its call did not give, as a new call would. The
  result's \code{call} is the edited call.

  A two-step fit (two formulas) and a chunked fit (which keeps no data)
  are refused: call \code{\link{fit_twostep}} or
  \code{\link{fit_ols_chunked}} again.
}
\value{A fit of \code{fit_ols()} or \code{fit_2sls()}.}
\seealso{\code{\link{fit_ols}}, \code{\link{tavlo_fit}}}
\examples{
set.seed(3)
d <- data.frame(x = rnorm(500), w = rnorm(500), firm = sample(40, 500, TRUE),
                year = sample(5, 500, TRUE))
d$y <- d$x + 0.5 * d$w + rnorm(40)[d$firm] + rnorm(500)
fit <- fit_ols(y ~ x | firm, d, cluster = ~ firm)
fit2 <- update(fit, . ~ . + w | . + year)
fit2$call
all.equal(coef(fit2), coef(fit_ols(y ~ x + w | firm + year, d, cluster = ~ firm)))
update(fit, cluster = ~ firm + year, type = "HC2")
}
