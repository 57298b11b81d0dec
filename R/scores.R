# Pieces shared by the covariance functions: cluster scores, their meat,
# the finite-sample factor and the names of the result.

# The cluster scores X_g' e_g, one column per cluster (k x G, sparse): X'W with
# W[i, g] = e_i when row i is in cluster g.
cluster_scores <- function(X, e, cluster) {
  W <- Matrix::sparseMatrix(i = seq_along(e), j = as.integer(cluster), x = e,
                            dims = c(length(e), nlevels(cluster)))
  Matrix::crossprod(X, W)
}

# sum_g s_g s_g' for the cluster scores s_g = X_g' e_g, as a dense matrix.
cluster_meat <- function(X, e, cluster) {
  as.matrix(Matrix::tcrossprod(cluster_scores(X, e, cluster)))
}

# The finite-sample factor of sandwich::vcovCL.
adjustment <- function(type, cadjust, G, n, k) {
  adj <- if (cadjust) G / (G - 1) else 1
  if (type == "HC1") adj <- adj * (n - 1) / (n - k)
  adj
}

# The coefficient names of X on both margins.
name_result <- function(V, names) {
  if (!is.null(names)) dimnames(V) <- list(names, names)
  V
}
