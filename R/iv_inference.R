# Inference for 2SLS fits that does not lean on the 2SLS t test: the
# strength of the first stage and the Anderson-Rubin test with its
# confidence set. Both are least-squares regressions on the instruments
# [W, Z] (the exogenous regressors W and the excluded instruments Z) with
# the fit's fixed effects absorbed, and cluster-robust Wald tests of the
# coefficients of Z in them.

first_stage <- function(fit, cluster = NULL, type = NULL) {
  first_stage_of(iv_setup(fit, cluster %||% fit$cluster, type, "first_stage"))
}

# The first-stage statistics for the setup `s` of iv_setup().
first_stage_of <- function(s) {
  rows <- lapply(s$endo, function(x) {
    reg <- iv_regression(s, s$endo_values[[x]])
    V <- vcov_of(reg$model, s$opts)
    wald <- instrument_wald(reg, V, s$inst)
    out <- data.frame(term = x, statistic = "F", value = wald$F, df1 = wald$q,
                      df2 = wald$df2, p.value = wald$p, stringsAsFactors = FALSE)
    if (length(s$endo) == 1) {
      # Montiel Olea and Pflueger's effective F: pi' Q pi / tr(Sigma Q), with
      # Q = Z~'Z~ the cross-product of the instruments with W and the fixed
      # effects partialled out, which is the inverse of their block of the
      # bread
      idx <- wald$idx
      bread <- model_bread(reg$model)
      Q <- solve(bread[idx, idx, drop = FALSE])
      b <- wald$b
      Sigma <- V[idx, idx, drop = FALSE]
      eff <- as.numeric(crossprod(b, Q %*% b)) / sum(diag(Sigma %*% Q))
      out <- rbind(out, data.frame(term = x, statistic = "effective_F", value = eff,
                                   df1 = wald$q, df2 = NA_real_, p.value = NA_real_,
                                   stringsAsFactors = FALSE))
    }
    out
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  structure(out, covariance = s$label, class = c("tavlo_first_stage", "data.frame"))
}

print.tavlo_first_stage <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots(..., what = "print() of first-stage statistics")
  cat("First-stage strength of the excluded instruments\n")
  cat(sprintf("  covariance: %s\n", attr(x, "covariance")))
  for (i in seq_len(nrow(x))) {
    r <- x[i, ]
    if (r$statistic == "F")
      cat(sprintf("  %s: Wald F = %s on %d and %s df, p-value %s\n", r$term,
                  format(signif(r$value, digits)), as.integer(r$df1),
                  format(r$df2, big.mark = ","), format.pval(r$p.value, digits = digits)))
    else
      cat(sprintf("  %s: effective F (Montiel Olea-Pflueger) = %s\n", r$term,
                  format(signif(r$value, digits))))
  }
  if (any(x$statistic == "effective_F"))
    cat(paste("  An effective F below 23.1, Montiel Olea and Pflueger's simplified",
              "critical value for a\n  5% test of a worst-case bias of 10% of the OLS",
              "bias, signals weak instruments.\n"))
  invisible(x)
}

test_ar <- function(fit, parm = NULL, value = 0, cluster = NULL, type = NULL, level = 0.95) {
  s <- iv_setup(fit, cluster %||% fit$cluster, type, "test_ar")
  parm <- parm %||% s$endo
  if (!is.character(parm) || anyNA(parm) || !all(parm %in% s$endo) || anyDuplicated(parm))
    stop(sprintf("'parm' must name endogenous regressors of the fit: %s",
                 paste0("\"", s$endo, "\"", collapse = ", ")), call. = FALSE)
  if (!setequal(parm, s$endo))
    stop(paste("'parm' must name every endogenous regressor: the Anderson-Rubin test is a",
               "joint test of all their coefficients"), call. = FALSE)
  if (!is.numeric(value) || length(value) != length(parm) || any(!is.finite(value)))
    stop(sprintf("'value' must be %d finite number(s), one per endogenous regressor",
                 length(parm)), call. = FALSE)
  if (!(is.numeric(level) && length(level) == 1 && is.finite(level) && level > 0 && level < 1))
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  if (s$opts$fix)
    stop(paste("the Anderson-Rubin test needs a covariance that is linear in the residuals;",
               "the fit's fix = TRUE is not"), call. = FALSE)
  y_fit <- iv_regression(s, s$y)
  x_fits <- lapply(parm, function(x) iv_regression(s, s$endo_values[[x]]))
  # the regression of y - X value on [W, Z] has the coefficients and
  # residuals of y less those of each x times its value
  shifted <- function(beta) {
    reg <- y_fit
    for (j in seq_along(parm)) {
      reg$beta <- reg$beta - beta[j] * x_fits[[j]]$beta
      reg$model$e <- reg$model$e - beta[j] * x_fits[[j]]$model$e
    }
    reg
  }
  at_value <- shifted(value)
  wald <- instrument_wald(at_value, vcov_of(at_value$model, s$opts), s$inst)
  set <- if (length(parm) == 1) ar_set(y_fit, x_fits[[1]], s, level) else NULL
  structure(list(parm = parm, value = value, statistic = wald$F, df1 = wald$q,
                 df2 = wald$df2, p.value = wald$p, level = level, set = set,
                 covariance = s$label),
            class = "tavlo_ar")
}

# The set {beta : F(beta) <= qf(level, q, df2)}. The regression of y - beta x
# has the coefficients pi_y - beta pi_x and the residuals e_y - beta e_x,
# and every covariance type of the package is linear in the residuals, so
# V(beta) = V(e_y) - beta C + beta^2 V(e_x), with C from V(e_y + e_x). F(beta)
# <= f is then det(q f V(beta) - u u') >= 0 with u = pi_y - beta pi_x (the
# matrix determinant lemma), a polynomial of degree 2q in beta: its real
# roots bound the pieces of the set, and the set is the union of the
# pieces where F <= f.
ar_set <- function(y_fit, x_fit, s, level) {
  idx <- instrument_positions(y_fit, s$inst)
  q <- length(idx)
  vc <- function(e) {
    m <- y_fit$model
    m$e <- e
    V <- vcov_of(m, s$opts)
    list(V = V[idx, idx, drop = FALSE], df = attr(V, "df"))
  }
  Vy <- vc(y_fit$model$e)
  Vx <- vc(x_fit$model$e)$V
  Vs <- vc(y_fit$model$e + x_fit$model$e)$V
  A0 <- Vy$V
  A2 <- Vx
  A1 <- -(Vs - A0 - A2)
  a <- unname(y_fit$beta[idx])
  c <- unname(x_fit$beta[idx])
  df2 <- Vy$df
  f <- stats::qf(level, q, df2)
  F_at <- function(beta) {
    u <- a - beta * c
    V <- A0 + beta * A1 + beta^2 * A2
    as.numeric(crossprod(u, solve(V, u))) / q
  }
  # the polynomial in t, beta = centre + scale t, from its values at 2q + 1
  # Chebyshev points, where interpolation is well conditioned
  centre <- if (any(c != 0)) sum(a * c) / sum(c * c) else 0
  scale <- max(abs(centre), sqrt(sum(diag(A0))) / max(sqrt(sum(c * c)), 1e-300), 1)
  degree <- 2 * q
  t_nodes <- cos(pi * (seq_len(degree + 1) - 0.5) / (degree + 1))
  p_at <- function(t) {
    beta <- centre + scale * t
    u <- a - beta * c
    det(q * f * (A0 + beta * A1 + beta^2 * A2) - tcrossprod(u))
  }
  vals <- vapply(t_nodes, p_at, numeric(1))
  coefs <- solve(outer(t_nodes, 0:degree, `^`), vals)
  roots <- numeric(0)
  if (any(coefs[-1] != 0)) {
    last <- max(which(coefs != 0))
    if (last > 1) {
      r <- polyroot(coefs[seq_len(last)])
      roots <- sort(Re(r)[abs(Im(r)) <= 1e-7 * pmax(1, Mod(r))])
    }
  }
  # polish each root on F itself; a root where F does not cross f is a
  # touching point and does not split the set
  g <- function(t) F_at(centre + scale * t) - f
  polished <- vapply(roots, function(r) {
    h <- 1e-6 * max(1, abs(r))
    lo <- r - h
    hi <- r + h
    for (i in 1:40) {
      if (is.finite(g(lo)) && is.finite(g(hi)) && sign(g(lo)) != sign(g(hi))) break
      h <- 2 * h
      lo <- r - h
      hi <- r + h
    }
    if (sign(g(lo)) == sign(g(hi))) return(r)
    stats::uniroot(g, c(lo, hi), tol = 1e-14 * max(1, abs(r)))$root
  }, numeric(1))
  edges <- sort(unique(c(-Inf, polished, Inf)))
  pieces <- list()
  for (i in seq_len(length(edges) - 1)) {
    lo <- edges[i]
    hi <- edges[i + 1]
    mid <- if (is.infinite(lo) && is.infinite(hi)) 0
           else if (is.infinite(lo)) hi - max(1, abs(hi))
           else if (is.infinite(hi)) lo + max(1, abs(lo))
           else (lo + hi) / 2
    if (g(mid) <= 0) pieces[[length(pieces) + 1]] <- c(lo, hi)
  }
  # adjacent pieces meet at a touching point
  merged <- list()
  for (p in pieces) {
    n_m <- length(merged)
    if (n_m && merged[[n_m]][2] == p[1]) merged[[n_m]][2] <- p[2]
    else merged[[n_m + 1]] <- p
  }
  lims <- centre + scale * vapply(merged, `[`, numeric(1), 1)
  lims_hi <- centre + scale * vapply(merged, `[`, numeric(1), 2)
  data.frame(conf.low = lims, conf.high = lims_hi)
}

print.tavlo_ar <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_dots(..., what = "print() of an Anderson-Rubin test")
  cat("Anderson-Rubin test\n")
  cat(sprintf("  %s: F = %s on %d and %s df, p-value %s\n",
              paste(sprintf("%s = %s", x$parm, format(x$value)), collapse = ", "),
              format(signif(x$statistic, digits)), as.integer(x$df1),
              format(x$df2, big.mark = ","), format.pval(x$p.value, digits = digits)))
  if (!is.null(x$set)) {
    cat(sprintf("  %g%% confidence set: %s\n", 100 * x$level, ar_set_text(x$set, digits)))
  }
  cat(sprintf("  covariance: %s\n", x$covariance))
  invisible(x)
}

ar_set_text <- function(set, digits) {
  if (!nrow(set)) return("empty (every value is rejected: the model is rejected)")
  end <- function(v) if (is.infinite(v)) if (v < 0) "-Inf" else "Inf"
                     else format(signif(v, digits))
  pieces <- vapply(seq_len(nrow(set)), function(i)
    sprintf("%s%s, %s%s", if (is.infinite(set$conf.low[i])) "(" else "[",
            end(set$conf.low[i]), end(set$conf.high[i]),
            if (is.infinite(set$conf.high[i])) ")" else "]"), character(1))
  what <- if (nrow(set) == 1 && all(is.infinite(unlist(set)))) " (the whole line)"
          else if (nrow(set) == 2 && is.infinite(set$conf.low[1]) &&
                   is.infinite(set$conf.high[2])) " (two rays)"
          else if (any(is.infinite(unlist(set)))) " (unbounded)" else ""
  paste0(paste(pieces, collapse = " U "), what)
}

tidy.tavlo_ar <- function(x, ...) {
  check_dots(..., what = "tidy() of an Anderson-Rubin test")
  set <- x$set
  if (is.null(set)) set <- data.frame(conf.low = NA_real_, conf.high = NA_real_)
  if (!nrow(set)) set <- data.frame(conf.low = NA_real_, conf.high = NA_real_)
  data.frame(term = paste(x$parm, collapse = ", "), statistic = x$statistic, df1 = x$df1,
             df2 = x$df2, p.value = x$p.value, conf.low = set$conf.low,
             conf.high = set$conf.high)
}

tidy.tavlo_first_stage <- function(x, ...) {
  check_dots(..., what = "tidy() of first-stage statistics")
  attr(x, "covariance") <- NULL
  class(x) <- "data.frame"
  x
}

# What both tests need of a 2SLS fit: the response (less any offset), the
# endogenous regressors, the instruments [W, Z] with the names of Z, the
# fixed effects and weights of the fit's rows, the clusters `cluster` (NULL:
# none) and the covariance options (the fit's, with `type` when given).
iv_setup <- function(fit, cluster, type, what) {
  if (!inherits(fit, "tavlo_2sls") || inherits(fit, "tavlo_chunked"))
    stop(sprintf("%s() needs a fit of fit_2sls(), not an object of class \"%s\"", what,
                 class(fit)[1]), call. = FALSE)
  des <- fit_design(fit$parts, fit$data, fit$rows)
  opts <- fit$options
  if (!is.null(type)) {
    opts$type <- check_choice(type, names(vcov_type_table), "type")
  }
  dims <- fit_clusters(cluster, fit$data, fit$rows)
  X <- fit$design
  endo <- fit$endogenous
  endo_values <- stats::setNames(lapply(endo, function(x) as.vector(X[, x])), endo)
  inst <- setdiff(colnames(fit$instruments), colnames(des$X))
  s <- list(y = des$y, fe = des$fe, w = fit$weights, Z = fit$instruments, inst = inst,
            endo = endo, endo_values = endo_values, dims = dims, opts = opts)
  s$label <- iv_covariance_label(s, cluster)
  s
}

iv_covariance_label <- function(s, cluster) {
  if (is.null(s$dims)) return(sprintf("%s, heteroskedasticity-robust", s$opts$type))
  G <- vapply(s$dims, function(v) length(unique(v)), numeric(1))
  who <- if (inherits(cluster, "formula")) all.vars(cluster)
         else if (is.character(cluster)) cluster else names(s$dims) %||% seq_along(G)
  if (length(who) != length(G)) who <- seq_along(G)
  sprintf("%s, clustered by %s; df_fe = \"%s\", G_df = \"%s\"", s$opts$type,
          paste(sprintf("%s (%s clusters)", who, format(G, big.mark = ",")),
                collapse = " and "), s$opts$df_fe, s$opts$G_df)
}

# The least-squares regression of `v` on the instruments [W, Z] with the
# fixed effects absorbed, with the clusters of the setup.
iv_regression <- function(s, v) {
  est <- ls_estimate(s$Z, v, s$w, s$fe)
  list(beta = est$beta, model = with_clusters(est$model, s$dims))
}

# The estimated coefficients of the excluded instruments; those the fixed
# effects and the exogenous regressors absorb are left out.
instrument_positions <- function(reg, inst) {
  idx <- match(inst[!is.na(reg$beta[inst])], reg$model$names)
  if (!length(idx))
    stop("the fixed effects and the exogenous regressors absorb every excluded instrument",
         call. = FALSE)
  idx
}

# The Wald F that the excluded instruments' coefficients are all 0, on
# (q, df) degrees of freedom with the df of the covariance (G - 1 with
# clusters).
instrument_wald <- function(reg, V, inst) {
  idx <- instrument_positions(reg, inst)
  b <- unname(reg$beta[reg$model$names[idx]])
  Vq <- V[idx, idx, drop = FALSE]
  q <- length(idx)
  stat <- as.numeric(crossprod(b, solve(Vq, b))) / q
  df2 <- attr(V, "df")
  list(F = stat, q = q, df2 = df2, p = stats::pf(stat, q, df2, lower.tail = FALSE), idx = idx,
       b = b)
}

# The bread (X'X)^-1 of a least-squares description, over its coefficients.
model_bread <- function(model) {
  if (!is.null(model$bread)) return(model$bread)
  solve(as.matrix(Matrix::crossprod(model$design)))
}

# The summary's lines of the first stage of a 2SLS fit, with the clusters
# and type of the summary's covariance.
first_stage_lines <- function(fit, cluster, type) {
  fs <- first_stage_of(iv_setup(fit, cluster, type, "summary"))
  F <- fs[fs$statistic == "F", ]
  eff <- fs$value[fs$statistic == "effective_F"]
  sprintf("First stage, %s: Wald F of the excluded instruments %s on %d and %s df%s",
          F$term, format(signif(F$value, 4)), as.integer(F$df1),
          format(F$df2, big.mark = ","),
          if (length(eff)) sprintf("; effective F %s", format(signif(eff, 4))) else "")
}
