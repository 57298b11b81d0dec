# The covariance of every model description (model.R): the sum over the
# (intersections of) cluster dimensions of the scores' cross-products, each
# with its sign and factor, between two breads.

# The description of least squares with the sparse design X, residuals e
# and prior weights w, for the coefficients `parm` (the other columns and
# the fixed effects `fe` partialled out). Rows with zero weight carry no
# information: they are dropped, as lm() leaves them out of its residual
# degrees of freedom.
ls_model <- function(X, e, w = NULL, parm = NULL, fe = NULL, dims = NULL,
                     estimator = "ols") {
  s <- weighted_sample(list(X = X, e = e, w = w, fe = fe, dims = dims))
  X <- s$X
  n <- nrow(X)
  names <- colnames(X)
  has_intercept <- intercept_column(X) > 0
  fed <- fe_codes(s$fe, n, has_intercept, w = s$w)
  if (is.null(fed) && is.null(parm)) {
    check_dense_size(ncol(X), ncol(X), "the covariance of all coefficients")
    return(new_model("native_bread", estimator, n, ncol(X), names, e = s$ew, design = s$Xw,
                     w = s$w, keep = s$keep, dims = s$dims))
  }
  idx <- select_parm(parm, names, ncol(X))
  nuisance <- nuisance_of(s$Xw[, -idx, drop = FALSE], fed, s$sw)
  chosen <- if (length(idx) == ncol(X)) s$Xw else s$Xw[, idx, drop = FALSE]
  Xdd <- partial_out(chosen, nuisance)
  G <- crossprod(Xdd)
  absorbed_check(G, column_ss(chosen), names[idx], drop = FALSE, "column of X")
  counts <- fe_counts(ncol(X), has_intercept, fed)
  new_model("given_bread", estimator, n, counts$k, names[idx], e = s$ew, design = Xdd,
            bread = bread_inverse(G, schur_label, names[idx]), w = s$w, keep = s$keep,
            fe = counts$fe, nuisance = nuisance, dims = s$dims)
}

schur_label <- "the Schur complement X_c'X_c - X_c'D (D'D)^-1 D'X_c"

# HC1's coefficient count for a design of `p` columns and the fixed effects
# `fed`, and what coef_count() needs to leave out nested fixed effects.
fe_counts <- function(p, has_intercept, fed) {
  if (is.null(fed)) return(list(k = p))
  list(k = p + fe_ncol(fed),
       fe = list(codes = fed$codes, sizes = fe_counted_sizes(fed), floor = p - has_intercept + 1,
                 columns = fe_ncol(fed), rule = fed$rule))
}

# The coefficients that HC1 counts (`k` in (n - 1)/(n - k)), with fixed
# effects absorbed:
#   "full"       all columns of the full design (its rank, as sandwich
#                counts on the lm fit with dummies);
#   "nonnested"  fixest's K.fixef = "nonnested" (its default): the
#                regressors, one for the constant that the fixed effects
#                absorb, and size - 1 for every factor that is not nested
#                in a cluster dimension (a factor nested in one counts
#                nothing). Like fixest, the levels are counted, not the rank
#                of the dummies: in several unconnected groups the rank is
#                smaller, and K.exact = TRUE would not change this count;
#   "none"       the regressors alone (fixest's K.fixef = "none", as plm and
#                Stata's xtreg, fe count).
# A model whose fixed effects have no level codes (the stacked rows of a
# two-step fit, a chunked fit) carries which factors are nested instead.
coef_count <- function(model, df_fe) count_parts(model, df_fe)$k

# The count and its parts: the design's columns, what the fixed effects
# add, and the names of the factors nested in a cluster dimension.
count_parts <- function(model, df_fe) {
  fe <- model$fe
  if (is.null(fe)) return(list(k = model$k, columns = model$k, fe = 0, nested = character(0)))
  columns <- model$k - fe$columns
  # which factors are nested matters to "nonnested" alone
  nested <- if (df_fe != "nonnested") logical(length(fe$sizes))
            else fe$nested %||% nested_fe(fe$codes, model$dims)
  nm <- names(fe$codes) %||% names(fe$sizes) %||% names(nested)
  k <- switch(df_fe, full = model$k, none = columns,
              nonnested = fe$floor + sum(fe$sizes[!nested] - 1))
  list(k = k, columns = columns, fe = k - columns,
       nested = nm[unname(nested) & df_fe == "nonnested"])
}

# The default of G_df: fixest's G.df = "min" with absorbed fixed effects,
# sandwich's conventional G of each clustering otherwise.
default_G_df <- function(G_df, has_fe) {
  if (is.null(G_df)) return(if (has_fe) "min" else "conventional")
  G_df
}

# One line that says how a fit's covariance counts k and G (the fit's own
# clustering and options unless given).
counting_label <- function(fit, cluster = fit$cluster, df_fe = fit$options$df_fe,
                           G_df = fit$options$G_df) {
  parts <- fit$counting %||% {
    model <- with_clusters(fit$model, fit_clusters(cluster, fit$data, fit$rows))
    count_parts(model, df_fe)
  }
  n_dims <- parts$dims %||% length(fit_clusters(cluster, fit$data, fit$rows))
  none_nested <- if (n_dims > 0) "; none nested in the clusters" else ""
  fe_part <- if (!length(fit$fe_names)) ""
             else sprintf(" + %d for the fixed effects (%s)", parts$fe, switch(df_fe,
    full = "all their levels: df_fe = \"full\"",
    none = "none: df_fe = \"none\"",
    nonnested = if (length(parts$nested))
      sprintf("%s nested in the clusters and not counted: df_fe = \"nonnested\"",
              paste(parts$nested, collapse = ", "))
    else sprintf("levels less one per factor, plus one%s: df_fe = \"nonnested\"", none_nested)))
  g_part <- if (n_dims > 1)
    if (G_df == "min") "; G/(G - 1) with the smallest G (G_df = \"min\")"
    else "; G/(G - 1) with each clustering's own G (G_df = \"conventional\")"
  else ""
  row <- type_row(fit$options$type)
  if (row$final(100, 2) == row$final(100, 3))              # the type does not count k
    return(sprintf("Counting: %s uses no k%s", fit$options$type, g_part))
  sprintf("Counting: k = %d counts %d coefficient%s%s%s", parts$k, parts$columns,
          if (parts$columns == 1) "" else "s", fe_part, g_part)
}

# The rows of weight 0 left out of every per-row component of `parts`
# (matrices, vectors, and lists of vectors such as fixed effects and
# cluster dimensions); `parts$keep` says which rows stay.
drop_zero_weights <- function(parts) {
  w <- parts$w
  parts$keep <- if (is.null(w)) NULL else w > 0
  if (is.null(w) || all(parts$keep)) return(parts)
  if (!any(parts$keep))
    stop("'weights' are 0 in every row, so no row carries information", call. = FALSE)
  keep <- parts$keep
  for (name in setdiff(names(parts), "keep")) {
    v <- parts[[name]]
    if (is.null(v)) next
    parts[[name]] <- if (!is.null(dim(v))) v[keep, , drop = FALSE]
                     else if (is.list(v) && !is.data.frame(v)) lapply(v, function(x) x[keep])
                     else if (is.data.frame(v)) lapply(as.list(v), function(x) x[keep])
                     else if (is.atomic(v) || is.factor(v)) v[keep]
                     else v
  }
  parts
}

# X with every column scaled to unit length (empty columns left as they
# are); the scale is kept in the attribute "scale".
unit_columns <- function(X) {
  norms <- sqrt(Matrix::colSums(X^2))
  s <- ifelse(norms > 0, 1 / norms, 1)
  X <- scale_columns(X, s)
  attr(X, "scale") <- s
  X
}

# diag(s) X, without forming diag(s).
scale_rows <- function(X, s) {
  if (is.null(s)) return(X)
  if (is.matrix(X)) return(X * s)
  X@x <- X@x * s[X@i + 1L]
  X
}

# The nuisance columns: the columns `N` of the design that are not chosen
# and the dummies of the fixed effects `fed`; fixed effects alone keep their
# level codes, so that no dummy matrix is formed.
nuisance_of <- function(N, fed, sw) {
  if (!is.null(fed) && ncol(N) == 0) return(nuisance_fe(fed, sw))
  if (!is.null(fed)) N <- cbind(N, fe_matrix(fed, sw))
  N
}

# The covariance of a model for the options `opts` (vcov_options()): the
# sum over the (intersections of) cluster dimensions, each with its sign and
# its factor G/(G - 1), times the type's final factor ((n - 1)/(n - k) for
# HC1), exactly as sandwich::vcovCL() combines them. HC2 and HC3 adjust the
# residuals of each cluster by (I - H_gg)^-1/2 and (I - H_gg)^-1 and scale
# by (G - 1)/G; with nuisance columns, H is the hat matrix of the full
# design (leverage_fe.R). With weights, H_gg, the residuals and the scores
# are all those of the square-root weighted model, on which clustered HC3 is
# the leave-one-cluster-out jackknife (clubSandwich's CR3; sandwich adjusts
# w e through the unweighted rows, which differs when the weights vary
# within a cluster).
#
# The result carries the number of clusters of each dimension ("G", NA
# without clusters) and the degrees of freedom of its t tests ("df": the
# smallest G - 1, or n - k without clusters).
vcov_of <- function(model, opts, row = type_row(opts$type)) {
  check_type_for_model(opts$type, model, row)
  n <- model$n
  k <- coef_count(model, opts$df_fe)
  terms <- model_terms(model, opts$multi0)
  D <- term_dims(terms)
  G <- vapply(terms, `[[`, numeric(1), "G")
  factors <- term_factors(G, vapply(terms, `[[`, numeric(1), "sign"), row, opts, n, k,
                          max(D, 1))
  V <- switch(model$kind,
              native_bread = native_vcov(model, terms, factors, row, k),
              given_bread = given_vcov(model, terms, factors, row, k),
              given_scores = scores_vcov(model, terms, factors))
  V <- finish_vcov(V, row, n, k, opts$fix, model$names)
  G_dims <- if (D == 0) NA_real_ else G[seq_len(D)]
  if (!opts$fix && D > 1) warn_not_psd(V)
  structure(V, G = G_dims, df = if (D == 0) n - model$k else min(G_dims) - 1)
}

# Multiway clustering sums covariances with signs, which can give a matrix
# that is not positive semi-definite; say so, and how to repair it. The
# eigenvalues are computed only for a moderate number of coefficients (a
# negative variance is always found).
warn_not_psd <- function(V) {
  q <- nrow(V)
  if (!q) return(invisible())
  d <- diag(V)
  bad <- any(d < 0)
  if (!bad && q <= 500) {
    ev <- eigen(V, symmetric = TRUE, only.values = TRUE)$values
    bad <- min(ev) < -sqrt(.Machine$double.eps) * max(abs(ev))
  }
  if (bad)
    warning(sprintf(paste("the multiway covariance is not positive semi-definite%s: use",
                          "fix = TRUE to set its negative eigenvalues to zero (see",
                          "?vcov_robust)"),
                    if (any(d < 0)) sprintf(" (%d negative variances)", sum(d < 0)) else ""),
            call. = FALSE)
  invisible()
}

# The covariance matrix alone, as the user sees it.
plain_vcov <- function(V) {
  attr(V, "G") <- NULL
  attr(V, "df") <- NULL
  V
}

# The factor of each clustering's term: its sign, G/(G - 1) when cadjust,
# and the type's scale ((G - 1)/G for HC2 and HC3). With multi0 the last
# term takes no G/(G - 1) and undoes the type's final factor; sandwich does
# so with one dimension as well. With G_df = "min" (fixest's G.df = "min"),
# every term's G/(G - 1) takes the smallest G of the `D` single dimensions
# (the first D terms); the type's scale keeps each term's own G.
term_factors <- function(G, sign, row, opts, n, k, D = length(G)) {
  final <- row$final(n, k)
  last <- length(G)
  G_adj <- if (opts$G_df == "min") rep(min(G[seq_len(D)]), last) else G
  vapply(seq_along(G), function(t) {
    adj <- if (opts$multi0 && t == last) {
      1 / final
    } else if (opts$cadjust) {
      if (G_adj[t] < 2)
        stop(paste("'cluster' has a single cluster, so the adjustment G/(G - 1) is",
                   "undefined; use cadjust = FALSE"), call. = FALSE)
      G_adj[t] / (G_adj[t] - 1)
    } else 1
    sign[t] * adj * row$scale(G[t])
  }, numeric(1))
}

# The type's final factor, sandwich's fix, and the names.
finish_vcov <- function(V, row, n, k, fix, names) {
  final <- row$final(n, k)
  if (final != 1) V <- V * final
  if (fix) V <- clip_negative(V)
  if (!is.null(names)) dimnames(V) <- list(names, names)
  V
}

# The power of the leverage adjustment of the clustering `codes`, from the
# type's leverage rule: one value, or one per cluster (per row where every
# row is its own cluster). The leverages are formed only if the rule uses
# them; a rule that gives one power per row needs each row its own cluster.
leverage_power <- function(row, model, codes, k) {
  if (is.null(row$leverage)) return(0)
  delayedAssign("h", row_leverages(model))
  power <- row$leverage(h, model$n, k)
  G <- if (is.null(codes)) length(model$e) else max(codes)
  if (length(power) != 1 && length(power) != G)
    stop(sprintf(paste("the leverage rule gives %d powers, but the clustering has %d",
                       "clusters: a rule of the rows' leverages needs each row its own",
                       "cluster"), length(power), G), call. = FALSE)
  as.double(power)
}

# The leverages h_i of the rows of a least-squares model (the diagonal of
# its hat matrix), with the nuisance columns' part H_D; for leverage rules
# that depend on them.
row_leverages <- function(model) {
  pieces <- ls_pieces(model)
  if (is.null(pieces))
    stop("the leverages of the rows need a least-squares model", call. = FALSE)
  X <- pieces$design
  h <- rowSums((X %*% pieces$bread) * X)
  Z <- leverage_rows(pieces$nuisance, NULL)
  if (!is.null(Z)) h <- h + if (is.matrix(Z)) rowSums(Z^2) else Matrix::rowSums(Z^2)
  h
}

# The full sparse design: bread, leverages, scores and sandwich in one pass
# of the native code over one copy of X.
native_vcov <- function(model, terms, factors, row, k) {
  codes <- lapply(terms, `[[`, "codes")
  # one pass adjusts every clustering with the same power, so a power per
  # cluster needs a single clustering
  powers <- lapply(codes, function(cd) leverage_power(row, model, cd, k))
  if (length(powers) > 1 && any(lengths(powers) > 1))
    stop("a leverage rule with a power per cluster needs a single clustering", call. = FALSE)
  power <- powers[[1]]
  res <- .Call(`_tavlo_vcov_ls`, model$design, model$e, codes, factors, power, rcond_tol)
  if (is.null(res$value))
    singular_error(res, "X'X", model$names, Matrix::colSums(model$design^2))
  res$value
}

# B (map M map') B with the given bread B and M = sum_t w_t sum_g s_g s_g'
# for the scores s_g = design_g' e*_g, e* the residuals adjusted by the
# type's leverage rule.
given_vcov <- function(model, terms, factors, row, k) {
  adjusted <- if (!is.null(row$leverage)) {
    pieces <- ls_pieces(model)
    function(t) leverage_pass(pieces, model$e, t$codes,
                              leverage_power(row, model, t$codes, k))$adjusted
  } else function(t) model$e
  M <- meat_of(lapply(terms, function(t) cluster_scores(model$design, adjusted(t), t$codes,
                                                         t$G)), factors)
  sandwich_of(model, M)
}

# The chunked model's covariance from its given scores.
scores_vcov <- function(model, terms, factors) {
  M <- meat_of(lapply(terms, function(t) if (is.null(t$cross)) t$scores else NULL), factors,
               lapply(terms, `[[`, "cross"))
  sandwich_of(model, M)
}

# sum_t factors[t] S_t'S_t for the scores S_t of each clustering (or their
# cross-products `cross`, where given).
meat_of <- function(scores, factors, cross = NULL) {
  M <- 0
  for (t in seq_along(factors)) {
    St <- if (!is.null(cross) && !is.null(cross[[t]])) cross[[t]] else crossprod(scores[[t]])
    M <- M + factors[t] * St
  }
  M
}

sandwich_of <- function(model, M) {
  if (!is.null(model$map)) M <- model$map %*% M %*% t(model$map)
  V <- model$bread %*% M %*% model$bread
  (V + t(V)) / 2
}

# sandwich's `fix`: the negative eigenvalues that multiway clustering can
# give are set to zero.
clip_negative <- function(V) {
  if (!nrow(V)) return(V)
  eig <- eigen(V, symmetric = TRUE)
  if (all(eig$values >= 0)) return(V)
  V[] <- crossprod(sqrt(pmax(eig$values, 0)) * t(eig$vectors))
  V
}

# X diag(s) for a sparse X.
scale_columns <- function(X, s) {
  X@x <- X@x * rep(s, diff(X@p))
  X
}
