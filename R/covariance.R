# One internal description of a fitted model, and the covariance built from
# it. Every covariance function of the package translates its input into
# this description and calls vcov_of():
#
#   kind    "sparse": `design` is the square-root weighted n x k design (a
#           dgCMatrix), and the native code forms bread, scores and sandwich
#           in one pass; "general": the scores are those of `design` (sparse
#           or dense), mapped by `map` when given, and `bread` is given
#   e       the square-root weighted (working) residuals, one per row of
#           `design`
#   w       the prior weights (NULL without); `design` and `e` carry them,
#           HC2 and HC3 included (their leverages are those of the weighted
#           design, see vcov_of())
#   n, k    the observations and coefficients that HC1's (n - 1)/(n - k)
#           counts (all columns of the full design)
#   fe      the fixed effects given as factors (level codes, their numbers of
#           levels, the least count), for df_fe = "nonnested"
#   names   the coefficient names of the result
#   least_squares, nuisance  for a "general" least-squares model, the
#           nuisance columns partialled out of `design` (HC2 and HC3 need
#           their part of the hat matrix)
#   dims    the cluster dimensions, one entry per row of `design`
#
# Rows with zero weight carry no information: they are dropped, as lm()
# leaves them out of its residual degrees of freedom.
ls_model <- function(X, e, w = NULL, parm = NULL, fe = NULL, dims = NULL) {
  kept <- drop_zero_weights(list(X = X, e = e, w = w, fe = fe, dims = dims))
  X <- kept$X
  n <- nrow(X)
  sw <- if (is.null(kept$w)) NULL else sqrt(kept$w)
  Xw <- scale_rows(X, sw)
  ew <- if (is.null(sw)) kept$e else sw * kept$e
  names <- colnames(X)
  has_intercept <- intercept_column(X) > 0
  fed <- fe_dummies(kept$fe, n, has_intercept)
  model <- list(e = ew, w = kept$w, n = n, dims = kept$dims)
  if (is.null(fed) && is.null(parm)) {
    check_dense_size(ncol(X), ncol(X), "the covariance of all coefficients")
    return(c(model, list(kind = "sparse", design = Xw, k = ncol(X), names = names)))
  }
  idx <- select_parm(parm, names, ncol(X))
  nuisance <- nuisance_of(Xw[, -idx, drop = FALSE], fed, sw)
  chosen <- if (length(idx) == ncol(X)) Xw else Xw[, idx, drop = FALSE]
  Xdd <- partial_out(chosen, nuisance)
  G <- crossprod(Xdd)
  absorbed_check(G, column_ss(chosen), names[idx], drop = FALSE, "column of X")
  c(model, fe_counts(ncol(X), has_intercept, fed),
    list(kind = "general", design = Xdd, names = names[idx],
         bread = bread_inverse(G, schur_label, names[idx]),
         least_squares = TRUE, nuisance = nuisance))
}

schur_label <- "the Schur complement X_c'X_c - X_c'D (D'D)^-1 D'X_c"

# HC1's coefficient count for a design of `p` columns and the fixed effects
# `fed`, and what coef_count() needs to leave out nested fixed effects.
fe_counts <- function(p, has_intercept, fed) {
  if (is.null(fed)) return(list(k = p))
  list(k = p + fe_ncol(fed),
       fe = list(codes = fed$codes, sizes = fed$sizes, floor = p - has_intercept + 1,
                 columns = fe_ncol(fed)))
}

# The coefficients that HC1 counts: all columns of the full design ("full",
# its rank, as sandwich counts on the lm fit with dummies), or without the
# fixed effects nested in a cluster dimension, each of which then counts
# once ("nonnested", fixest's K.fixef = "nonnested"), or without any fixed
# effect ("none", fixest's K.fixef = "none", as plm and Stata's xtreg, fe
# count: the regressors alone).
coef_count <- function(model, df_fe) {
  if (df_fe == "full" || is.null(model$fe)) return(model$k)
  if (df_fe == "none") return(model$k - model$fe$columns)
  nested <- nested_fe(model$fe$codes, model$dims)
  max(model$k - sum(model$fe$sizes[nested] - 1), model$fe$floor)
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

# The covariance of a model: the sum over the (intersections of) cluster
# dimensions, each with its sign and its factor G/(G - 1), times
# (n - 1)/(n - k) for HC1, exactly as sandwich::vcovCL() combines them.
# HC2 and HC3 adjust the residuals of each cluster by (I - H_gg)^-1/2 and
# (I - H_gg)^-1 and scale by (G - 1)/G; with nuisance columns, H is the hat
# matrix of the full design (leverage_fe.R). With weights, H_gg, the
# residuals and the scores are all those of the square-root weighted model,
# on which clustered HC3 is the leave-one-cluster-out jackknife
# (clubSandwich's CR3; sandwich adjusts w e through the unweighted rows,
# which differs when the weights vary within a cluster).
vcov_of <- function(model, type, cadjust, multi0 = FALSE, fix = FALSE, df_fe = "full",
                    G_df = "conventional") {
  n <- model$n
  k <- coef_count(model, df_fe)
  terms <- cluster_terms(model$dims, length(model$e), multi0)
  weights <- term_weights(vapply(terms, `[[`, numeric(1), "G"),
                          vapply(terms, `[[`, numeric(1), "sign"), type, cadjust, multi0, n, k,
                          G_df, max(length(model$dims), 1))
  codes <- lapply(terms, `[[`, "codes")
  V <- if (model$kind == "sparse") sparse_vcov(model, codes, weights, type)
       else general_vcov(model, codes, weights, type)
  finish_vcov(V, type, n, k, fix, model$names)
}

# The factor of each clustering's term: its sign, G/(G - 1) when cadjust,
# and (G - 1)/G for HC2 and HC3. With multi0 the last term takes no
# G/(G - 1) and, for HC1, undoes the final (n - 1)/(n - k); sandwich does so
# with one dimension as well. With G_df = "min" (fixest's G.df = "min"),
# every term's G/(G - 1) takes the smallest G of the `D` single dimensions
# (the first D terms); HC2's and HC3's (G - 1)/G keep each term's own G.
term_weights <- function(G, sign, type, cadjust, multi0, n, k, G_df = "conventional",
                         D = length(G)) {
  if (type == "HC1" && n <= k)
    stop(sprintf(paste("HC1 needs more rows than coefficients: the model has %d rows and",
                       "%d coefficients, so (n - 1)/(n - k) is undefined; use type = \"HC0\""),
                 n, k), call. = FALSE)
  last <- length(G)
  G_adj <- if (G_df == "min") rep(min(G[seq_len(D)]), last) else G
  vapply(seq_along(G), function(t) {
    adj <- if (multi0 && t == last) {
      if (type == "HC1") (n - k) / (n - 1) else 1
    } else if (cadjust) {
      if (G_adj[t] < 2)
        stop(paste("'cluster' has a single cluster, so the adjustment G/(G - 1) is",
                   "undefined; use cadjust = FALSE"), call. = FALSE)
      G_adj[t] / (G_adj[t] - 1)
    } else 1
    if (type %in% c("HC2", "HC3")) adj <- adj * (G[t] - 1) / G[t]
    sign[t] * adj
  }, numeric(1))
}

# HC1's (n - 1)/(n - k), sandwich's fix, and the names.
finish_vcov <- function(V, type, n, k, fix, names) {
  if (type == "HC1") V <- V * (n - 1) / (n - k)
  if (fix) V <- clip_negative(V)
  if (!is.null(names)) dimnames(V) <- list(names, names)
  V
}

# The full sparse design: bread, leverages, scores and sandwich in one pass
# of the native code over one copy of X.
sparse_vcov <- function(model, codes, weights, type) {
  power <- c(HC0 = 0, HC1 = 0, HC2 = 0.5, HC3 = 1)[[type]]
  res <- .Call(`_tavlo_vcov_ls`, model$design, model$e, codes, weights, power, rcond_tol)
  if (is.null(res$value))
    singular_error(res, "X'X", model$names, Matrix::colSums(model$design^2))
  res$value
}

# B (map M map') B with the given bread B and M = sum_t w_t sum_g s_g s_g'
# for the scores s_g = design_g' e_g.
general_vcov <- function(model, codes, weights, type) {
  if (type %in% c("HC2", "HC3")) {
    if (!isTRUE(model$least_squares))
      stop(sprintf(paste("type = \"%s\" needs the leverages of a least-squares design;",
                         "it is not available for 2SLS and two-step estimates: use",
                         "\"HC0\" or \"HC1\""), type), call. = FALSE)
    return(leverage_vcov(model, codes, weights, type))
  }
  M <- meat_of(model$design, model$e, codes, weights)
  if (!is.null(model$map)) M <- model$map %*% M %*% t(model$map)
  V <- model$bread %*% M %*% model$bread
  (V + t(V)) / 2
}

# sum_t weights[t] sum_g s_g s_g' for the scores s_g = X_g' e_g of the
# clusterings `codes` (NULL: every row its own cluster).
meat_of <- function(X, e, codes, weights) {
  if (methods::is(X, "sparseMatrix")) return(.Call(`_tavlo_meat`, X, e, codes, weights))
  M <- matrix(0, ncol(X), ncol(X))
  for (t in seq_along(codes)) {
    s <- if (is.null(codes[[t]])) X * e else cluster_sums(X, e, codes[[t]])
    M <- M + weights[t] * dense_crossprod(s)
  }
  M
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
