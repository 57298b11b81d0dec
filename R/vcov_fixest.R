# vcov_robust() for fits of fixest::feols(): the covariance of the fit's
# coefficients rebuilt from what the fit keeps (its estimation sample, the
# ids of its fixed effects, its weights and residuals), with the fixed
# effects absorbed as fit_ols() absorbs them. The user keeps the fixest fit
# and gains HC2/HC3 and the small-sample tests without refitting.

# The defaults are fixest's default ssc() with fixed effects (df_fe =
# "nonnested", G_df = "min"), so that the result equals vcov() of the fit
# for the same clusters; sandwich's G_df = "conventional" without them.
vcov_robust.fixest <- function(x, cluster = NULL, type = c("HC1", "HC0", "HC2", "HC3"),
                               cadjust = TRUE, df_fe = c("nonnested", "full", "none"),
                               multi0 = FALSE, fix = FALSE, G_df = NULL, ...) {
  check_dots(..., what = "vcov_robust() of a fixest fit", hints = c(
    ssc = "give fixest's ssc() as df_fe, G_df and cadjust",
    vcov = "give the clusters as 'cluster' and the type as 'type'"))
  opts <- vcov_options(type, cadjust, df_fe, multi0, fix,
                       default_G_df(G_df, length(x$fixef_id) > 0))
  model <- fixest_model(x, cluster)
  V <- plain_vcov(vcov_of(model, opts))
  names <- names(stats::coef(x))
  V[names, names, drop = FALSE]
}

# A multiple estimation holds several fits, each with its own covariance.
vcov_robust.fixest_multi <- function(x, ...) {
  # refused whatever the other arguments are
  fixest_unsupported(x, "x")
}

# The internal least-squares (or 2SLS) description of a feols() fit, with
# the cluster dimensions `cluster` on its estimation sample.
fixest_model <- function(fit, cluster, arg = "x") {
  fixest_unsupported(fit, arg)
  if (!has_package("fixest"))
    stop("a fixest fit needs the fixest package to read its data", call. = FALSE)
  n <- stats::nobs(fit)
  e <- fit$residuals
  if (is.null(e) || length(e) != n)
    stop(sprintf(paste("'%s': the fixest fit keeps no residuals for its observations (a fit",
                       "with lean = TRUE?): refit with lean = FALSE"), arg), call. = FALSE)
  beta <- stats::coef(fit)
  # a first stage is a least-squares fit of its own
  iv <- isTRUE(fit$is_iv) && identical(as.integer(fit$iv_stage), 2L)
  # the regressors as fixest builds them (the collinear ones removed), made
  # sparse; the fixed effects stay as level codes
  if (iv) {
    endo <- fixest_matrix(fit, "iv.endo")
    colnames(endo) <- paste0("fit_", colnames(endo))
    exo <- fixest_matrix(fit, "iv.exo")
    X <- cbind(endo, exo)
    Z <- cbind(exo, fixest_matrix(fit, "iv.inst"))
  } else {
    X <- fixest_matrix(fit, "rhs")
  }
  if (!setequal(colnames(X), names(beta)) || ncol(X) != length(beta))
    stop(sprintf("'%s': the design rebuilt from the fixest fit does not match its coefficients (%s against %s)",
                 arg, paste(colnames(X), collapse = ", "), paste(names(beta), collapse = ", ")),
         call. = FALSE)
  X <- as_design(X[, names(beta), drop = FALSE], label = "the design of the fixest fit")
  fe <- if (length(fit$fixef_id)) lapply(fit$fixef_id, as.integer)
  w <- if (is.null(fit$weights)) NULL else as.double(fit$weights)
  dims <- fixest_clusters(fit, cluster, n)
  if (fit$method %in% c("fepois", "feglm")) {
    # the working model of the converged IRLS: its weights and working
    # residuals (the prior weights are within the IRLS weights)
    ew <- fit$working_residuals
    iw <- fit$irls_weights
    if (is.null(ew) || is.null(iw) || length(ew) != n || length(iw) != n)
      stop(sprintf(paste("'%s': the fixest fit keeps no working residuals or IRLS weights",
                         "(a fit with lean = TRUE?): refit with lean = FALSE"), arg),
           call. = FALSE)
    return(ls_model(X, as.double(ew), as.double(iw), fe = fe, dims = dims,
                    estimator = "irls"))
  }
  if (iv) {
    Z <- as_design(Z, label = "the instruments of the fixest fit")
    return(iv_model(X, Z, as.double(e), w, NULL, fe, dims))
  }
  ls_model(X, as.double(e), w, fe = fe, dims = dims)
}

# The fixest models that the linear descriptions cannot represent.
fixest_unsupported <- function(fit, arg = "x") {
  if (inherits(fit, "fixest_multi"))
    stop(sprintf(paste("'%s' is a multiple estimation of fixest (\"fixest_multi\"), which is",
                       "not supported: pass one of its fits, for instance est[[1]]"), arg),
         call. = FALSE)
  if (!(fit$method[1] %in% c("feols", "fepois", "feglm")))
    stop(sprintf(paste("'%s' is a fixest fit of %s(), which is not supported: only the fits",
                       "of feols() (OLS, IV and weighted), fepois() and feglm() are"), arg,
                 fit$method[1]), call. = FALSE)
  if (any(fit$slope_flag != 0))
    stop(sprintf(paste("'%s' has varying slopes (such as x[firm]), which are not supported:",
                       "absorb plain fixed effects only, or give the interactions as",
                       "regressors"), arg), call. = FALSE)
  invisible(NULL)
}

fixest_matrix <- function(fit, type) {
  M <- stats::model.matrix(fit, type = type)
  if (is.null(M)) return(matrix(0, stats::nobs(fit), 0))
  M
}

# The cluster dimensions on the rows of the estimation: a formula or column
# names in the fit's data (all rows of the original data, then those the fit
# kept: fixest removes rows with missing values, singletons and those its
# subset leaves out), or vectors for the fit's rows or for all rows of the
# original data.
fixest_clusters <- function(fit, cluster, n) {
  if (is.null(cluster)) return(NULL)
  data <- as.data.frame(fixest::fixest_data(fit, "original"))
  one_per_row <- if (is.data.frame(cluster)) nrow(cluster) == n
                 else if (is.list(cluster)) length(cluster) > 0 && all(lengths(cluster) == n)
                 else if (inherits(cluster, "formula")) FALSE
                 else length(cluster) == n && !(is.character(cluster) &&
                                                  all(cluster %in% names(data)))
  if (one_per_row && n != nrow(data))
    return(cluster_dimensions(cluster, n, rows_of = "the fixest fit"))
  fit_clusters(cluster, data, fixest::obs(fit))
}
