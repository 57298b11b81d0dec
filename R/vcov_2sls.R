# vcov_2sls(): the (cluster-)robust covariance of two-stage least squares
# from sparse designs, without ever forming the fitted regressors
# Xhat = Z (Z'Z)^-1 Z'X.
#
# With V = X'Z (Z'Z)^-1 (make_V), Xhat'Xhat = V (Z'Z) V' and the cluster
# scores are Xhat_g' e_g = V (Z_g' e_g): the meat is formed in the space of
# the instruments and mapped by V.

vcov_2sls <- function(X, Z, residuals, cluster = NULL, type = c("HC1", "HC0"),
                      cadjust = TRUE, weights = NULL, parm = NULL, fe = NULL,
                      df_fe = c("full", "nonnested", "none"), multi0 = FALSE, fix = FALSE,
                      data = NULL, G_df = c("conventional", "min")) {
  X <- as_design(X)
  Z <- as_design(Z, "Z")
  n <- nrow(X)
  if (nrow(Z) != n)
    stop(sprintf("'Z' has %d rows but X has %d rows", nrow(Z), n), call. = FALSE)
  e <- check_residuals(residuals, n)
  w <- check_weights(weights, n)
  opts <- vcov_options(type, cadjust, df_fe, multi0, fix, G_df)
  dims <- cluster_dimensions(cluster, n, data = data)
  plain_vcov(vcov_of(iv_model(X, Z, e, w, parm, fe, dims), opts))
}

# The description of 2SLS with the designs X and Z, residuals e and prior
# weights w, for the coefficients `parm` (the other columns, which must be
# instruments too, and the fixed effects `fe` partialled out).
iv_model <- function(X, Z, e, w, parm, fe, dims) {
  s <- weighted_sample(list(X = X, Z = Z, e = e, w = w, fe = fe, dims = dims))
  X <- s$X
  Z <- s$Z
  n <- nrow(X)
  has_intercept <- intercept_column(X) > 0
  fed <- fe_codes(s$fe, n, has_intercept, w = s$w)
  model <- function(parts, counts)
    new_model("given_bread", "2sls", n, counts$k, parts$names, e = s$ew,
              design = parts$design, bread = parts$bread, map = parts$map, w = s$w,
              keep = s$keep, fe = counts$fe, dims = s$dims)
  if (is.null(fed) && is.null(parm)) {
    if (ncol(Z) < ncol(X))
      stop(sprintf("'Z' has %d columns but X has %d: the model is not identified",
                   ncol(Z), ncol(X)), call. = FALSE)
    return(model(iv_parts(iv_pieces(s$Xw, s$Zw), colnames(X)), list(k = ncol(X))))
  }
  # the nuisance columns of X are exogenous: they must be instruments too
  idx <- select_parm(parm, colnames(X), ncol(X))
  nuisance_names <- colnames(X)[-idx]
  in_z <- match(nuisance_names, colnames(Z))
  if (anyNA(in_z))
    stop(sprintf(paste("the nuisance column \"%s\" of X (not in 'parm') is not a column of",
                       "Z: the columns partialled out must be exogenous, that is",
                       "instruments as well"), nuisance_names[is.na(in_z)][1]), call. = FALSE)
  zc <- setdiff(seq_len(ncol(Z)), in_z)
  if (length(zc) < length(idx))
    stop(sprintf(paste("Z has %d columns besides the nuisance columns but 'parm' asks for %d",
                       "coefficients: the model is not identified"), length(zc), length(idx)),
         call. = FALSE)
  nuisance <- nuisance_of(s$Xw[, -idx, drop = FALSE], fed, s$sw)
  pieces <- iv_pieces(s$Xw[, idx, drop = FALSE], s$Zw[, zc, drop = FALSE], nuisance)
  model(iv_parts(pieces, colnames(X)[idx]), fe_counts(ncol(X), has_intercept, fed))
}

# What 2SLS needs from the chosen regressors Xc and instruments Zc (square-
# root weighted), with the columns `nuisance` partialled out of both (and of
# `extra`, such as the response): the design of the scores, the instruments
# scaled to unit length (which leaves Xhat unchanged and lets make_V() see
# Z'Z as well conditioned as its columns allow), their cross-product, the
# map V = X'Z (Z'Z)^-1 and the partialled-out Xc and extra columns.
#
# A column of Xc or Zc that the nuisance columns and the columns before it
# absorb is an error that names it; with `drop`, it is left out instead,
# and `kept_x` and `kept_z` say which columns stay.
iv_pieces <- function(Xc, Zc, nuisance = NULL, extra = NULL, L = NULL, drop = FALSE) {
  q <- ncol(Xc)
  kz <- ncol(Zc)
  if (is.null(nuisance) || nuisance_ncol(nuisance) == 0) {
    check_dense_size(ncol(Zc), ncol(Zc), "the instruments' cross-product Z'Z")
    # without nuisance columns, dependent columns fail the checks of the
    # breads below, which name them; only a fit drops them
    kept_x <- if (drop) independent_columns(crossprod_dense(Xc), column_ss(Xc))
              else rep(TRUE, q)
    kept_z <- if (drop) independent_columns(crossprod_dense(Zc), column_ss(Zc))
              else rep(TRUE, kz)
    if (!all(kept_x)) Xc <- Xc[, kept_x, drop = FALSE]
    if (!all(kept_z)) Zc <- Zc[, kept_z, drop = FALSE]
    Zs <- unit_columns(Zc)
    ZtZ <- .Call(`_tavlo_crossprod`, Zs)
    bread_inverse(ZtZ, "Z'Z", colnames(Zc))                  # the check alone
    return(list(design = Zs, ZtZ = ZtZ, map = make_V(Zs, Zs, Xc), X = Xc, extra = extra,
                kept_x = kept_x, kept_z = kept_z))
  }
  both <- partial_out_blocks(list(Xc, Zc, extra), nuisance, L)
  ss <- both$ss
  Xdd <- both$out[[1]]
  Zdd <- both$out[[2]]
  ix <- seq_len(q)
  iz <- q + seq_len(kz)
  kept_x <- absorbed_check(dense_crossprod(Xdd), ss[ix], colnames(Xc), drop, "regressor")
  Gz <- dense_crossprod(Zdd)
  kept_z <- absorbed_check(Gz, ss[iz], colnames(Zc), drop, "instrument")
  # the instruments scaled to unit length, and their cross-product from the
  # one the check formed
  s <- 1 / sqrt(diag(Gz)[kept_z])
  if (!all(kept_z)) Zdd <- Zdd[, kept_z, drop = FALSE]
  for (j in seq_along(s)) Zdd[, j] <- Zdd[, j] * s[j]
  ZtZ <- Gz[kept_z, kept_z, drop = FALSE] * outer(s, s)
  Zinv <- bread_inverse(ZtZ, "Z'Z with the nuisance columns partialled out",
                        colnames(Zc)[kept_z])
  if (!all(kept_x)) Xdd <- Xdd[, kept_x, drop = FALSE]
  list(design = Zdd, ZtZ = ZtZ, map = dense_crossprod(Xdd, Zdd) %*% Zinv, X = Xdd,
       extra = if (!is.null(extra)) both$out[[3]], kept_x = kept_x, kept_z = kept_z)
}

# The design, map, bread and names of the 2SLS covariance from iv_pieces().
iv_parts <- function(pieces, names) {
  bread <- bread_inverse(pieces$map %*% pieces$ZtZ %*% t(pieces$map), "Xhat'Xhat", names)
  list(design = pieces$design, map = pieces$map, bread = bread, names = names)
}
