vcov_2sls <- function(X, Z, residuals, cluster = NULL, type = c("HC0", "HC1"),
                      cadjust = TRUE) {
  type <- match.arg(type)
  X <- as_design(X)
  Z <- as_design(Z, "Z")
  n <- nrow(X)
  q <- ncol(X)
  if (nrow(Z) != n)
    stop(sprintf("'Z' has %d rows but X has %d rows", nrow(Z), n), call. = FALSE)
  if (ncol(Z) < q)
    stop(sprintf("'Z' has %d columns but X has %d: the model is not identified",
                 ncol(Z), q), call. = FALSE)
  e <- check_residuals(residuals, n)
  cluster <- check_cluster(cluster, n, cadjust)

  ZtZ <- as.matrix(Matrix::crossprod(Z))
  check_bread(ZtZ, "Z'Z")
  V <- make_V(Z, Z, X)                                        # q x kz: X'Z (Z'Z)^-1
  # Xhat = Z V' is never formed: Xhat'Xhat = (R V')'(R V') with R'R = Z'Z,
  # and the cluster scores are Xhat_g' e_g = V (Z_g' e_g).
  R_Vt <- chol(ZtZ) %*% t(V)                                  # kz x q
  check_bread(crossprod(R_Vt), "Xhat'Xhat")
  scores <- V %*% as.matrix(cluster_scores(Z, e, cluster))
  meat <- tcrossprod(scores)
  bread_root <- methods::as(R_Vt, "CsparseMatrix")
  out <- make_sandwich(bread_root, meat) *
    adjustment(type, cadjust, nlevels(cluster), n, q)
  name_result(out, colnames(X))
}
