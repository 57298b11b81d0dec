# Many fixed effects: the covariance of a chosen block of coefficients
# without any dense object over the other (nuisance) columns.
#
# With X = [X_c, D], the rows of (X'X)^-1 that belong to X_c are
# S^-1 [I, -X_c'D (D'D)^-1], where S = X_c'X_c - X_c'D (D'D)^-1 D'X_c is the
# Schur complement of D'D. So the block of the sandwich that belongs to X_c
# is S^-1 (sum_g r_g r_g') S^-1 with r_g = Xdd_g' e_g, where
# Xdd = X_c - D Gamma, Gamma = (D'D)^-1 D'X_c, is X_c with D partialled out,
# and S = Xdd'Xdd. D'D is sparse; it is factorised once by CHOLMOD (the
# Matrix package's sparse Cholesky) and Gamma is one solve with |parm|
# right-hand sides. The answer is exact: it equals the same block of the
# full-design covariance up to rounding.

# Column indices of X for `parm`: names or positions, as confint() takes them.
select_parm <- function(parm, names, k) {
  if (is.null(parm)) return(seq_len(k))
  if (is.character(parm)) {
    if (is.null(names)) stop("'parm' gives names, but the columns of X have none", call. = FALSE)
    idx <- match(parm, names)
    if (anyNA(idx))
      stop(sprintf("'parm': X has no column %s",
                   paste0("\"", parm[is.na(idx)], "\"", collapse = ", ")), call. = FALSE)
    twice <- parm[parm %in% names[duplicated(names)]]
    if (length(twice))
      stop(sprintf("'parm': X has several columns named \"%s\"", twice[1]), call. = FALSE)
  } else if (is.numeric(parm) && all(is.finite(parm)) && all(parm == round(parm))) {
    idx <- as.integer(parm)
    if (any(idx < 1 | idx > k))
      stop(sprintf("'parm' must be column indices from 1 to %d", k), call. = FALSE)
  } else {
    stop("'parm' must be column names or indices of X", call. = FALSE)
  }
  if (anyDuplicated(idx)) stop("'parm' names a column twice", call. = FALSE)
  if (!length(idx)) stop("'parm' selects no column", call. = FALSE)
  idx
}

# The column of X that is an intercept (every row stores a 1), or 0.
intercept_column <- function(X) {
  full <- which(diff(X@p) == nrow(X))
  for (j in full) if (all(X@x[(X@p[j] + 1):X@p[j + 1]] == 1)) return(j)
  0L
}

# Fixed effects given as factors: a list of integer level codes (only the
# levels present), their names, the sparse dummies, and for each factor its
# levels and which of them have a column. The first level of
# each factor is dropped when X has an intercept; without one, the first
# factor keeps all its levels and every later factor drops its first, as
# model.matrix() does for ~ 0 + f1 + f2.
fe_dummies <- function(fe, n, intercept) {
  if (is.null(fe)) return(NULL)
  if (is.factor(fe) || is.atomic(fe)) fe <- list(fe)
  if (!is.list(fe)) stop("'fe' must be a data frame or list of factors", call. = FALSE)
  fe <- as.list(fe)
  nm <- names(fe)
  if (is.null(nm)) nm <- rep("", length(fe))
  nm[!nzchar(nm)] <- paste0("fe", seq_along(fe))[!nzchar(nm)]
  codes <- vector("list", length(fe))
  blocks <- vector("list", length(fe))
  levels <- columns <- vector("list", length(fe))
  col_names <- character(0)
  for (f in seq_along(fe)) {
    v <- fe[[f]]
    if (is.list(v) || !is.null(dim(v)) || !is.atomic(v) && !is.factor(v))
      stop(sprintf("'fe' component \"%s\" must be a factor or vector", nm[f]), call. = FALSE)
    if (length(v) != n)
      stop(sprintf("'fe' component \"%s\" has %d entries but X has %d rows",
                   nm[f], length(v), n), call. = FALSE)
    if (anyNA(v) || is.factor(v) && any(is.na(levels(v)[v])))
      stop(sprintf("'fe' component \"%s\" contains NA values", nm[f]), call. = FALSE)
    v <- droplevels(as.factor(v))
    cd <- as.integer(v)
    codes[[f]] <- cd
    drop_first <- intercept || f > 1
    keep <- if (drop_first) seq_len(nlevels(v))[-1] else seq_len(nlevels(v))
    levels[[f]] <- levels(v)
    columns[[f]] <- keep
    rows <- which(cd %in% keep)
    blocks[[f]] <- Matrix::sparseMatrix(i = rows, j = match(cd[rows], keep), x = 1,
                                        dims = c(n, length(keep)))
    col_names <- c(col_names, paste0(nm[f], levels(v)[keep]))
  }
  D <- do.call(cbind, blocks)
  colnames(D) <- col_names
  list(D = D, codes = stats::setNames(codes, nm), sizes = vapply(codes, max, integer(1)),
       levels = stats::setNames(levels, nm), columns = stats::setNames(columns, nm))
}

# The sparse Cholesky factor (CHOLMOD) of A = D'D, refused when a column of
# D is empty or (nearly) a combination of the others: its pivot in the
# factor of the equilibrated A is below rcond_tol, or the factorisation
# fails.
sparse_factor <- function(A, names, what = "nuisance column",
                          what_all = "nuisance columns (fixed effects)") {
  empty <- which(Matrix::diag(A) == 0)
  if (length(empty))
    stop(sprintf(paste("the %s \"%s\" is empty (no row has it, or only rows with zero",
                       "weight): drop it"), what, names[empty[1]]), call. = FALSE)
  L <- tryCatch(withCallingHandlers(
    Matrix::Cholesky(A, perm = TRUE, LDL = FALSE, super = NA),
    warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) NULL)
  factors <- if (is.null(L)) NULL else Matrix::expand(L)
  if (!is.null(factors)) {
    ratio <- Matrix::diag(factors$L)^2 / Matrix::diag(A)[factors$P@perm]
    weakest <- which.min(ratio)
  }
  if (is.null(factors) || !(ratio[weakest] >= rcond_tol)) {
    which_col <- if (is.null(factors)) "" else
      sprintf(" (most nearly column \"%s\")", names[factors$P@perm[weakest]])
    stop(sprintf(paste("the %s are linearly dependent%s: for instance a dummy for every",
                       "level of a factor beside an intercept, or two fixed effects whose",
                       "levels split the rows into groups that no row connects"),
                 what_all, which_col), call. = FALSE)
  }
  L
}

# X_c with the columns D partialled out, both already square-root weighted:
# the dense n x ncol(Xc) matrix X_c - D (D'D)^-1 D'X_c. `L` is the factor of
# D'D.
partial_out <- function(Xc, D, L = NULL) {
  if (ncol(D) == 0) return(as.matrix(Xc))
  check_dense_size(nrow(Xc), ncol(Xc), "the partialled-out design")
  if (is.null(L)) L <- sparse_factor(Matrix::crossprod(D), colnames(D))
  Gamma <- as.matrix(Matrix::solve(L, as.matrix(Matrix::crossprod(D, Xc)), system = "A"))
  as.matrix(Xc) - as.matrix(D %*% Gamma)
}

# The fixed effects that are nested in at least one cluster dimension: each
# of their levels lies within one cluster.
nested_fe <- function(codes, dims) {
  if (is.null(codes) || is.null(dims)) return(logical(length(codes)))
  cl <- lapply(dims, cluster_codes)
  vapply(codes, function(f) {
    any(vapply(cl, function(g) {
      key <- (as.numeric(f) - 1) * max(g) + g
      length(unique(key)) == max(f)
    }, logical(1)))
  }, logical(1))
}
