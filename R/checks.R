# Argument checks shared by the covariance functions. Messages name the
# argument, so that users see at once which input is wrong.

# X as a "dgCMatrix" (with its column names), from any sparse input that the
# native code reads or from a dense numeric matrix.
as_design <- function(X, arg = "X") {
  if (inherits(X, "simple_triplet_matrix")) {
    out <- Matrix::sparseMatrix(i = X$i, j = X$j, x = as.numeric(X$v),
                                dims = c(X$nrow, X$ncol), repr = "C")
    if (!is.null(X$dimnames)) dimnames(out) <- X$dimnames
    return(out)
  }
  if (is.matrix(X) || is.data.frame(X)) {
    X <- as.matrix(X)
    if (!is.numeric(X) && !is.logical(X))
      stop(sprintf("'%s' must be numeric, not %s", arg, typeof(X)), call. = FALSE)
    storage.mode(X) <- "double"
    return(methods::as(X, "CsparseMatrix"))
  }
  if (methods::is(X, "sparseMatrix")) {
    X <- methods::as(methods::as(methods::as(X, "CsparseMatrix"), "generalMatrix"),
                     "dMatrix")
    return(X)
  }
  stop(sprintf(paste("'%s' must be a sparse matrix of the Matrix package, a",
                     "\"simple_triplet_matrix\" or a numeric matrix, not an",
                     "object of class \"%s\""), arg, class(X)[1]), call. = FALSE)
}

check_residuals <- function(e, n, arg = "residuals", rows_of = "X") {
  if (!is.numeric(e) || !is.null(dim(e)) && NCOL(e) != 1)
    stop(sprintf("'%s' must be a numeric vector", arg), call. = FALSE)
  e <- as.vector(e)
  if (length(e) != n)
    stop(sprintf("'%s' has %d entries but %s has %d rows", arg, length(e), rows_of, n),
         call. = FALSE)
  if (anyNA(e))
    stop(sprintf("'%s' contains NA values", arg), call. = FALSE)
  as.double(e)
}

# Cluster ids as a factor without unused levels; NULL makes each row its
# own cluster.
check_cluster <- function(cluster, n, cadjust, arg = "cluster", rows_of = "X") {
  if (is.null(cluster)) return(factor(seq_len(n)))
  if (is.list(cluster) && !is.factor(cluster)) {
    if (length(cluster) != 1)
      stop(sprintf("'%s' must be a single vector or factor (one clustering dimension)", arg),
           call. = FALSE)
    cluster <- cluster[[1]]
  }
  if (length(cluster) != n)
    stop(sprintf("'%s' has %d entries but %s has %d rows", arg, length(cluster), rows_of, n),
         call. = FALSE)
  if (anyNA(cluster))
    stop(sprintf("'%s' contains NA values", arg), call. = FALSE)
  cluster <- factor(cluster)
  if (cadjust && nlevels(cluster) < 2)
    stop(sprintf(paste("'%s' has a single cluster, so the adjustment G/(G - 1) is",
                       "undefined; use cadjust = FALSE"), arg), call. = FALSE)
  cluster
}

# X'X that is singular, or so badly conditioned that its inverse is noise,
# is reported instead of inverted.
check_bread <- function(G, what) {
  rc <- if (nrow(G) > 0) rcond(as.matrix(G)) else 1
  if (!is.finite(rc) || rc < .Machine$double.eps)
    stop(sprintf(paste("inv(): matrix is singular: %s has reciprocal condition number",
                       "%.3g; the columns are linearly dependent"), what, rc),
         call. = FALSE)
  invisible(rc)
}
