vcov_twostep <- function(X, residuals, Z, first_residuals, correction_map,
                         cluster = NULL, first_cluster = NULL,
                         type = c("HC0", "HC1"), cadjust = TRUE) {
  type <- match.arg(type)
  X <- as_design(X)
  Z <- as_design(Z, "Z")
  n <- nrow(X)
  k <- ncol(X)
  m <- nrow(Z)
  e <- check_residuals(residuals, n)
  u <- check_residuals(first_residuals, m, "first_residuals", "Z")
  C <- check_correction_map(correction_map, k, ncol(Z))

  # Clusters of both stages on one set of levels. Without clusters each row
  # is its own cluster, which needs the same rows in both stages.
  if (is.null(cluster) && is.null(first_cluster)) {
    if (m != n)
      stop(sprintf(paste("'Z' has %d rows but X has %d: give 'cluster' and",
                         "'first_cluster' to say which rows belong together"), m, n),
           call. = FALSE)
    cluster <- seq_len(n)
  }
  if (is.null(cluster))
    stop("'cluster' is needed when 'first_cluster' is given", call. = FALSE)
  if (is.null(first_cluster)) {
    if (m != n)
      stop(sprintf("'first_cluster' is needed: 'Z' has %d rows but X has %d", m, n),
           call. = FALSE)
    first_cluster <- cluster
  }
  cl2 <- check_cluster(cluster, n, FALSE)
  cl1 <- check_cluster(first_cluster, m, FALSE, "first_cluster", "Z")
  levels_all <- union(levels(cl2), levels(cl1))
  cl2 <- factor(as.character(cl2), levels = levels_all)
  cl1 <- factor(as.character(cl1), levels = levels_all)
  G <- length(levels_all)
  if (cadjust && G < 2)
    stop(paste("'cluster' has a single cluster, so the adjustment G/(G - 1) is",
               "undefined; use cadjust = FALSE"), call. = FALSE)
  check_bread(Matrix::crossprod(X), "X'X")

  # s_g = X_g' e_g - (C Z_g') u_g, all clusters at once: k x G
  direct <- as.matrix(cluster_scores(X, e, cl2))
  correction <- C %*% as.matrix(cluster_scores(Z, u, cl1))
  meat <- tcrossprod(direct - correction)
  V <- make_sandwich(X, meat) * adjustment(type, cadjust, G, n, k)
  name_result(V, colnames(X))
}

twostep_correction <- function(X, Z, residuals, coef, generated) {
  X <- as_design(X)
  Z <- as_design(Z, "Z")
  n <- nrow(X)
  if (nrow(Z) != n)
    stop(sprintf(paste("'Z' has %d rows but X has %d: the generated column of X",
                       "must be Z times the first-stage coefficients"), nrow(Z), n),
         call. = FALSE)
  e <- check_residuals(residuals, n)
  if (!is.numeric(coef) || length(coef) != 1 || !is.finite(coef))
    stop("'coef' must be a single finite number", call. = FALSE)
  g <- generated_column(generated, colnames(X), ncol(X))
  check_bread(Matrix::crossprod(Z), "Z'Z")

  # rows 1..k: X'Z (Z'Z)^-1; row k + 1: e'Z (Z'Z)^-1
  XZ <- make_V(Z, Z, cbind(X, Matrix::Matrix(e, ncol = 1, sparse = TRUE)))
  k <- ncol(X)
  C <- coef * XZ[seq_len(k), , drop = FALSE]
  C[g, ] <- C[g, ] - XZ[k + 1, ]
  dimnames(C) <- list(colnames(X), colnames(Z))
  C
}

check_correction_map <- function(C, k, j) {
  if (!is.matrix(C) || !is.numeric(C))
    stop("'correction_map' must be a numeric matrix", call. = FALSE)
  if (nrow(C) != k || ncol(C) != j)
    stop(sprintf(paste("'correction_map' is %d x %d but must be %d x %d",
                       "(columns of X by columns of Z)"), nrow(C), ncol(C), k, j),
         call. = FALSE)
  if (anyNA(C)) stop("'correction_map' contains NA values", call. = FALSE)
  C
}

generated_column <- function(generated, names, k) {
  if (length(generated) != 1 || is.na(generated))
    stop("'generated' must be one column name or index of X", call. = FALSE)
  if (is.character(generated)) {
    g <- match(generated, names)
    if (is.na(g)) stop(sprintf("'generated': X has no column \"%s\"", generated),
                       call. = FALSE)
    return(g)
  }
  if (!is.numeric(generated) || generated != round(generated) || generated < 1 || generated > k)
    stop(sprintf("'generated' must be a column index from 1 to %d", k), call. = FALSE)
  as.integer(generated)
}
