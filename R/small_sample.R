# Small-sample inference with cluster-robust standard errors: t tests with
# Satterthwaite degrees of freedom (Bell and McCaffrey 2002; Pustejovsky and
# Tipton 2018) and the HTZ Wald test (Tipton and Pustejovsky 2015), as
# clubSandwich defines them under the working model of independence
# (Phi = I, of the transformed model with weights).
#
# For a contrast c, clubSandwich's Satterthwaite df are E^2 / sum_gh P_gh^2
# with the G x G matrix P_gh = p_g' (I - H)_gh p_h, p_g = A_g X_g M c, A_g the
# cluster's adjustment ((I - H_gg)^-1/2 for CR2, I for CR0 and CR1) and
# M = (X'X)^-1, and E = sum_g P_gg. With H = U U' (U = [Xdd L, Z], see
# leverage_fe.R) and w_g = U_g' p_g,
#
#   P_gh = [g = h] p_g'p_g - w_g'w_h,
#   E = sum_g (p_g'p_g - w_g'w_g),
#   sum_gh P_gh^2 = sum_g (p_g'p_g)^2 - 2 sum_g (p_g'p_g)(w_g'w_g) + |sum_g w_g w_g'|_F^2,
#
# so no G x G matrix is needed: the last term is the squared norm of one
# (k + r) x (k + r) sum, r the levels of the fixed effects that cross the
# clusters (none when they are nested). For the nuisance coefficients c is
# 0, so X_g M c = Xdd_g S^-1 c_c. The native pass (src/leverage_fe.cpp)
# returns p_g'p_g, w_g'w_g and the sums of w_g w_g'; the HTZ test needs the
# same for every pair of its q constraints.

test_coefs <- function(fit, parm = NULL, type = NULL, cluster = NULL,
                       df = c("satterthwaite", "clusters", "residual"), level = 0.95,
                       weights_are = c("inverse_variance", "sampling")) {
  df <- check_choice(df, c("satterthwaite", "clusters", "residual"), "df")
  weights_are <- check_choice(weights_are, c("inverse_variance", "sampling"), "weights_are")
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1)
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  inf <- inference_setup(fit, type, cluster, weights_are)
  idx <- coef_choice(parm, inf)
  est <- inf$beta[idx]
  se <- sqrt(diag(inf$V)[idx])
  dfs <- switch(df,
    satterthwaite = if (inf$type == "HC3") rep(cluster_df(inf, "HC3"), length(idx))
                    else satterthwaite_df(inf, diag(length(inf$beta))[, idx, drop = FALSE]),
    clusters = rep(cluster_df(inf, "df = \"clusters\""), length(idx)),
    residual = rep(inf$residual_df, length(idx)))
  tstat <- est / se
  q <- stats::qt(1 - (1 - level) / 2, dfs)
  out <- data.frame(term = names(est), estimate = unname(est), std.error = unname(se),
                    df = unname(dfs), statistic = unname(tstat),
                    p.value = unname(2 * stats::pt(abs(tstat), dfs, lower.tail = FALSE)),
                    conf.low = unname(est - q * se), conf.high = unname(est + q * se),
                    row.names = NULL, stringsAsFactors = FALSE)
  rule <- switch(df,
    satterthwaite = if (inf$type == "HC3") "clusters - 1 (HC3 has no Satterthwaite approximation)"
                    else "Satterthwaite",
    clusters = "clusters - 1", residual = "residual (n - k)")
  tests_result(out, "tavlo_coef_tests", inf, rule)
}

test_wald <- function(fit, hypothesis, rhs = 0, type = NULL, cluster = NULL,
                      test = c("HTZ", "F", "chisq"),
                      weights_are = c("inverse_variance", "sampling")) {
  test <- check_choice(test, c("HTZ", "F", "chisq"), "test")
  weights_are <- check_choice(weights_are, c("inverse_variance", "sampling"), "weights_are")
  check_rhs(rhs)
  inf <- inference_setup(fit, type, cluster, weights_are)
  R <- constraint_matrix(hypothesis, inf)
  q <- nrow(R)
  if (!(length(rhs) %in% c(1, q)))
    stop(sprintf("'rhs' must be a number or a numeric vector of %d (one per constraint)", q),
         call. = FALSE)
  RVR <- R %*% inf$V %*% t(R)
  chol_RVR <- tryCatch(chol((RVR + t(RVR)) / 2), error = function(e) NULL)
  if (is.null(chol_RVR)) {
    # a clustered covariance has rank at most G - 1 (its G scores sum to 0
    # in the directions of the intercept's span), so more independent
    # constraints than that cannot be tested jointly
    if (inf$clustered && length(inf$G_all) == 1 && q > inf$G - 1 && qr(R)$rank == q)
      stop(sprintf(paste("'hypothesis' has %d independent constraints, but the covariance",
                         "clustered by %s has rank at most G - 1 = %d (G = %d clusters):",
                         "test at most %d constraints jointly"),
                   q, inf$clusters$label %||% "the given clusters", inf$G - 1, inf$G,
                   inf$G - 1), call. = FALSE)
    stop(paste("'hypothesis': the covariance of the constraints R V R' is singular,",
               "so the constraints are linearly dependent (or a coefficient has no variance)"),
         call. = FALSE)
  }
  d <- as.vector(R %*% inf$beta) - rep_len(rhs, q)
  z <- backsolve(chol_RVR, d, transpose = TRUE)
  Q <- sum(z^2)
  out <- switch(test,
    chisq = list(statistic = Q, df1 = q, df2 = Inf,
                 p.value = stats::pchisq(Q, q, lower.tail = FALSE)),
    F = {
      df2 <- if (is.null(inf$codes)) inf$residual_df else cluster_df(inf, "test = \"F\"")
      list(statistic = Q / q, df1 = q, df2 = df2,
           p.value = stats::pf(Q / q, q, df2, lower.tail = FALSE))
    },
    HTZ = {
      if (inf$type == "HC3")
        stop(paste("test = \"HTZ\" is defined for type = \"HC0\", \"HC1\" and \"HC2\";",
                   "with HC3 use test = \"F\" (G - 1 degrees of freedom)"), call. = FALSE)
      nu <- htz_df(inf, t(R))
      delta <- max((nu - q + 1) / nu, 0)
      df2 <- nu - q + 1
      stat <- delta * Q / q
      list(statistic = stat, df1 = q, df2 = df2,
           p.value = if (df2 > 0) stats::pf(stat, q, df2, lower.tail = FALSE) else NA_real_)
    })
  res <- data.frame(statistic = out$statistic, df1 = out$df1, df2 = out$df2,
                    p.value = out$p.value, test = test, row.names = NULL,
                    stringsAsFactors = FALSE)
  rule <- switch(test, HTZ = "HTZ (Hotelling's T^2 approximation)",
                 F = if (is.null(inf$codes)) "F on q and n - k" else "F on q and clusters - 1",
                 chisq = "chi-squared on q")
  tests_result(res, "tavlo_wald_test", inf, rule)
}

# `rhs` of a Wald test: finite numbers.
check_rhs <- function(rhs) {
  if (!is.numeric(rhs) || !length(rhs))
    stop("'rhs' must be a number or a numeric vector (one per constraint)", call. = FALSE)
  if (anyNA(rhs)) stop("'rhs' has a missing value (NA)", call. = FALSE)
  if (any(is.infinite(rhs))) stop("'rhs' must be finite, not Inf or -Inf", call. = FALSE)
  invisible(rhs)
}

# What the tests need of a fit: its estimated coefficients, their covariance
# for `type` and `cluster` (NULL: the fit's own clustering), the least-
# squares model with the clustering whose G is smallest (the Satterthwaite
# df are defined for one clustering), and the residual df. The default type
# is one rule for every fit, whichever package fitted it: CR2 (HC2 with
# G/(G - 1)) for least squares, CR1S (HC1) where HC2 has no form (2SLS and
# two-step fits). An alias of clubSandwich's fixes cadjust; a name of the
# table keeps the fit's.
inference_setup <- function(fit, type, cluster, weights_are = "inverse_variance") {
  inf <- described_fit(fit, cluster, paste(
    "'fit' must be a fit of fit_ols() or fit_2sls(), or an lm fit, or a fit of",
    "fixest::feols(), not an object of class \"%s\""))
  chosen <- if (is.null(type)) {
    vcov_type_aliases[[if (inf$model$least_squares) "CR2" else "CR1S"]]
  } else if (is.character(type) && length(type) == 1 && type %in% names(vcov_type_aliases)) {
    vcov_type_aliases[[type]]
  } else resolve_type(type, inf$opts$cadjust)
  inf$opts$type <- chosen$type
  inf$opts$cadjust <- chosen$cadjust
  V <- vcov_of(inf$model, inf$opts)
  G <- attr(V, "G")
  clustered <- !is.null(inf$model$dims)
  one <- if (clustered) which.min(G) else 1
  weighted <- !is.null(inf$model$w)
  inf <- c(inf, list(type = inf$opts$type, V = plain_vcov(V)[inf$names, inf$names, drop = FALSE],
                     codes = if (clustered) cluster_codes(inf$model$dims[[one]]), G = G[one],
                     G_all = G, clustered = clustered,
                     weights_are = if (weighted) weights_are else "none",
                     sampling = weighted && weights_are == "sampling"))
  if (inf$sampling) {
    if (is.null(ls_pieces(inf$model)))
      stop(paste("weights_are = \"sampling\" needs a least-squares fit (its working model",
                 "is that of the weighted least-squares residuals)"), call. = FALSE)
    if (inf$type == "HC2" && length(G) > 1)
      stop(paste("weights_are = \"sampling\" with HC2 (CR2) is defined for one clustering",
                 "dimension; give one in 'cluster'"), call. = FALSE)
    if (inf$type != "HC3") inf$sampling_setup <- sampling_setup(inf)
    if (inf$type == "HC2") {
      V <- sampling_vcov(inf)
      inf$V <- V[inf$names, inf$names, drop = FALSE]
    }
  }
  inf
}

# The test result `out` with the description of its covariance (attribute
# "vcov": the type, clubSandwich's name of it, the clustering with the G of
# each dimension and where it came from, the df rule, the counting of HC1's
# k and the reading of the weights) and the class of its print method.
tests_result <- function(out, class, inf, rule) {
  G <- if (inf$clustered) stats::setNames(inf$G_all, cluster_dim_names(inf)) else NULL
  info <- list(type = inf$type, cadjust = inf$opts$cadjust,
               name = if (inf$clustered) clubsandwich_name(inf$type, inf$opts$cadjust)
                      else NA_character_,
               clusters = G, clusters_from = if (inf$clustered) inf$clusters$from,
               df_rule = rule,
               df_clustering = if (inf$clustered) names(G)[which.min(inf$G_all)],
               df_fe = inf$opts$df_fe, G_df = inf$opts$G_df, weights_are = inf$weights_are)
  attr(out, "vcov") <- info
  class(out) <- c(class, "data.frame")
  out
}

# The names of the clustering dimensions, from the label of the clustering.
cluster_dim_names <- function(inf) {
  D <- length(inf$G_all)
  parts <- inf$clusters$parts
  if (length(parts) == D) return(parts)
  if (D == 1) return(inf$clusters$label %||% "the given clusters")
  paste("dimension", seq_len(D))
}

# One line that says which covariance a test used.
vcov_description <- function(info) {
  if (is.null(info$clusters)) {
    what <- sprintf("%s, heteroskedasticity-robust (every row its own cluster)", info$type)
  } else {
    G <- paste(sprintf("%s (G = %s)", names(info$clusters),
                       format(info$clusters, big.mark = ",")), collapse = " and ")
    name <- if (is.na(info$name)) sprintf("%s%s", info$type,
                                          if (info$cadjust) "" else " without G/(G - 1)")
            else sprintf("%s (%s%s)", info$name, info$type,
                         if (info$cadjust) " with G/(G - 1)" else " without G/(G - 1)")
    what <- sprintf("%s, clustered by %s%s", name, G,
                    if (identical(info$clusters_from, "given")) ""
                    else sprintf(", %s clustering", info$clusters_from))
  }
  if (info$type == "HC1")
    what <- sprintf("%s; k counts fixed effects as df_fe = \"%s\"", what, info$df_fe)
  what
}

print_tests_header <- function(title, info) {
  cat(title, "\n", sep = "")
  cat("Covariance: ", vcov_description(info), "\n", sep = "")
  cat("Degrees of freedom: ", info$df_rule,
      if (!is.null(info$df_clustering) && grepl("Satterthwaite|HTZ", info$df_rule))
        sprintf(", of the clustering by %s", info$df_clustering), "\n", sep = "")
  if (!identical(info$weights_are, "none"))
    cat(sprintf("Weights: %s\n", if (info$weights_are == "sampling")
      "sampling weights (working model of homoskedastic errors, as clubSandwich's default)"
      else "inverse-variance weights (working model of the transformed fit)"))
}

print.tavlo_coef_tests <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_tests_header("t tests of coefficients", attr(x, "vcov"))
  cat("\n")
  print(as.data.frame(unclass_tests(x)), digits = digits, ...)
  invisible(x)
}

print.tavlo_wald_test <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_tests_header("Wald test of linear constraints", attr(x, "vcov"))
  cat("\n")
  print(as.data.frame(unclass_tests(x)), digits = digits, ...)
  invisible(x)
}

unclass_tests <- function(x) {
  attr(x, "vcov") <- NULL
  class(x) <- "data.frame"
  x
}

# The clustering of a fixest fit's own covariance (summary(fit) uses it):
# a formula of clusters, fixest's names of clusterings by its fixed effects
# ("cluster", "twoway", ...) or the ids it was given; none for "iid",
# "hetero", "hc2" and "hc3". Any other covariance (Newey-West,
# Driscoll-Kraay, Conley, a function) cannot be rebuilt here.
fixest_own_clusters <- function(fit) {
  request <- fit$summary_flags$vcov
  if (is.null(request)) {
    def <- tryCatch(fixest::getFixest_vcov(), error = function(e) NULL)
    nfe <- length(fit$fixef_vars)
    slot <- if (!is.null(fit$panel.id)) "panel" else if (nfe == 0) "no_FE"
            else if (nfe == 1) "one_FE" else "two_FE"
    request <- if (is.list(def)) def[[slot]]
    if (is.null(request)) request <- "iid"
  }
  by_fe <- c(cluster = 1, twoway = 2, threeway = 3, fourway = 4)
  cannot <- function(what)
    stop(sprintf(paste("'cluster' is needed: the feols fit's covariance is %s, which these",
                       "tests cannot rebuild; give the clustering in 'cluster'"), what),
         call. = FALSE)
  if (inherits(request, "formula")) {
    rhs <- request[[length(request)]]
    f <- stats::as.formula(call("~", rhs), env = environment(request))
    return(list(cluster = f, label = clustering_label(f), parts = all.vars(f)))
  }
  if (inherits(request, "fixest_vcov_request")) {
    vars <- request$vcov_vars
    if (tolower(request$vcov) %in% names(by_fe) && length(vars)) {
      parts <- unname(as.character(request$var_names_all %||% names(vars)))
      if (length(parts) != length(vars)) parts <- paste("dimension", seq_along(vars))
      return(list(cluster = unname(lapply(vars, identity)),
                  label = paste(parts, collapse = " and "), parts = parts))
    }
    request <- request$vcov
  }
  if (!is.character(request) || length(request) != 1) cannot("given as a function or a matrix")
  low <- tolower(request)
  if (low %in% c("iid", "normal", "standard", "hetero", "white", "hc1", "hc2", "hc3"))
    return(list(cluster = NULL, label = NULL, parts = NULL))
  if (low %in% names(by_fe)) {
    m <- by_fe[[low]]
    if (length(fit$fixef_vars) < m)
      cannot(sprintf("\"%s\", clustered by %d fixed effects, but it has %d", request, m,
                     length(fit$fixef_vars)))
    parts <- fit$fixef_vars[seq_len(m)]
    return(list(cluster = unname(lapply(fit$fixef_id[seq_len(m)], as.integer)),
                label = paste(parts, collapse = " and "), parts = parts))
  }
  cannot(sprintf("\"%s\"", request))
}

# fixest's counting of HC1's k for a fit: the ssc() it was estimated with,
# or fixest's default.
fixest_counting <- function(fit) {
  ssc <- fit$summary_flags$ssc %||% tryCatch(fixest::ssc(), error = function(e) NULL)
  K <- ssc$K.fixef
  Gdf <- ssc$G.df
  list(df_fe = if (is.character(K) && length(K) == 1 && K %in% c("full", "nonnested", "none")) K
               else "nonnested",
       G_df = if (identical(Gdf, "conventional")) "conventional" else "min")
}

# The label of a clustering argument, NULL without one.
clustering_label <- function(cluster) {
  if (is.null(cluster)) return(NULL)
  if (inherits(cluster, "formula")) return(paste(all.vars(cluster), collapse = " and "))
  if (is.character(cluster) && length(cluster) <= 4) return(paste(cluster, collapse = " and "))
  if (is.data.frame(cluster) || (is.list(cluster) && !is.null(names(cluster))))
    return(paste(names(cluster), collapse = " and "))
  "the given clusters"
}

# The names of the dimensions of a clustering argument, NULL where it has
# none to give.
clustering_parts <- function(cluster) {
  if (inherits(cluster, "formula")) return(all.vars(cluster))
  if (is.character(cluster) && length(cluster) <= 4) return(cluster)
  if (is.data.frame(cluster) || (is.list(cluster) && !is.null(names(cluster))))
    return(names(cluster))
  NULL
}

# G - 1 of the clustering with the fewest clusters.
cluster_df <- function(inf, what) {
  if (!inf$clustered)
    stop(sprintf(paste("%s needs clusters, and the fit has none: give 'cluster' (for an",
                       "lm fit, as vcov_robust() takes it)"), what), call. = FALSE)
  inf$G - 1
}

# The positions among the estimated coefficients that `parm` names.
coef_choice <- function(parm, inf) {
  if (is.null(parm)) return(seq_along(inf$names))
  if (is.numeric(parm) && all(is.finite(parm)) && all(parm == round(parm))) {
    if (any(parm < 1 | parm > length(inf$all_names)))
      stop(sprintf("'parm' must be coefficient indices from 1 to %d", length(inf$all_names)),
           call. = FALSE)
    parm <- inf$all_names[parm]
  }
  if (!is.character(parm) || !length(parm))
    stop("'parm' must be coefficient names or indices", call. = FALSE)
  estimated_positions(parm, inf, "parm")
}

estimated_positions <- function(parm, inf, arg) {
  absent <- setdiff(parm, inf$all_names)
  if (length(absent))
    stop(sprintf("'%s': the fit has no coefficient \"%s\"", arg, absent[1]), call. = FALSE)
  na <- setdiff(parm, inf$names)
  if (length(na))
    stop(sprintf(paste("'%s': the coefficient \"%s\" is not estimated (the fixed effects or",
                       "the regressors before it absorb it)"), arg, na[1]), call. = FALSE)
  if (anyDuplicated(parm)) stop(sprintf("'%s' names a coefficient twice", arg), call. = FALSE)
  match(parm, inf$names)
}

# The q x k constraint matrix over the estimated coefficients.
constraint_matrix <- function(hypothesis, inf) {
  k <- length(inf$names)
  if (is.character(hypothesis)) {
    if (!length(hypothesis)) stop("'hypothesis' names no coefficient", call. = FALSE)
    idx <- estimated_positions(hypothesis, inf, "hypothesis")
    R <- matrix(0, length(idx), k)
    R[cbind(seq_along(idx), idx)] <- 1
    return(R)
  }
  if (is.numeric(hypothesis) && is.null(dim(hypothesis)))
    hypothesis <- matrix(hypothesis, nrow = 1)
  if (!is.matrix(hypothesis) || !is.numeric(hypothesis) || anyNA(hypothesis) ||
      !all(is.finite(hypothesis)) || nrow(hypothesis) == 0)
    stop(paste("'hypothesis' must be a numeric constraint matrix (one row per constraint,",
               "one column per coefficient) or coefficient names"), call. = FALSE)
  p <- length(inf$all_names)
  if (ncol(hypothesis) == p && p != k) {
    on_na <- colSums(abs(hypothesis[, !(inf$all_names %in% inf$names), drop = FALSE])) > 0
    if (any(on_na))
      stop(sprintf(paste("'hypothesis' constrains the coefficient \"%s\", which is not",
                         "estimated (the fixed effects or the regressors before it absorb it)"),
                   setdiff(inf$all_names, inf$names)[which(on_na)[1]]), call. = FALSE)
    hypothesis <- hypothesis[, match(inf$names, inf$all_names), drop = FALSE]
  }
  if (ncol(hypothesis) != k)
    stop(sprintf("'hypothesis' has %d columns, but the fit has %d coefficients",
                 ncol(hypothesis), p), call. = FALSE)
  unname(hypothesis)
}

# The native pass for the contrasts C (k x m) over the clustering of the
# df, with the adjustment of the type (CR2; I for CR0 and CR1).
df_pass <- function(inf, C, full) {
  pieces <- ls_pieces(inf$model)
  if (is.null(pieces))
    stop(paste("the Satterthwaite and HTZ degrees of freedom need a least-squares fit;",
               "for 2SLS, two-step, Poisson and logit fits use df = \"clusters\" or test = \"F\""),
         call. = FALSE)
  leverage_pass(pieces, inf$model$e, inf$codes,
                leverage_power(type_row(inf$type), inf$model, inf$codes, inf$model$k), C, full)
}

# Satterthwaite's df for each column of C.
satterthwaite_df <- function(inf, C) {
  if (inf$sampling)
    return(vapply(seq_len(ncol(C)), function(m) {
      P <- sampling_P(sampling_parts(inf, C[, m, drop = FALSE]), 1, 1)
      sum(diag(P))^2 / sum(P^2)
    }, numeric(1)))
  parts <- df_pass(inf, C, full = FALSE)
  E <- rowSums(parts$pi - parts$ups)
  S <- rowSums(parts$pi^2) - 2 * rowSums(parts$pi * parts$ups) + colSums(parts$omega^2)
  E^2 / S
}

# The HTZ degrees of freedom nu for the q constraints C' (C is k x q):
# clubSandwich's q (q + 1) / sum_st Var_st with the P of the q constraints
# standardised by Omega^-1/2, Omega_st = sum_g P_gg[s, t]. Every sum
# sum_gh P[s, t]_gh P[u, v]_gh is
#   sum_g pi_g[s, t] pi_g[u, v] - sum_g pi_g[s, t] ups_g[u, v]
#     - sum_g pi_g[u, v] ups_g[s, t] + <Omega_su, Omega_tv>_F,
# and standardising multiplies each of the four indices by Omega^-1/2.
htz_df <- function(inf, C) {
  q <- ncol(C)
  if (inf$sampling) {
    sp <- sampling_parts(inf, C)
    P <- lapply(seq_len(q^2), function(i) sampling_P(sp, (i - 1) %% q + 1, (i - 1) %/% q + 1))
    Om <- matrix(vapply(P, function(p) sum(diag(p)), numeric(1)), q, q)
    Q4 <- array(outer(seq_len(q^2), seq_len(q^2), Vectorize(function(a, b) sum(P[[a]] * P[[b]]))),
                rep(q, 4))
  } else {
    parts <- df_pass(inf, C, full = TRUE)
    Pi <- parts$pi
    Up <- parts$ups
    Om <- matrix(rowSums(Pi - Up), q, q)
    Tpu <- array(tcrossprod(Pi, Up), rep(q, 4))
    W <- array(crossprod(parts$omega), rep(q, 4))            # [s, u, t, v]
    Q4 <- array(tcrossprod(Pi), rep(q, 4)) - Tpu - aperm(Tpu, c(3, 4, 1, 2)) +
      aperm(W, c(1, 3, 2, 4))
  }
  # Omega has the scale of the covariance: directions are dropped relative
  # to its largest eigenvalue (an absolute tolerance drops real directions
  # of coefficients on a small scale)
  ev <- eigen((Om + t(Om)) / 2, symmetric = TRUE)
  O <- ev$vectors %*% (ifelse(ev$values > 1e-12 * max(ev$values, 0), ev$values^-0.5, 0) *
                         t(ev$vectors))
  K <- kronecker(O, O)
  B <- array(K %*% matrix(Q4, q^2, q^2) %*% t(K), rep(q, 4))
  var_mat <- outer(seq_len(q), seq_len(q), Vectorize(function(s, t) B[s, t, t, s] + B[s, s, t, t]))
  q * (q + 1) / sum(var_mat)
}

# Sampling weights (weights_are = "sampling"): clubSandwich's default for a
# weighted least-squares fit, a working model of homoskedastic errors
# (target Theta = I) for the weighted estimator, in place of the
# inverse-variance model of the transformed fit. On the transformed rows
# (scaled by sqrt(w)) with hat matrix H = U U' (U = [Xdd L, Z] as in
# leverage_fe.R, Z for every fixed effect) the residuals have the working
# covariance
#
#   Sigma = (I - H) W (I - H) = W - H W - W H + U (U'WU) U',
#
# CR2 adjusts cluster g by A_g = W_g^1/2 (W_g^-1/2 Sigma_gg W_g^-1/2)^-1/2
# W_g^-1/2 (clubSandwich's (I - H)(I - H)' block of the raw rows, brought to
# the transformed ones), and the Satterthwaite and HTZ df take
# P_gh = p_g' Sigma_gh p_h with p_g = A_g' Xdd_g S^-1 c. With a_g = U_g'p_g and
# b_g = U_g' W_g p_g,
#
#   P_gh = [g = h] p_g' W_g p_g - a_g'b_h - b_g'a_h + a_g' (U'WU) a_h,
#
# formed as G x G matrices (one per pair of contrasts).

# The rows' U, the weights, the clusters and each cluster's adjustment.
sampling_setup <- function(inf) {
  pieces <- ls_pieces(inf$model)
  X <- pieces$design
  n <- nrow(X)
  U <- X %*% t(chol(pieces$bread))
  Z <- leverage_rows(pieces$nuisance, NULL)
  if (!is.null(Z)) {
    check_dense_size(n, ncol(U) + ncol(Z), "the hat matrix's rows for sampling weights",
                     hint = "use weights_are = \"inverse_variance\"")
    U <- cbind(U, as.matrix(Z))
  }
  w <- inf$model$w
  C <- crossprod(U, w * U)
  codes <- inf$codes %||% seq_len(n)
  check_dense_size(max(codes), max(codes), "the cluster pairs of the degrees of freedom",
                   hint = "use weights_are = \"inverse_variance\"")
  rows <- split(seq_len(n), codes)
  power <- if (inf$type == "HC2") 1 / 2 else 0
  adjust <- lapply(rows, function(r) {
    if (power == 0) return(diag(length(r)))
    Ug <- U[r, , drop = FALSE]
    wg <- w[r]
    H <- tcrossprod(Ug)
    Sigma <- diag(wg, length(r)) - sweep(H, 2, wg, `*`) - wg * H + Ug %*% C %*% t(Ug)
    Gm <- Sigma / sqrt(tcrossprod(wg))
    ev <- eigen((Gm + t(Gm)) / 2, symmetric = TRUE)
    A <- ev$vectors %*% (ifelse(ev$values > 1e-12, ev$values^-power, 0) * t(ev$vectors))
    sqrt(wg) * sweep(A, 2, sqrt(wg), `/`)
  })
  list(X = X, bread = pieces$bread, U = U, w = w, C = C, rows = rows, adjust = adjust)
}

# The CR2 covariance with sampling weights, with the factor of the
# clustering (sandwich's and clubSandwich's: none with G/(G - 1)).
sampling_vcov <- function(inf) {
  st <- inf$sampling_setup
  e <- inf$model$e
  scores <- t(vapply(seq_along(st$rows), function(g) {
    r <- st$rows[[g]]
    as.vector(crossprod(st$X[r, , drop = FALSE], st$adjust[[g]] %*% e[r]))
  }, numeric(ncol(st$X))))
  if (ncol(st$X) == 1) scores <- t(scores)
  terms <- model_terms(inf$model, FALSE)
  n <- inf$model$n
  k <- coef_count(inf$model, inf$opts$df_fe)
  row <- type_row(inf$type)
  factor <- term_factors(terms[[1]]$G, terms[[1]]$sign, row, inf$opts, n, k, 1)
  V <- factor * st$bread %*% crossprod(scores) %*% st$bread * row$final(n, k)
  V <- (V + t(V)) / 2
  dimnames(V) <- list(inf$model$names, inf$model$names)
  V
}

# For the contrasts C (k x m): per cluster p_g (n_g x m), and the r x m x G
# arrays a and b and the m x m x G array s of p_g' W_g p_g.
sampling_parts <- function(inf, C) {
  st <- inf$sampling_setup
  m <- ncol(C)
  BC <- st$bread %*% C
  G <- length(st$rows)
  r <- ncol(st$U)
  a <- b <- array(0, c(r, m, G))
  s <- array(0, c(m, m, G))
  for (g in seq_len(G)) {
    rr <- st$rows[[g]]
    p <- crossprod(st$adjust[[g]], st$X[rr, , drop = FALSE] %*% BC)
    Ug <- st$U[rr, , drop = FALSE]
    a[, , g] <- crossprod(Ug, p)
    b[, , g] <- crossprod(Ug, st$w[rr] * p)
    s[, , g] <- crossprod(p, st$w[rr] * p)
  }
  list(a = a, b = b, s = s, C = st$C)
}

# The G x G matrix P of the contrasts i and j.
sampling_P <- function(sp, i, j) {
  ai <- matrix(sp$a[, i, ], ncol = dim(sp$a)[3])
  aj <- matrix(sp$a[, j, ], ncol = dim(sp$a)[3])
  bi <- matrix(sp$b[, i, ], ncol = dim(sp$b)[3])
  bj <- matrix(sp$b[, j, ], ncol = dim(sp$b)[3])
  P <- -crossprod(ai, bj) - crossprod(bi, aj) + crossprod(ai, sp$C %*% aj)
  diag(P) <- diag(P) + sp$s[i, j, ]
  P
}
