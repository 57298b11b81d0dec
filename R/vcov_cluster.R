vcov_cluster <- function(X, residuals, cluster = NULL, type = c("HC1", "HC0"),
                         cadjust = TRUE) {
  type <- match.arg(type)
  X <- as_design(X)
  n <- nrow(X)
  k <- ncol(X)
  e <- check_residuals(residuals, n)
  cluster <- check_cluster(cluster, n, cadjust)
  check_bread(Matrix::crossprod(X), "X'X")

  scores <- Matrix::crossprod(X, score_weights(e, cluster))   # k x G: X_g' e_g
  meat <- as.matrix(Matrix::tcrossprod(scores))
  V <- make_sandwich(X, meat) * adjustment(type, cadjust, nlevels(cluster), n, k)
  name_result(V, colnames(X))
}
