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
                       df = c("satterthwaite", "clusters", "residual"), level = 0.95) {
  df <- check_choice(df, c("satterthwaite", "clusters", "residual"), "df")
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1)
    stop("'level' must be a number between 0 and 1", call. = FALSE)
  inf <- inference_setup(fit, type, cluster)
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
  data.frame(term = names(est), estimate = unname(est), std.error = unname(se),
             df = unname(dfs), statistic = unname(tstat),
             p.value = unname(2 * stats::pt(abs(tstat), dfs, lower.tail = FALSE)),
             conf.low = unname(est - q * se), conf.high = unname(est + q * se),
             row.names = NULL, stringsAsFactors = FALSE)
}

test_wald <- function(fit, hypothesis, rhs = 0, type = NULL, cluster = NULL,
                      test = c("HTZ", "F", "chisq")) {
  test <- check_choice(test, c("HTZ", "F", "chisq"), "test")
  inf <- inference_setup(fit, type, cluster)
  R <- constraint_matrix(hypothesis, inf)
  q <- nrow(R)
  if (!is.numeric(rhs) || anyNA(rhs) || !(length(rhs) %in% c(1, q)))
    stop(sprintf("'rhs' must be a number or a numeric vector of %d (one per constraint)", q),
         call. = FALSE)
  RVR <- R %*% inf$V %*% t(R)
  chol_RVR <- tryCatch(chol((RVR + t(RVR)) / 2), error = function(e) NULL)
  if (is.null(chol_RVR))
    stop(paste("'hypothesis': the covariance of the constraints R V R' is singular,",
               "so the constraints are linearly dependent (or a coefficient has no variance)"),
         call. = FALSE)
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
  data.frame(statistic = out$statistic, df1 = out$df1, df2 = out$df2, p.value = out$p.value,
             test = test, row.names = NULL, stringsAsFactors = FALSE)
}

# What the tests need of a fit: its estimated coefficients, their covariance
# for `type` and `cluster` (NULL: the fit's own), the least-squares model
# with the clustering whose G is smallest (the Satterthwaite df are defined
# for one clustering), and the residual df.
inference_setup <- function(fit, type, cluster) {
  inf <- described_fit(fit, cluster, paste(
    "'fit' must be a fit of fit_ols() or fit_2sls(), or an lm fit, or a fit of",
    "fixest::feols(), not an object of class \"%s\""))
  if (!is.null(type)) inf$opts$type <- check_choice(type, names(vcov_type_table), "type")
  V <- vcov_of(inf$model, inf$opts)
  G <- attr(V, "G")
  clustered <- !is.null(inf$model$dims)
  one <- if (clustered) which.min(G) else 1
  c(inf, list(type = inf$opts$type, V = plain_vcov(V)[inf$names, inf$names, drop = FALSE],
              codes = if (clustered) cluster_codes(inf$model$dims[[one]]), G = G[one],
              clustered = clustered))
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
               "for 2SLS and two-step fits use df = \"clusters\" or test = \"F\""),
         call. = FALSE)
  leverage_pass(pieces, inf$model$e, inf$codes,
                leverage_power(type_row(inf$type), inf$model, inf$codes, inf$model$k), C, full)
}

# Satterthwaite's df for each column of C.
satterthwaite_df <- function(inf, C) {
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
  parts <- df_pass(inf, C, full = TRUE)
  Pi <- parts$pi
  Up <- parts$ups
  Om <- matrix(rowSums(Pi - Up), q, q)
  ev <- eigen((Om + t(Om)) / 2, symmetric = TRUE)
  O <- ev$vectors %*% (ifelse(ev$values > 1e-12, ev$values^-0.5, 0) * t(ev$vectors))
  Tpu <- array(tcrossprod(Pi, Up), rep(q, 4))
  W <- array(crossprod(parts$omega), rep(q, 4))            # [s, u, t, v]
  Q4 <- array(tcrossprod(Pi), rep(q, 4)) - Tpu - aperm(Tpu, c(3, 4, 1, 2)) +
    aperm(W, c(1, 3, 2, 4))
  K <- kronecker(O, O)
  B <- array(K %*% matrix(Q4, q^2, q^2) %*% t(K), rep(q, 4))
  var_mat <- outer(seq_len(q), seq_len(q), Vectorize(function(s, t) B[s, t, t, s] + B[s, s, t, t]))
  q * (q + 1) / sum(var_mat)
}
