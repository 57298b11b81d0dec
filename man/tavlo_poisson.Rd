\name{tavlo_poisson}
\alias{tavlo_poisson}
\alias{tavlo_logit}
\alias{predict.tavlo_poisson}
\alias{predict.tavlo_logit}
\alias{residuals.tavlo_poisson}
\alias{residuals.tavlo_logit}
\alias{summary.tavlo_poisson}
\alias{summary.tavlo_logit}
\alias{glance.tavlo_poisson}
\alias{glance.tavlo_logit}
\title{Methods for the fits of fit_poisson() and fit_logit()}
\description{
  Besides the methods of the linear fits (\code{\link{tavlo_fit}}:
  \code{coef()}, \code{vcov()}, \code{confint()}, \code{nobs()},
  \code{fitted()}, \code{tidy()}, \ldots), the fits of
  \code{\link{fit_poisson}} and \code{\link{fit_logit}} predict on the
  scale of the linear predictor or of the mean, give four kinds of
  residuals, and report the deviance, the log-likelihood and the pseudo
  R-squared.
}
\usage{
\method{predict}{tavlo_poisson}(object, newdata, type = c("link", "response"), ...)

\method{residuals}{tavlo_poisson}(object,
          type = c("response", "working", "pearson", "deviance"), ...)

\method{summary}{tavlo_poisson}(object, df = NULL, vcov = NULL, ...)

\method{glance}{tavlo_poisson}(x, vcov = NULL, ...)

}
\arguments{
  \item{object, x}{a fit of \code{\link{fit_poisson}} or \code{\link{fit_logit}}.}
  \item{newdata}{a data frame; missing or \code{NULL}: the fit's own rows.
    The fixed effects' levels must occur in the fitted data; the offset of
    the formula, and that of the argument \code{offset} when it was a
    formula or a column name, are taken from \code{newdata}.}
  \item{type}{for \code{predict()}: \code{"link"}, the linear predictor
    \eqn{\eta}{eta} (the offset included), or \code{"response"}, the mean
    \eqn{\mu}{mu}. For \code{residuals()}: \code{"response"}
    \eqn{y - \mu}{y - mu}, \code{"working"}
    \eqn{(y - \mu)/\mu'(\eta)}{(y - mu)/mu'(eta)}, \code{"pearson"}
    \eqn{\sqrt{w}(y - \mu)/\sqrt{V(\mu)}}{sqrt(w) (y - mu)/sqrt(V(mu))} or
    \code{"deviance"} (signed square roots of the deviance contributions),
    as \code{residuals.glm()} defines them.}
  \item{df, vcov}{as for \code{summary()} of the linear fits
    (\code{\link{tavlo_fit}}); \code{df} may be \code{"clusters"} or
    \code{"residual"}.}
  \item{\dots}{for \code{summary()} and
    \code{glance()}, the options of \code{vcov()}; otherwise none (an
    argument given is an error).}
}
\details{
  The methods of \code{tavlo_logit} fits are the same functions. The
  summary adds the deviance, log-likelihood and McFadden's pseudo
  R-squared (against the model with a constant and the offset), whether
  IRLS converged and after how many iterations, and how many rows each
  separation rule removed. \code{glance()} gives \code{deviance},
  \code{logLik}, \code{pseudo.r.squared}, \code{iterations},
  \code{converged} and \code{removed} in place of the R-squared columns;
  \code{logLik()} and \code{deviance()} answer too.
}
\seealso{\code{\link{fit_poisson}}, \code{\link{tavlo_fit}}}
