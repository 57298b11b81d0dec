# vcov_twostep() and twostep_correction(): the cluster-robust covariance of a
# second stage whose design holds a generated regressor, with the
# Murphy-Topel correction of the first stage's estimation error.
#
# The score of cluster g is s_g = X_g' e_g - (C Z_g') u_g. The meat is
# formed from the rows of both stages stacked, those of the first stage
# mapped by -C to k-vectors (mapped_first_rows()), in one sparse pass.

vcov_twostep <- function(X, Z, residuals, first_residuals, correction_map,
                         cluster = NULL, first_cluster = NULL,
                         type = c("HC1", "HC0"), cadjust = TRUE) {
  if (old_twostep_order(Z, residuals)) {
    warning(paste("vcov_twostep(X, residuals, Z, ...) is deprecated: the order is now",
                  "vcov_twostep(X, Z, residuals, first_residuals, correction_map, ...),",
                  "as in vcov_2sls()"), call. = FALSE)
    swap <- Z
    Z <- residuals
    residuals <- swap
  }
  X <- as_design(X)
  Z <- as_design(Z, "Z")
  n <- nrow(X)
  k <- ncol(X)
  m <- nrow(Z)
  e <- check_residuals(residuals, n)
  u <- check_residuals(first_residuals, m, "first_residuals", "Z")
  C <- check_correction_map(correction_map, k, ncol(Z))
  opts <- vcov_options(type, cadjust, "full", FALSE, FALSE)

  # Clusters of both stages matched by their values. Without clusters each
  # row is its own cluster, which needs the same rows in both stages.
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
  dims2 <- cluster_dimensions(cluster, n)
  dims1 <- cluster_dimensions(first_cluster, m, arg = "first_cluster", rows_of = "Z")
  if (length(dims1) != length(dims2))
    stop(sprintf("'cluster' has %d dimensions but 'first_cluster' has %d",
                 length(dims2), length(dims1)), call. = FALSE)
  second <- new_model("native_bread", "ols", n, k, colnames(X), e = e, design = X)
  plain_vcov(vcov_of(twostep_model(second, Z, u, C, dims2, dims1), opts))
}

# The description of a two-step fit: the least-squares model `second` of
# the second stage, and the first stage's design Z, residuals u and
# correction map C, with the cluster dimensions of both stages (matched by
# their ids). The first stage's rows enter as k-vectors, mapped by the
# correction, below the second stage's design.
twostep_model <- function(second, Z, u, C, dims2, dims1) {
  X <- second$design
  bread <- second$bread
  if (second$kind == "native_bread") {
    bread <- bread_inverse(.Call(`_tavlo_crossprod`, X), "X'X", second$names)
  } else {
    X <- methods::as(X, "CsparseMatrix")
  }
  new_model("given_bread", "twostep", second$n, second$k, second$names,
            e = c(second$e, u), design = rbind(X, mapped_first_rows(Z, C)), bread = bread,
            dims = if (!is.null(dims2)) Map(stack_cluster_ids, dims2, dims1))
}

# The old argument order (X, residuals, Z, ...) has a vector where Z now
# stands and a design where the residuals do.
old_twostep_order <- function(Z, residuals) {
  is.numeric(Z) && is.null(dim(Z)) &&
    (!is.null(dim(residuals)) || methods::is(residuals, "sparseMatrix") ||
       inherits(residuals, "simple_triplet_matrix"))
}

# The cluster ids of the second stage followed by those of the first, so
# that equal values are one cluster.
stack_cluster_ids <- function(second, first) unlist(cluster_keys(second, first))

twostep_correction <- function(X, Z, residuals, coef, generated, Z_at_X = NULL) {
  X <- as_design(X)
  Z <- as_design(Z, "Z")
  n <- nrow(X)
  Z2 <- if (is.null(Z_at_X)) Z else as_design(Z_at_X, "Z_at_X")
  if (nrow(Z2) != n) {
    if (is.null(Z_at_X))
      stop(sprintf(paste("'Z' has %d rows but X has %d: when the first stage has other rows",
                         "than the second, give its design at the rows of X as 'Z_at_X'"),
                   nrow(Z), n), call. = FALSE)
    stop(sprintf("'Z_at_X' has %d rows but X has %d", nrow(Z2), n), call. = FALSE)
  }
  if (ncol(Z2) != ncol(Z))
    stop(sprintf("'Z_at_X' has %d columns but Z has %d", ncol(Z2), ncol(Z)), call. = FALSE)
  e <- check_residuals(residuals, n)
  if (!is.numeric(coef) || length(coef) != 1 || !is.finite(coef))
    stop("'coef' must be a single finite number", call. = FALSE)
  coef <- as.vector(coef)
  g <- generated_column(generated, colnames(X), ncol(X))
  bread_inverse(.Call(`_tavlo_crossprod`, Z), "Z'Z", colnames(Z))   # the check alone

  # With Z and Z2 scaled by the same S (columns of Z to unit length), the map
  # of the scaled designs is C S^-1: the solve sees a well-scaled Z'Z.
  Zs <- unit_columns(Z)
  s <- attr(Zs, "scale")
  Z2s <- if (is.null(Z_at_X)) Zs else scale_columns(Z2, s)
  # rows 1..k: X'Z2 (Z'Z)^-1; row k + 1: e'Z2 (Z'Z)^-1, both times S^-1
  XZ <- make_V(Z2s, Zs, cbind(X, Matrix::Matrix(e, ncol = 1, sparse = TRUE)))
  k <- ncol(X)
  C <- coef * XZ[seq_len(k), , drop = FALSE]
  C[g, ] <- C[g, ] - XZ[k + 1, ]
  C <- C * rep(s, each = k)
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
  check_finite(C, "correction_map")
  C
}

generated_column <- function(generated, names, k) {
  if (length(generated) != 1 || is.na(generated))
    stop("'generated' must be one column name or index of X", call. = FALSE)
  if (is.character(generated)) {
    g <- which(names == generated)
    if (!length(g)) stop(sprintf("'generated': X has no column \"%s\"", generated),
                         call. = FALSE)
    if (length(g) > 1)
      stop(sprintf("'generated': X has %d columns named \"%s\"; give its index instead",
                   length(g), generated), call. = FALSE)
    return(g)
  }
  if (!is.numeric(generated) || generated != round(generated) || generated < 1 || generated > k)
    stop(sprintf("'generated' must be a column index from 1 to %d", k), call. = FALSE)
  as.integer(generated)
}

# The first stage's rows of the stacked scores, mapped by the correction:
# cluster g's score X_g'e_g - C Z_g'u_g takes -C Z_i' u_i from each of its
# first-stage rows i, so the rows -Z C' (a sparse m x k matrix) below the
# second stage's design give the meat of the corrected scores directly: k x
# k, with no (k + j)-square meat of both stages' scores to map by [I, -C].
mapped_first_rows <- function(Z, C) {
  methods::as(-(Z %*% t(C)), "CsparseMatrix")
}
