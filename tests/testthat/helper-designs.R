# Sparse designs and the inputs of the native routines.

suppressPackageStartupMessages(library(Matrix))

# A small sparse design with an uneven pattern; X'X is invertible.
small_design <- function() {
  sparseMatrix(i = c(1, 2, 4, 5, 1, 3, 5, 2, 3, 4),
               j = c(1, 1, 1, 1, 2, 2, 2, 3, 3, 3),
               x = c(1, -2, 0.5, 3, 4, 1, -1, 2, 1.5, -0.5),
               dims = c(5, 3))
}

# A seeded random sparse matrix whose columns are never empty.
random_design <- function(n, k, density = 0.3, seed = 1) {
  set.seed(seed)
  X <- rsparsematrix(n, k, density = density)
  X[cbind(seq_len(k) %% n + 1, seq_len(k))] <- 1
  drop0(X)
}

# The k x k identity as a dgCMatrix.
sparse_identity <- function(k) as(as(Diagonal(k), "CsparseMatrix"), "generalMatrix")

# The same matrix in each sparse form that the package reads. Symmetric and
# triangular classes need a matrix of that shape, so they get their own.
general_forms <- function(A) {
  A <- as(as(A, "CsparseMatrix"), "generalMatrix")
  list(
    dgCMatrix = A,
    dgTMatrix = as(A, "TsparseMatrix"),
    dgRMatrix = as(A, "RsparseMatrix"),
    simple_triplet_matrix = as_triplet_list(A)
  )
}

# A sparse matrix as a slam simple_triplet_matrix, built by hand.
as_triplet_list <- function(A) {
  T <- as(as(A, "CsparseMatrix"), "TsparseMatrix")
  structure(list(i = T@i + 1L, j = T@j + 1L, v = T@x,
                 nrow = nrow(T), ncol = ncol(T), dimnames = NULL),
            class = "simple_triplet_matrix")
}

# Returns the sparse matrix exactly as the native code read it:
# V = (I_n' A)(I_k' I_k)^-1 = A.
read_back <- function(A) {
  d <- if (inherits(A, "simple_triplet_matrix")) c(A$nrow, A$ncol) else dim(A)
  make_V(A, sparse_identity(d[2]), sparse_identity(d[1]))
}

# A tall seeded design with one dense column and a tenth of its rows
# empty, large enough to span many of the blocks of rows that the
# cross-products are accumulated in.
blocky_design <- function(n, k, seed) {
  set.seed(seed)
  X <- rsparsematrix(n, k, density = 3 / k)
  X[, 1] <- 1                                   # one dense column
  X[sample(n, n %/% 10), ] <- 0                 # empty rows
  drop0(X)
}

# The five inputs of make_meat(D, Z, u, e, C): seeded designs D (n x k)
# and Z (m x j) without empty columns, u, e and the k x j map C.
meat_fixture <- function(n = 7, k = 3, m = 5, j = 2, seed = 21) {
  set.seed(seed)
  list(D = random_design(n, k, 0.5, seed), Z = random_design(m, j, 0.5, seed + 1),
       u = rnorm(m), e = rnorm(n), C = matrix(rnorm(k * j), k, j))
}

# The inputs of make_meat() for the thread tests: large enough for eight
# threads in both terms (c has 301 elements, the last one summed on its own;
# X has over 200,000 entries) and for several rounds of blocks of Z's rows,
# with empty rows.
thread_inputs <- function() {
  set.seed(71)
  n <- 20000
  m <- 90000
  D <- rsparsematrix(n, 301, 0.04)
  Z <- rsparsematrix(m, 60, 1.5 / 60)
  Z[sample(m, 4000), ] <- 0
  Z <- drop0(Z)
  empty <- setdiff(seq_len(m), Z@i + 1L)
  u <- rnorm(m)
  # not finite: u at rows with entries and at empty rows; C with a NaN
  u_nf <- u
  u_nf[c(11, 50000)] <- c(Inf, NaN)
  u_nf[empty[c(3, 700)]] <- c(-Inf, NaN)
  C <- matrix(rnorm(301 * 60), 301)
  C_nf <- C
  C_nf[7, 3] <- NaN
  C_nf[300, 9] <- -Inf
  e <- rnorm(n)
  list(finite = list(D, Z, u, e, C),
       u_not_finite = list(D, Z, u_nf, e, C),
       C_not_finite = list(D, Z, u, e, C_nf),
       only_empty_rows_not_finite = list(D, Z, replace(u, empty[1], Inf), e, C))
}
