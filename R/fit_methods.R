# Methods for the fit objects of fit_ols(), fit_2sls() and fit_twostep().

coef.tavlo_fit <- function(object, ...) object$coefficients

nobs.tavlo_fit <- function(object, ...) object$nobs

residuals.tavlo_fit <- function(object, ...) object$residuals

fitted.tavlo_fit <- function(object, ...) object$fitted.values

# The covariance of the coefficients, recomputed without refitting when
# `cluster` or an option differs from the fit's.
vcov.tavlo_fit <- function(object, cluster = object$cluster, type = object$options$type,
                           cadjust = object$options$cadjust, df_fe = object$options$df_fe,
                           multi0 = object$options$multi0, fix = object$options$fix,
                           G_df = object$options$G_df, ...) {
  opts <- vcov_options(type, cadjust, df_fe, multi0, fix, G_df)
  if (identical(opts, object$options) && identical(cluster, object$cluster) &&
      !is.null(object[["vcov"]]))
    return(object[["vcov"]])
  plain_vcov(fit_vcov(object, cluster, opts))
}

# The covariance of a fit's coefficients for the clusters `cluster` and
# options `opts`, with the attributes of vcov_of() (the clusters of each
# dimension and the degrees of freedom).
fit_vcov <- function(object, cluster, opts) {
  model <- with_clusters(object$model, fit_clusters(cluster, object$data, object$rows))
  full_vcov(vcov_of(model, opts), names(stats::coef(object)))
}

# What a fit's t tests need of its covariance: the clusters of each
# dimension and the degrees of freedom.
vcov_info <- function(V) list(G = attr(V, "G"), df = attr(V, "df"))

# The covariance V of the estimated coefficients within the rows and
# columns of all coefficients `names`, NA for those not estimated, as
# vcov() gives for an lm fit with aliased coefficients.
full_vcov <- function(V, names) {
  if (identical(rownames(V), names)) return(V)
  out <- matrix(NA_real_, length(names), length(names), dimnames = list(names, names))
  out[rownames(V), colnames(V)] <- V
  attr(out, "G") <- attr(V, "G")
  attr(out, "df") <- attr(V, "df")
  out
}

# Degrees of freedom of the t tests: G - 1 for clustered errors (the
# smallest G over the clustering dimensions), n - k otherwise; and the
# smallest G. A fit keeps them from its covariance.
fit_df <- function(object) {
  info <- object$vcov_info
  c(df = info$df, G = if (all(is.na(info$G))) NA else min(info$G))
}

coef_table <- function(object, V = stats::vcov(object), df = fit_df(object)[["df"]]) {
  est <- stats::coef(object)
  se <- sqrt(diag(V))[names(est)]
  t <- est / se
  cbind(Estimate = est, `Std. Error` = se, `t value` = t,
        `Pr(>|t|)` = 2 * stats::pt(abs(t), df, lower.tail = FALSE))
}

summary.tavlo_fit <- function(object, df = NULL, ...) {
  satterthwaite <- NULL
  if (!is.null(df)) {
    check_choice(df, "satterthwaite", "df")
    tests <- test_coefs(object, df = "satterthwaite")
    satterthwaite <- stats::setNames(tests$df, tests$term)
  }
  df <- fit_df(object)
  t_df <- if (is.null(satterthwaite)) df[["df"]]
          else unname(satterthwaite[names(stats::coef(object))])
  structure(list(call = object$call, coefficients = coef_table(object, df = t_df),
                 df = df[["df"]], satterthwaite = satterthwaite,
                 G = df[["G"]], nobs = object$nobs, dropped = object$dropped,
                 options = object$options, cluster = object$cluster,
                 fe = object$fe_sizes, r_squared = r_squared(object), title = fit_title(object),
                 collinear = object$collinear, fe_solver = object$fe_solver,
                 uncorrected = if (!is.null(object[["uncorrected_vcov"]]))
                   sqrt(diag(object[["uncorrected_vcov"]]))),
            class = "summary.tavlo_fit")
}

print.summary.tavlo_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(x$title, "\n\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Observations: %s", format(x$nobs, big.mark = ",")))
  if (x$dropped > 0)
    cat(sprintf(" (%s deleted for missing values)", format(x$dropped, big.mark = ",")))
  cat("\n")
  if (length(x$fe))
    cat("Fixed effects (absorbed):",
        paste(sprintf("%s (%s)", names(x$fe), formatC(x$fe, big.mark = ",", format = "d")),
              collapse = ", "),
        "\n")
  if (!is.null(x$fe_solver)) cat(fe_solver_label(x), "\n", sep = "")   # fe_solver.R
  cat(sprintf("Standard errors: %s", vcov_label(x$options, x$cluster, x$G)))
  if (!is.null(x$uncorrected)) cat(", corrected for the first stage's estimation")
  cat("\n")
  if (is.null(x$satterthwaite))
    cat(sprintf("t tests with %s degrees of freedom%s\n\n", format(x$df, big.mark = ","),
                if (is.na(x$G)) "" else " (clusters - 1)"))
  else
    cat(sprintf("t tests with %s: %s\n\n",
                if (x$options$type == "HC3")
                  "clusters - 1 degrees of freedom (HC3 has no Satterthwaite approximation)"
                else "Satterthwaite's degrees of freedom",
                paste(names(x$satterthwaite), format(signif(x$satterthwaite, 4)),
                      collapse = ", ")))
  stats::printCoefmat(x$coefficients, digits = digits, ...)
  if (length(x$collinear))
    cat(sprintf("Not estimated (absorbed by the fixed effects or the regressors before): %s\n",
                paste(x$collinear, collapse = ", ")))
  if (!is.null(x$uncorrected)) {
    cat("\nUncorrected standard errors (ignoring the first stage):\n")
    print(signif(x$uncorrected, digits))
  }
  if (!is.na(x$r_squared[1]))
    cat(sprintf("\nR-squared: %s%s\n", format(signif(x$r_squared[1], 4)),
                if (is.na(x$r_squared[2])) ""
                else sprintf("   within R-squared: %s", format(signif(x$r_squared[2], 4)))))
  invisible(x)
}

vcov_label <- function(options, cluster, G) {
  what <- if (is.null(cluster)) "heteroskedasticity-robust"
          else sprintf("clustered by %s (%s clusters)", cluster_label(cluster),
                       format(G, big.mark = ","))
  sprintf("%s, %s", options$type, what)
}

cluster_label <- function(cluster) {
  if (inherits(cluster, "formula")) return(paste(all.vars(cluster), collapse = " and "))
  # column names, not a vector of ids
  if (is.character(cluster) && length(cluster) <= max_cluster_dims)
    return(paste(cluster, collapse = " and "))
  "the given clusters"
}

print.tavlo_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print(summary(x), digits = digits, ...)
  invisible(x)
}

# R-squared of the whole model (fixed effects included) and within, that is
# of the model after the fixed effects are partialled out (NA without).
r_squared <- function(object) UseMethod("r_squared")

r_squared.tavlo_fit <- function(object) {
  w <- object$weights %||% rep(1, length(object$residuals))
  # with an offset, of the response less the offset, as fixest reports it
  y <- object$residuals + object$fitted.values
  if (!is.null(object[["offset"]])) y <- y - object[["offset"]]
  ok <- w > 0
  ssr <- sum(w[ok] * object$residuals[ok]^2)
  sst <- sum(w[ok] * (y[ok] - stats::weighted.mean(y[ok], w[ok]))^2)
  within <- NA_real_
  if (length(object$fe_names)) {
    # the partialled-out response: its residuals plus its fitted part
    y_within <- object$model$e +
      as.vector(object$model$design %*% stats::coef(object)[object$model$names])
    within <- 1 - sum(object$model$e^2) / sum(y_within^2)
  }
  c(1 - ssr / sst, within)
}

# 2SLS has no R-squared that means what it means for least squares.
r_squared.tavlo_2sls <- function(object) c(NA_real_, NA_real_)

r_squared.tavlo_chunked <- function(object) object$r_squared

# The first line of a fit's summary.
fit_title <- function(object) UseMethod("fit_title")
fit_title.tavlo_ols <- function(object) "Least squares"
fit_title.tavlo_2sls <- function(object) "Two-stage least squares"
fit_title.tavlo_chunked <- function(object) {
  if (identical(object$estimator, "2sls")) "Two-stage least squares from data in chunks"
  else "Least squares from data in chunks"
}
fit_title.tavlo_twostep <- function(object) "Two-step least squares with a generated regressor"

confint.tavlo_fit <- function(object, parm, level = 0.95, ...) {
  est <- stats::coef(object)
  if (missing(parm)) parm <- names(est)
  if (is.numeric(parm)) parm <- names(est)[parm]
  se <- sqrt(diag(stats::vcov(object)))[parm]
  q <- stats::qt(1 - (1 - level) / 2, fit_df(object)[["df"]])
  out <- cbind(est[parm] - q * se, est[parm] + q * se)
  pct <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE,
                      scientific = FALSE, digits = 3), "%")
  dimnames(out) <- list(parm, pct)
  out
}

model.matrix.tavlo_fit <- function(object, ...) {
  as_design(object$design, label = "the design of the fit")
}

# Predictions for new data: the regressors' part from the design rebuilt
# from the fit's terms (whose "predvars" keep data-dependent terms such as
# scale(x) or poly(x, 2) as fitted), with its factor levels and contrasts,
# plus the offset and the fixed effects' coefficients of each row's levels.
# A level the fit did not see is an error; a row with a missing value is NA.
predict.tavlo_fit <- function(object, newdata, ...) {
  if (missing(newdata) || is.null(newdata)) return(stats::fitted(object))
  if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  predict_rows(object, newdata, object$terms, object$endo_terms)
}

# The predictions of a fit at the rows of `newdata`: the design of the
# regressors' terms `main` (and of the endogenous regressors' terms
# `endo`), the offsets, and the fixed effects' coefficients of each row's
# levels.
predict_rows <- function(object, newdata, main, endo = NULL) {
  has_fe <- length(object$fe_names) > 0
  main <- new_design(main, newdata, object$xlevels, object$contrasts, has_fe)
  X <- main$X
  missing_value <- main$missing
  if (!is.null(endo)) {
    endo <- new_design(endo, newdata, object$xlevels, object$contrasts, TRUE)
    X <- cbind(X, endo$X)
    missing_value <- missing_value | endo$missing
  }
  X <- design_columns(X, names(stats::coef(object)))
  pred <- as.vector(X %*% estimated(stats::coef(object)))
  if (!is.null(main$offset)) pred <- pred + main$offset
  if (has_fe) {
    fe <- fe_factors(object$parts$fe, newdata, object$parts$env)
    for (f in names(fe)) {
      v <- as.character(fe[[f]])
      effect <- object$fe_effects[[f]][v]
      unseen <- !is.na(v) & is.na(effect)
      if (any(unseen))
        stop(sprintf("level \"%s\" of the fixed effect \"%s\" does not occur in the fitted data",
                     v[unseen][1], f), call. = FALSE)
      pred <- pred + unname(effect)
    }
  }
  pred[missing_value] <- NA
  pred
}

# The design of `rhs` (a one-sided formula, or the terms of a fit, whose
# "predvars" rebuild data-dependent terms as fitted) on new data with the
# fit's factor levels and contrasts, its columns `names` in their order; NA
# rows are kept as NA.
predict_design <- function(rhs, newdata, xlevels, contrasts, has_fe, names) {
  design_columns(new_design(rhs, newdata, xlevels, contrasts, has_fe)$X, names)
}

# The design of `rhs` on new data (as the fit builds it, with the intercept
# left out for fixed effects), the sum of its offsets (NULL without any) and
# which rows have a missing value.
new_design <- function(rhs, newdata, xlevels, contrasts, has_fe) {
  tt <- stats::delete.response(stats::terms(rhs))
  # the levels of this part's factors only: model.frame() warns of the others
  xlevels <- own_levels(xlevels, tt)
  frame <- tryCatch(stats::model.frame(tt, newdata, xlev = xlevels, na.action = stats::na.pass),
                    error = function(e) stop(sprintf(
                      "the new data do not fit the design: %s", conditionMessage(e)),
                      call. = FALSE))
  X <- terms_design(tt, frame, intercept = !has_fe, contrasts = contrasts)
  if (has_fe) X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  list(X = X, offset = stats::model.offset(frame), missing = !stats::complete.cases(frame))
}

# The columns `names` of the design X, in their order.
design_columns <- function(X, names) {
  missing_cols <- setdiff(names, colnames(X))
  if (length(missing_cols))
    stop(sprintf("'newdata' gives no column \"%s\" of the design", missing_cols[1]),
         call. = FALSE)
  X[, names, drop = FALSE]
}

tidy.tavlo_fit <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  tab <- coef_table(x)
  out <- data.frame(term = rownames(tab), estimate = tab[, 1], std.error = tab[, 2],
                    statistic = tab[, 3], p.value = tab[, 4], row.names = NULL,
                    stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- stats::confint(x, level = conf.level)
    out$conf.low <- ci[, 1]
    out$conf.high <- ci[, 2]
  }
  out
}

glance.tavlo_fit <- function(x, ...) {
  r2 <- r_squared(x)
  df <- fit_df(x)
  data.frame(r.squared = r2[1], within.r.squared = r2[2], nobs = x$nobs,
             nclusters = df[["G"]], df = df[["df"]], vcov.type = x$options$type,
             row.names = NULL, stringsAsFactors = FALSE)
}

`%||%` <- function(a, b) if (is.null(a)) b else a
