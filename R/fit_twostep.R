# fit_twostep(): the two-step (generated-regressor) estimator. A first
# stage w ~ Z is fitted by least squares, possibly on another sample; its
# fitted values enter the second stage as the column `generated`; the
# second stage's covariance is corrected for the first stage's estimation
# error (Murphy-Topel), with the correction map of twostep_correction(),
# formed here with the first stage's fixed effects absorbed (twostep_map()).

fit_twostep <- function(first, second, data, generated, first_data = data, key = NULL,
                        cluster = NULL, first_cluster = cluster,
                        type = c("HC1", "HC0"), cadjust = TRUE,
                        df_fe = c("nonnested", "full", "none"), G_df = NULL) {
  opts <- vcov_options(type, cadjust, df_fe, FALSE, FALSE,
                       default_G_df(G_df, !is.null(parse_formula(second)$fe)))
  if (!is.character(generated) || length(generated) != 1 || !nzchar(generated))
    stop("'generated' must be the name of the generated regressor", call. = FALSE)
  parts2 <- parse_formula(second)
  if (!(generated %in% all.vars(parts2$main)))
    stop(sprintf("'generated': \"%s\" does not occur in the second-stage formula", generated),
         call. = FALSE)
  if (generated %in% names(data))
    stop(sprintf("'data' already has a column \"%s\": choose another name for 'generated'",
                 generated), call. = FALSE)

  # first stage: its fixed effects absorbed, as fit_ols() absorbs them; the
  # correction solves with its normal equations by blocks (twostep_map()),
  # so no square matrix over the fixed effects' levels is formed
  parts1 <- parse_formula(first)
  rows1 <- fit_rows(parts1, first_data, first_cluster, NULL)
  if (!is.null(key)) rows1 <- keyed_rows(key, data, first_data, rows1)
  des1 <- fit_design(parts1, first_data, rows1)
  fed1 <- fe_codes(des1$fe, des1$n, intercept = FALSE)
  est1 <- tryCatch(ls_estimate(des1$X, des1$y, NULL, des1$fe), error = function(e)
    stop(paste("the first stage:", conditionMessage(e)), call. = FALSE))
  # a first-stage regressor that the others absorb is left out of the
  # first stage's design, at its rows and at the second stage's
  kept1 <- !is.na(est1$beta)
  if (!all(kept1)) {
    des1$X <- des1$X[, kept1, drop = FALSE]
    est1$beta <- est1$beta[kept1]
  }
  delta <- if (!is.null(fed1))
    unlist(Map(function(f, cols) est1$fe_effects[[f]][cols], names(fed1$columns), fed1$columns),
           use.names = FALSE)
  gamma <- c(unname(est1$beta), delta)
  u <- est1$model$e
  Z1 <- as_design(if (is.null(fed1)) des1$X else cbind(des1$X, fe_matrix(fed1)),
                  label = "the first-stage design")

  # the first-stage design at every row of the second stage's data
  Z2_all <- first_design_at(parts1, des1, fed1, first_data, rows1, data, key)
  data2 <- data
  data2[[generated]] <- NA_real_
  data2[[generated]][Z2_all$rows] <- as.vector(Z2_all$Z %*% gamma)

  rows2 <- fit_rows(parts2, data2, cluster, NULL)
  des2 <- fit_design(parts2, data2, rows2)
  g <- which(colnames(des2$X) == generated_term(des2$terms, generated))
  if (length(g) != 1) generated_refused(generated)
  est <- ls_estimate(des2$X, des2$y, NULL, des2$fe)
  Z2 <- Z2_all$Z[match(rows2, Z2_all$rows), , drop = FALSE]

  fit <- new_fit("tavlo_twostep", match.call(), second, parts2, des2, est, NULL, data2, rows2,
                 cluster, opts)
  # The correction of the chosen block: with the second stage's fixed
  # effects partialled out, X is the partialled-out design (Frisch-Waugh).
  # Its map is C = R'Z2 (Z'Z)^-1 with R = coef X - e in the generated
  # column, as twostep_correction() forms it.
  coef_g <- est$beta[[g]]
  g <- match(colnames(des2$X)[g], est$model$names)
  if (is.na(g))
    stop(sprintf(paste("the generated regressor \"%s\" is absorbed by the second stage's",
                       "fixed effects or the regressors before it"), generated), call. = FALSE)
  X_c <- est$model$design
  rhs <- coef_g * as.matrix(Matrix::crossprod(Z2, X_c))
  rhs[, g] <- rhs[, g] - as.vector(Matrix::crossprod(Z2, est$model$e))
  C <- twostep_map(des1$X, fed1, est1$model$bread, rhs)
  dimnames(C) <- list(est$model$names, colnames(Z1))
  fit$first <- list(coefficients = stats::setNames(gamma, colnames(Z1)), residuals = u,
                    design = Z1, data = first_data, rows = rows1, cluster = first_cluster,
                    formula = first, same_data = identical(first_data, data),
                    nobs = length(rows1), dropped = nrow(first_data) - length(rows1))
  fit$correction_map <- C
  fit$generated <- generated
  # the t tests count the second stage's clusters
  uncorrected <- fit_vcov(fit, cluster, opts)
  fit$uncorrected_vcov <- plain_vcov(uncorrected)
  fit <- with_vcov(fit, twostep_vcov(fit, cluster, first_cluster, opts))
  fit$vcov_info <- vcov_info(uncorrected)
  fit
}

# The term of the second stage's terms `tt` that is the generated regressor
# taken as it is: exactly one variable of the terms mentions it, that
# variable is the regressor itself, and it is in one term, of order 1. So
# log(w_hat), w_hat:x, poly(w_hat, 2) or w_hat beside I(w_hat^2) are refused,
# whatever the other columns are called.
generated_term <- function(tt, generated) {
  factors <- attr(tt, "factors")
  vars <- as.list(attr(tt, "variables"))[-1]           # one per row of `factors`
  mentions <- which(vapply(vars, function(v) generated %in% all.vars(v), logical(1)))
  term <- integer(0)
  if (length(mentions) == 1 && identical(vars[[mentions]], as.name(generated)))
    term <- which(factors[mentions, ] > 0)
  if (length(term) != 1 || attr(tt, "order")[term] != 1) generated_refused(generated)
  colnames(factors)[term]
}

generated_refused <- function(generated) {
  stop(sprintf(paste("the generated regressor \"%s\" must enter the second stage as a",
                     "column of its own, not transformed or in interactions"), generated),
       call. = FALSE)
}

# The first stage's rows that a key can link: `key` must name a column of
# both data frames; a first-stage row whose key is missing cannot be
# matched to any second-stage row (NA is no key), so it drops out of the
# first stage as a row with a missing variable does. The keys left must be
# distinct.
keyed_rows <- function(key, data, first_data, rows1) {
  if (!is.character(key) || length(key) != 1 || !(key %in% names(data)) ||
      !(key %in% names(first_data)))
    stop("'key' must name a column of both 'data' and 'first_data'", call. = FALSE)
  rows1 <- rows1[!is.na(first_data[[key]][rows1])]
  k1 <- first_data[[key]][rows1]
  if (anyDuplicated(k1))
    stop(sprintf("'key': the first stage has several rows with the key \"%s\"",
                 format(k1[duplicated(k1)][1])), call. = FALSE)
  rows1
}

# The correction map C = B' (k x j) with B = (Z'Z)^-1 rhs, for the first
# stage's design Z = [Zx, D] (D the dummies of its fixed effects `fed`) and
# rhs = Z2'R (j x k). With D absorbed, the blocks of B are
#   B_x = S^-1 (r_x - Zx'D (D'D)^-1 r_d),  B_d = (D'D)^-1 (r_d - D'Zx B_x),
# where S = Zx'Zx - Zx'D (D'D)^-1 D'Zx is the Schur complement of D'D, whose
# inverse `bread` the absorbed first-stage fit has: only D'D's sparse factor
# and products with D's level codes are needed, nothing j x j.
twostep_map <- function(Zx, fed, bread, rhs) {
  if (is.null(fed)) {
    Zx <- as_design(Zx, label = "the first-stage design")
    L <- sparse_factor(Matrix::crossprod(Zx), colnames(Zx), "column of the first-stage design",
                       "columns of the first-stage design")
    return(t(as.matrix(Matrix::solve(L, rhs, system = "A"))))
  }
  p <- ncol(Zx)
  nuisance <- nuisance_fe(fed)
  L <- nuisance_factor(nuisance)
  H <- nuisance_solve(L, rhs[p + seq_len(fe_ncol(fed)), , drop = FALSE])   # (D'D)^-1 r_d
  DH <- -nuisance_subtract(nuisance, matrix(0, fed$n, ncol(rhs)), H)
  Bx <- bread %*% (rhs[seq_len(p), , drop = FALSE] - as.matrix(Matrix::crossprod(Zx, DH)))
  Bd <- H - nuisance_solve(L, nuisance_t(nuisance, as.matrix(Zx %*% Bx)))
  t(rbind(Bx, Bd))
}

# The first stage's design at the rows of `data`: rebuilt from the first
# stage's terms when `key` is NULL (every variable of the first stage must
# be in `data`; data-dependent terms such as scale(z) keep the first stage's
# centre and scale), else the first stage's rows matched by the key column.
first_design_at <- function(parts1, des1, fed1, first_data, rows1, data, key) {
  # the generated regressor is Z gamma: an offset of the first stage would
  # be missing from it
  if (!is.null(des1$offset))
    stop("'first': the first stage cannot have an offset()", call. = FALSE)
  if (!is.null(key)) {
    # rows1 holds no missing key (keyed_rows()); a missing key in `data`
    # matches nothing
    at <- match(data[[key]], first_data[[key]][rows1], incomparables = NA)
    rows <- which(!is.na(at))
    Z1 <- as_design(if (is.null(fed1)) des1$X else cbind(des1$X, fe_matrix(fed1)),
                    label = "the first-stage design")
    return(list(Z = Z1[at[rows], , drop = FALSE], rows = rows))
  }
  vars <- setdiff(unique(c(all.vars(parts1$main), all.vars(parts1$fe))), character(0))
  absent <- setdiff(vars, names(data))
  if (length(absent))
    stop(sprintf(paste("the first stage's variable \"%s\" is not in the second stage's data:",
                       "give 'key' to link the two samples"), absent[1]), call. = FALSE)
  rows <- if (length(vars)) which(stats::complete.cases(data[vars])) else seq_len(nrow(data))
  mf <- data_rows(data, rows, vars)
  X <- predict_design(des1$terms, mf, des1$xlevels, des1$contrasts,
                      !is.null(des1$fe), colnames(des1$X))
  if (is.null(fed1)) return(list(Z = X, rows = rows))
  fe <- fe_factors(parts1$fe, mf, parts1$env)
  blocks <- lapply(names(fe), function(f) {
    v <- as.character(fe[[f]])
    lev <- fed1$levels[[f]]
    at <- match(v, lev)
    if (anyNA(at))
      stop(sprintf(paste("level \"%s\" of the fixed effect \"%s\" is in the second stage's",
                         "data but not in the first stage's"), v[is.na(at)][1], f), call. = FALSE)
    dummies(at, fed1$columns[[f]])
  })
  list(Z = cbind(X, do.call(cbind, blocks)), rows = rows)
}

# The covariance of a two-step fit: corrected for the first stage's
# estimation (the default), or the second stage's alone.
vcov.tavlo_twostep <- function(object, cluster = object$cluster,
                               first_cluster = object$first$cluster,
                               type = object$options$type, cadjust = object$options$cadjust,
                               corrected = TRUE, df_fe = object$options$df_fe,
                               G_df = object$options$G_df, ...) {
  check_dots(..., what = "vcov() of a two-step fit")
  opts <- vcov_options(type, cadjust, df_fe, FALSE, FALSE,
                       default_G_df(G_df, !is.null(object$model$fe)))
  same <- identical(opts, object$options) && identical(cluster, object$cluster)
  if (!isTRUE(corrected)) {
    if (same && !is.null(object[["uncorrected_vcov"]])) return(object[["uncorrected_vcov"]])
    return(plain_vcov(fit_vcov(object, cluster, opts)))
  }
  if (same && identical(first_cluster, object$first$cluster) && !is.null(object[["vcov"]]))
    return(object[["vcov"]])
  plain_vcov(twostep_vcov(object, cluster, first_cluster, opts))
}

# The corrected covariance of a two-step fit, with the attributes of
# vcov_of().
twostep_vcov <- function(object, cluster, first_cluster, opts) {
  first <- object$first
  dims2 <- fit_clusters(cluster, object$data, object$rows)
  dims1 <- fit_clusters(first_cluster, first$data, first$rows)
  if (is.null(dims2) != is.null(dims1))
    stop("give clusters for both stages ('cluster' and 'first_cluster'), or for neither",
         call. = FALSE)
  if (is.null(dims2)) {
    # object$data holds the generated column besides the data given
    if (!isTRUE(first$same_data))
      stop(paste("the two stages use different data, so each row cannot be its own cluster:",
                 "give 'cluster' and 'first_cluster'"), call. = FALSE)
    dims2 <- list(object$rows)                  # a unit is a row of the shared data
    dims1 <- list(first$rows)
  }
  if (length(dims1) != length(dims2))
    stop(sprintf("'cluster' has %d dimensions but 'first_cluster' has %d", length(dims2),
                 length(dims1)), call. = FALSE)
  model <- twostep_model(object$model, first$design, first$residuals, object$correction_map,
                         dims2, dims1)
  # the second stage's fixed effects, nested or not in its own clusters
  if (!is.null(object$model$fe))
    model$fe <- c(object$model$fe[c("sizes", "floor", "columns")],
                  list(nested = nested_fe(object$model$fe$codes, with_clusters(
                    object$model, fit_clusters(cluster, object$data, object$rows))$dims)))
  vcov_of(model, opts)
}
