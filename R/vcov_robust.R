vcov_robust <- function(X, residuals, cluster = NULL, type = c("HC1", "HC0"),
                         cadjust = TRUE) {
  type <- match.arg(type)
  X <- as_design(X)
  n <- nrow(X)
  k <- ncol(X)
  e <- check_residuals(residuals, n)
  cluster <- check_cluster(cluster, n, cadjust)

  # sum_g s_g s_g' with s_g = X_g' e_g: the k x G scores in sparse arithmetic
  meat <- cluster_meat(X, e, cluster)
  check_bread(Matrix::crossprod(X), "X'X")
  V <- make_sandwich(X, meat) * adjustment(type, cadjust, nlevels(cluster), n, k)
  name_result(V, colnames(X))
}
