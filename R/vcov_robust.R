# vcov_robust(): the robust and cluster-robust covariance of least-squares
# (and glm) coefficients, for a sparse design or a fitted model.

vcov_robust <- function(x, ...) UseMethod("vcov_robust")

vcov_robust.default <- function(x, residuals, cluster = NULL,
                                type = c("HC1", "HC0", "HC2", "HC3"), cadjust = TRUE,
                                weights = NULL, parm = NULL, fe = NULL,
                                df_fe = c("full", "nonnested", "none"), multi0 = FALSE,
                                fix = FALSE, data = NULL, G_df = c("conventional", "min"),
                                ...) {
  check_dots(..., what = "vcov_robust()")
  X <- as_design(x)
  n <- nrow(X)
  e <- check_residuals(residuals, n)
  w <- check_weights(weights, n)
  opts <- vcov_options(type, cadjust, df_fe, multi0, fix, G_df)
  dims <- cluster_dimensions(cluster, n, data = data)
  plain_vcov(vcov_of(ls_model(X, e, w, parm = parm, fe = fe, dims = dims), opts))
}

# lm and glm fits (a glm is an lm to R): the default type is the class's,
# HC1 for lm and HC0 for glm, as in sandwich (HC1's (n - 1)/(n - k) is a
# least-squares correction), and G_df is sandwich's "conventional". An lm
# fit absorbs no fixed effects, so df_fe has nothing to count: it is
# refused by name, as every argument the method does not take.
vcov_robust.lm <- function(x, cluster = NULL, type = NULL, cadjust = TRUE, parm = NULL,
                           multi0 = FALSE, fix = FALSE, G_df = c("conventional", "min"),
                           ...) {
  check_dots(..., what = "vcov_robust() of an lm or glm fit", hints = c(
    df_fe = "an lm fit absorbs no fixed effects (its dummies are coefficients, all counted)",
    data = "the clusters of a formula are found in the fit's own data",
    weights = "the fit's own weights are used"))
  if (is.null(type)) type <- default_type(fit_estimator(x))
  opts <- vcov_options(type, cadjust, "full", multi0, fix, G_df)
  plain_vcov(vcov_of(fit_model(x, cluster, parm), opts))
}

# The estimator of an lm or glm fit.
fit_estimator <- function(fit) if (inherits(fit, "glm")) "glm" else "ols"

# The options of a covariance; `type` may be one of clubSandwich's names
# (vcov_types.R), stored as the table's type and its cadjust.
vcov_options <- function(type, cadjust, df_fe, multi0, fix, G_df = "conventional") {
  resolved <- resolve_type(type, check_flag(cadjust, "cadjust"))
  list(type = resolved$type, cadjust = resolved$cadjust,
       df_fe = check_choice(df_fe, c("full", "nonnested", "none"), "df_fe"),
       multi0 = check_flag(multi0, "multi0"), fix = check_flag(fix, "fix"),
       G_df = check_choice(G_df, c("conventional", "min"), "G_df"))
}

# The description of an lm or glm fit: its design rebuilt sparse from the
# terms and the model frame (never the dense model matrix), its residuals
# and weights (for a glm the working ones: the dispersion cancels between
# sandwich's estfun() and bread()), the aliased coefficients left out.
fit_model <- function(fit, cluster, parm) {
  X <- sparse_design(fit)
  n <- nrow(X)
  e <- fit$residuals
  if (length(e) != n)
    stop("the fit's residuals do not match the rows of its model frame", call. = FALSE)
  dims <- cluster_dimensions(cluster, n, fit = fit, rows_of = "the fit",
                             omitted = fit$na.action)
  ls_model(X, unname(e), if (is.null(fit$weights)) NULL else unname(fit$weights),
           parm = parm, dims = dims, estimator = fit_estimator(fit))
}

sparse_design <- function(fit) {
  mf <- stats::model.frame(fit)
  # a model without factors has no zeros to keep out, and model.matrix()
  # builds it much faster
  discrete <- vapply(mf[-1], function(v) is.factor(v) || is.character(v), logical(1))
  X <- if (any(discrete))
    sparse_terms_design(stats::terms(fit), mf, contrasts = fit$contrasts)
  else as_design(stats::model.matrix(stats::terms(fit), mf))
  beta <- stats::coef(fit)
  if (!identical(colnames(X), names(beta)))
    stop("the design rebuilt from the fit's terms does not match its coefficients",
         call. = FALSE)
  aliased <- is.na(beta)
  if (any(aliased)) X <- X[, !aliased, drop = FALSE]
  X
}
