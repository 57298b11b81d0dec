# The wild restricted efficient bootstrap (WRE, Davidson and MacKinnon
# 2010) of the coefficient of the one endogenous regressor x of a 2SLS
# fit, on cluster sums as in Roodman, MacKinnon, Nielsen and Webb (2019):
# a draw costs a function of the numbers of clusters and instruments, not
# of n, and the fixed effects are partialled out once.
#
# With the exogenous regressors W and the fixed effects D partialled out of
# everything (M = M_[W, D], on the square-root weighted rows): y~, x~ and
# Z~ (the excluded instruments), Q = Z~'Z~ and e_x = M_Z~ x~, the residuals
# of the first stage. Under beta = b the process is
#
#   u~ = y~ - b x~                        (restricted structural residuals)
#   g  = u~'e_x / u~'M_Z~ u~,  c = Q^-1 Z~'u~
#   v~ = e_x + g Z~ c                     (= x - [W, Z] pi~, pi~ from the
#                                          regression of x on [W, Z, u~])
#   x* = [W, Z] pi~ + v (.) v~,  y* = b x* + f + v (.) u~,
#
# with v constant within each bootstrap cluster and f in the span of
# [W, D]. So M x* = Z~ pi~_Z + M (v (.) v~) and M y* = b M x* + M (v (.) u~),
# Z~'M x* = Q pi~_Z + sum_g v_g Z~_g'v~_g, Z~'M y* = b Z~'M x* +
# sum_g v_g Z~_g'u~_g, and b* - b = a'Q^-1 r / a'Q^-1 a with a = Z~'M x*
# and r = sum_g v_g Z~_g'u~_g. The score of covariance cluster h is
# a'Q^-1 Z~_h'e*_h with
#
#   Z~_h'e*_h = K(u~)_h v - (b* - b) (Z~_h'Z~_h pi~_Z + K(v~)_h v),
#   K(u)_hg   = Z~_h'[M u^(g)]_h
#             = Z~_h'u_hg - (D'Z~^(h))'(D'D)^-1 D'u^(g) - (Z~_h'P_h)(P_g'u_g),
#
# u^(g) the n-vector that is u in bootstrap cluster g and 0 elsewhere, and
# P an orthonormal basis of M_D W. u~ and v~ are linear combinations of
# y~, x~, e_x and the columns of Z~, with coefficients that depend on b
# alone, so K and the sums Z~_g'u_g are formed once for each of these
# 3 + q vectors, and every b of the interval's search reuses them.

wre_test <- function(fit, parm, value, B, cluster, weights, type, alternative, conf_int,
                     level, keep_draws, call) {
  setup <- wre_setup(fit, parm, cluster, type)
  G <- setup$G
  enumerated <- weights == "rademacher" && G < 31 && 2^G <= B
  B_used <- if (enumerated) 2^G else B
  check_dense_size(G, B_used, "the bootstrap draws", "use fewer replications 'B'")
  v <- wild_block(G, seq_len(B_used), weights, enumerated)
  # the draw v = +1 gives back the data, and so the observed t, at every
  # value (v = -1 does not: the reduced form's draw changes x*)
  ones <- colSums(v != 1) == 0
  n_pos <- sum(ones)
  t_at <- function(b) {
    t_boot <- wre_t(setup, b, v)
    t_boot[ones] <- (setup$estimate - b) / setup$se
    t_boot
  }
  p_at <- function(b) wild_p((setup$estimate - b) / setup$se, t_at(b), alternative)
  p_floor <- switch(alternative, `equal-tailed` = min(1, 2 * n_pos / B_used), n_pos / B_used)
  t_obs <- (setup$estimate - value) / setup$se
  t_boot <- t_at(value)
  p <- wild_p(t_obs, t_boot, alternative)
  ci <- if (conf_int)
          wild_interval(p_at, setup$estimate, setup$se, 1 - level, alternative, p_floor)
        else c(NA_real_, NA_real_)
  structure(list(
    term = setup$term, estimate = setup$estimate, value = value, std.error = setup$se,
    statistic = t_obs, p.value = p, conf.int = ci, level = if (conf_int) level else NA_real_,
    alternative = alternative, bootstrap = "WRE", weights = weights, type = type,
    B = as.integer(B_used), B_requested = B, enumerated = enumerated,
    G = G, G_cov = setup$G_cov, clusters = setup$clusters,
    t_boot = t_boot, p_floor = p_floor,
    p_curve = wild_curve(p_at, setup$estimate, setup$se, ci, value),
    draws = if (keep_draws) v, form = "wre", call = call),
    class = "tavlo_wild")
}

# What the bootstrap needs of a 2SLS fit of fit_2sls(): the response (less
# any offset), the endogenous regressor, the exogenous regressors W, the
# excluded instruments Z, the fixed effects and weights of the fit's rows;
# the covariance's clusters (the fit's, or the bootstrap's when it has
# none) and the bootstrap's (`cluster`, or the fit's); its description with
# the covariance's clusters, for the counting of HC1; and the estimate with
# its standard error.
wre_source <- function(fit, cluster, type) {
  if (inherits(fit, "fixest")) return(wre_source_fixest(fit, cluster, type))
  if (inherits(fit, "tavlo_chunked"))
    stop("'fit': the wild bootstrap needs the rows, which a chunked fit does not keep",
         call. = FALSE)
  opts <- fit$options
  opts$type <- type
  des <- fit_design(fit$parts, fit$data, fit$rows)
  inst <- setdiff(colnames(fit$instruments), colnames(des$X))
  endo <- fit$endogenous
  cov_dims <- fit_clusters(fit$cluster %||% cluster, fit$data, fit$rows)
  list(y = des$y, x = if (length(endo) == 1) as.vector(fit$design[, endo]), W = des$X,
       Z = fit$instruments[, inst, drop = FALSE], fe = des$fe, w = fit$weights,
       endo = endo, endo_coef = endo, opts = opts, cov_dims = cov_dims,
       boot_dims = fit_clusters(cluster %||% fit$cluster, fit$data, fit$rows),
       model = with_clusters(fit$model, cov_dims),
       estimate = if (length(endo) == 1) stats::coef(fit)[[endo]],
       se = if (length(endo) == 1)
         sqrt(stats::vcov(fit, cluster = fit$cluster %||% cluster, type = type)[endo, endo]))
}

# The same pieces of an IV fit of fixest::feols(), as fixest built them (its
# estimation sample, its regressors and instruments, the ids of its fixed
# effects, its weights); the covariance is clustered as the fit was (or by
# the bootstrap's clusters where it was not), with the fit's ssc().
wre_source_fixest <- function(fit, cluster, type) {
  fixest_unsupported(fit, "fit")
  if (!(isTRUE(fit$is_iv) && identical(as.integer(fit$iv_stage), 2L)))
    stop(paste("'bootstrap' = \"WRE\" is for 2SLS fits: the feols fit is not the second",
               "stage of an IV fit"), call. = FALSE)
  own <- if (is.null(cluster)) fixest_own_clusters(fit)
         else tryCatch(fixest_own_clusters(fit), error = function(e) list(cluster = NULL))
  cov_cluster <- own$cluster %||% cluster
  boot_cluster <- cluster %||% own$cluster
  d <- described_fit(fit, cov_cluster, "'fit' must be a 2SLS fit, not \"%s\"")
  opts <- d$opts
  opts$type <- type
  n <- stats::nobs(fit)
  endo <- colnames(fixest_matrix(fit, "iv.endo"))
  endo_coef <- paste0("fit_", endo)
  model <- d$model
  V <- if (length(endo) == 1) vcov_of(model, opts)
  list(y = as.vector(stats::model.matrix(fit, type = "lhs")),
       x = if (length(endo) == 1) as.vector(fixest_matrix(fit, "iv.endo")),
       W = fixest_matrix(fit, "iv.exo"), Z = fixest_matrix(fit, "iv.inst"),
       fe = if (length(fit$fixef_id)) lapply(fit$fixef_id, as.integer),
       w = if (is.null(fit$weights)) NULL else as.double(fit$weights),
       endo = endo, endo_coef = endo_coef, opts = opts, cov_dims = model$dims,
       boot_dims = if (!is.null(boot_cluster)) fixest_clusters(fit, boot_cluster, n),
       model = model,
       estimate = if (length(endo) == 1) stats::coef(fit)[[endo_coef]],
       se = if (length(endo) == 1) sqrt(V[endo_coef, endo_coef]))
}

# Everything a draw needs, formed once: the partialled-out vectors' inner
# products, and for each basis vector u its G sums Z~_g'u_g (q x G) and, per
# covariance clustering, K(u) (one H x G matrix per instrument).
wre_setup <- function(fit, parm, cluster, type) {
  src <- wre_source(fit, cluster, type)
  endo <- src$endo
  if (length(endo) != 1)
    stop(sprintf(paste("'fit' has %d endogenous regressors; the wild restricted efficient",
                       "bootstrap tests the coefficient of one"), length(endo)), call. = FALSE)
  names_all <- names(stats::coef(fit))
  term <- if (is.character(parm) && length(parm) == 1) parm
          else if (is.numeric(parm) && length(parm) == 1 && parm >= 1 &&
                   parm <= length(names_all) && parm == round(parm)) names_all[parm]
          else stop("'parm' must name one coefficient (a name or a position)", call. = FALSE)
  if (!(term %in% c(endo, src$endo_coef)))
    stop(sprintf(paste("'parm': the wild restricted efficient bootstrap tests the",
                       "coefficient of the endogenous regressor \"%s\""), src$endo_coef),
         call. = FALSE)
  opts <- src$opts
  cov_dims <- src$cov_dims
  boot_dims <- src$boot_dims
  if (is.null(boot_dims))
    stop(paste("'cluster' is needed: the fit has no clustering, and the wild cluster",
               "bootstrap resamples whole clusters"), call. = FALSE)
  if (length(boot_dims) != 1)
    stop("'cluster' must be one clustering dimension for the bootstrap", call. = FALSE)
  s <- weighted_sample(list(X = src$W, Z = src$Z, y = src$y, e = src$x, w = src$w,
                            fe = src$fe, dims = c(list(boot = boot_dims[[1]]), cov_dims)))
  n <- nrow(s$X)
  fed <- fe_codes(s$fe, n, intercept = FALSE)
  has_W <- ncol(s$Xw) > 0
  blocks <- c(if (has_W) list(s$Xw), list(s$Zw, s$ew, s$yw))
  if (!is.null(fed)) {
    nuisance <- nuisance_fe(fed, s$sw)
    L <- nuisance_factor(nuisance)
    parted <- partial_out_blocks(blocks, nuisance, L)$out
  } else {
    nuisance <- NULL
    parted <- lapply(blocks, function(b) if (is.null(dim(b))) b else dense_of(b))
  }
  if (!has_W) parted <- c(list(matrix(0, n, 0)), parted)
  Wd <- as_columns(parted[[1]])
  # W partialled out through its orthonormal basis P (columns the fixed
  # effects absorb drop out with the rank)
  P <- NULL
  if (ncol(Wd)) {
    qw <- qr(Wd, tol = 1e-10)
    if (qw$rank) P <- qr.Q(qw)[, seq_len(qw$rank), drop = FALSE]
  }
  resid_W <- function(A) if (is.null(P)) A else A - P %*% crossprod(P, A)
  # the instruments that W, the fixed effects and the instruments before
  # them do not absorb, found on columns scaled to their length before
  Z0 <- as_columns(parted[[2]])
  Zt <- resid_W(Z0)
  qz <- qr(sweep(Zt, 2, pmax(sqrt(colSums(Z0^2)), 1e-300), `/`), tol = 1e-9)
  Zt <- Zt[, sort(qz$pivot[seq_len(qz$rank)]), drop = FALSE]
  q <- ncol(Zt)
  if (!q)
    stop("the fixed effects and the exogenous regressors absorb every excluded instrument",
         call. = FALSE)
  xt <- as.vector(resid_W(parted[[3]]))
  yt <- as.vector(resid_W(parted[[4]]))
  Q <- crossprod(Zt)
  ex <- as.vector(xt - Zt %*% solve(Q, crossprod(Zt, xt)))

  boot <- cluster_codes(s$dims$boot)
  G <- max(boot)
  if (G < 2)
    stop("'cluster' has a single cluster; the wild cluster bootstrap needs at least 2",
         call. = FALSE)
  model <- src$model
  terms <- cluster_terms(model$dims, n, opts$multi0)
  k <- coef_count(model, opts$df_fe)
  row <- type_row(type)
  tw <- term_factors(vapply(terms, `[[`, numeric(1), "G"),
                     vapply(terms, `[[`, numeric(1), "sign"), row, opts, model$n, k,
                     max(term_dims(terms), 1))
  kappa <- row$final(model$n, k)
  for (t in terms) check_dense_size(t$G * q, G, "the bootstrap's cluster sums")
  fe <- !is.null(nuisance) && nuisance_ncol(nuisance) > 0
  cov <- lapply(terms, function(t) {
    h <- if (is.null(t$codes)) seq_len(n) else t$codes
    H <- as.integer(t$G)
    list(h = h, H = H,
         ZZ = lapply(seq_len(q), function(j) cluster_scores(Zt, Zt[, j], h, H)),
         ZP = if (!is.null(P)) lapply(seq_len(q), function(j) cluster_scores(P, Zt[, j], h, H)),
         DZ = if (fe) lapply(seq_len(q), function(j) fe_by_cluster(nuisance, Zt[, j], h, H)))
  })
  basis <- c(list(yt, xt, ex), lapply(seq_len(q), function(j) Zt[, j]))
  sums <- lapply(basis, function(u) {
    Pu <- if (!is.null(P)) t(cluster_scores(P, u, boot, G))                      # r x G
    Gam <- if (fe) nuisance_solve(L, as.matrix(fe_by_cluster(nuisance, u, boot, G)))
    list(R = t(cluster_scores(Zt, u, boot, G)),                                  # q x G
         K = lapply(cov, function(cv) lapply(seq_len(q), function(j) {
           K <- as.matrix(Matrix::sparseMatrix(i = cv$h, j = boot, x = Zt[, j] * u,
                                               dims = c(cv$H, G)))
           if (fe) K <- K - as.matrix(Matrix::crossprod(cv$DZ[[j]], Gam))
           if (!is.null(P)) K <- K - cv$ZP[[j]] %*% Pu
           K
         })))
  })
  list(term = src$endo_coef, estimate = src$estimate, se = src$se, G = G,
       G_cov = vapply(cov, `[[`, integer(1), "H"), clusters = unique(s$dims$boot),
       q = q, Q = Q, zy = as.vector(crossprod(Zt, yt)), zx = as.vector(crossprod(Zt, xt)),
       yy = sum(yt^2), xy = sum(xt * yt), xx = sum(xt^2), ye = sum(yt * ex),
       xe = sum(xt * ex), sums = sums, cov = cov, tw = tw, kappa = kappa)
}

# t* of every draw (the columns of v) under beta = b.
wre_t <- function(s, b, v) {
  q <- s$q
  zu <- s$zy - b * s$zx                                          # Z~'u~
  cc <- solve(s$Q, zu)
  uMu <- s$yy - 2 * b * s$xy + b^2 * s$xx - sum(zu * cc)
  g <- (s$ye - b * s$xe) / uMu
  pi_z <- solve(s$Q, s$zx) - g * cc
  # the coefficients of u~ and v~ on the basis (y~, x~, e_x, Z~)
  cu <- c(1, -b, 0, numeric(q))
  cv <- c(0, 0, 1, g * cc)
  combine <- function(coefs, pick) {
    used <- which(coefs != 0)
    Reduce(`+`, lapply(used, function(i) coefs[i] * pick(s$sums[[i]])))
  }
  Ru <- combine(cu, function(x) x$R)
  Rv <- combine(cv, function(x) x$R)
  Ku <- lapply(seq_along(s$cov), function(t)
    lapply(seq_len(q), function(j) combine(cu, function(x) x$K[[t]][[j]])))
  Kv <- lapply(seq_along(s$cov), function(t)
    lapply(seq_len(q), function(j) combine(cv, function(x) x$K[[t]][[j]])))
  Zpi <- lapply(s$cov, function(cv) lapply(seq_len(q), function(j) as.vector(cv$ZZ[[j]] %*% pi_z)))
  Qpi <- as.vector(s$Q %*% pi_z)
  B <- ncol(v)
  H_all <- sum(vapply(s$cov, `[[`, integer(1), "H"))
  block <- max(1L, floor(4e6 / max(H_all * q, s$G)))
  out <- numeric(B)
  for (start in seq(1, B, by = block)) {
    cols <- start:min(B, start + block - 1)
    vb <- v[, cols, drop = FALSE]
    A <- Qpi + Rv %*% vb                                         # q x block
    QiA <- solve(s$Q, A)
    den <- colSums(A * QiA)
    d <- colSums(QiA * (Ru %*% vb)) / den
    var <- 0
    for (t in seq_along(s$cov)) {
      score <- 0
      for (j in seq_len(q)) {
        E <- Ku[[t]][[j]] %*% vb - sweep(Zpi[[t]][[j]] + Kv[[t]][[j]] %*% vb, 2, d, `*`)
        score <- score + sweep(E, 2, QiA[j, ], `*`)
      }
      var <- var + s$tw[t] * colSums(score^2)
    }
    out[cols] <- d / sqrt(s$kappa * var / den^2)
  }
  out
}
