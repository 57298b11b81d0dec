# Fixture builders shared by the tests.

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

# Runs `expr` and returns its value together with what it wrote to R's
# error console.
with_console <- function(expr) {
  err <- capture.output(value <- tryCatch(expr, error = identity),
                        type = "message")
  list(value = value, console = paste(err, collapse = "\n"))
}

# The condition that `expr` raises.
condition_of <- function(expr) tryCatch(expr, error = identity)

# Runs R code in a child R process, so that a crash cannot take the test
# runner down. Returns the exit status and the output.
run_child <- function(code, timeout = 120) {
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  on.exit(unlink(f))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", f), stdout = TRUE,
                                  stderr = TRUE, timeout = timeout))
  list(status = attr(out, "status") %||% 0L, output = out)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Moore-Penrose inverse of a symmetric matrix, by eigen decomposition.
MASS_free_pinv <- function(G, tol = 1e-10) {
  e <- eigen(G, symmetric = TRUE)
  keep <- e$values > tol * max(e$values)
  e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
}

# A regression with fixed-effect dummies and clusters of unequal size:
# n rows, two covariates, `fe` dummies (one dropped against the intercept).
fe_regression <- function(n = 300, fe = 12, G = 25, seed = 41) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.3),
                  fe = factor(sample(fe, n, replace = TRUE)),
                  cl = sample(G, n, replace = TRUE, prob = seq_len(G)))
  X <- Matrix::sparse.model.matrix(~ x1 + x2 + fe, d)
  y <- as.vector(X %*% rnorm(ncol(X))) + rnorm(G)[d$cl] + rnorm(n)
  fit <- lm(y ~ x1 + x2 + fe, d)
  list(d = d, X = X, y = y, fit = fit, e = unname(residuals(fit)))
}

# Small seeded data for the fitted-model methods: two covariates, an
# 8-level fixed effect, two crossed cluster variables of unequal sizes,
# positive weights and three kinds of response.
model_data <- function(n = 240, seed = 61) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4),
                  fe = factor(sample(8, n, replace = TRUE)),
                  firm = sample(20, n, replace = TRUE, prob = seq_len(20)),
                  year = sample(6, n, replace = TRUE),
                  w = runif(n, 0.5, 2))
  eta <- 0.4 * d$x1 - 0.3 * d$x2 + as.integer(d$fe) / 8
  d$y <- eta + rnorm(20)[d$firm] + rnorm(6)[d$year] + rnorm(n)
  d$yb <- rbinom(n, 1, plogis(eta))
  d$yc <- rpois(n, exp(eta))
  d
}

# The unweighted lm fit on the rows of a weighted lm or glm fit scaled by
# the square root of its (working) weights: the model on which weighted
# HC2 and HC3 are defined. Its residuals are sqrt(w) e; for a glm only to
# the fit's convergence, so a glm compared with it needs a tight epsilon.
sqrt_weighted_lm <- function(fit) {
  beta <- stats::coef(fit)
  X <- stats::model.matrix(fit)[, !is.na(beta), drop = FALSE]
  w <- stats::weights(fit, "working")
  sw <- sqrt(if (is.null(w)) rep(1, nrow(X)) else w)
  y <- sw * (stats::residuals(fit, "working") + drop(X %*% beta[!is.na(beta)]))
  Xs <- sw * X
  stats::lm(y ~ 0 + Xs)
}

# The largest difference relative to the largest entry of the reference.
scaled_diff <- function(a, b) max(abs(a - b)) / max(abs(b))

# The sandwich of both stages of a two-step estimator stacked as one
# M-estimator, psi_i = (Z_i'u_i, X_i'e_i), computed densely in base R.
# Second-stage block of A^-1 B A^-T. Z1/u/cl1: the first stage's rows;
# Z2: the first-stage design at the second stage's rows (the generated
# column of X is Z2 %*% gamma).
stacked_block <- function(X, e, cl2, Z1, u, cl1, Z2, coef, gen) {
  X <- as.matrix(X); Z1 <- as.matrix(Z1); Z2 <- as.matrix(Z2)
  k <- ncol(X); j <- ncol(Z1)
  iota <- diag(k)[, gen]
  D <- -coef * crossprod(X, Z2) + iota %*% crossprod(e, Z2)   # d(X'e)/d gamma'
  A <- rbind(cbind(-crossprod(Z1), matrix(0, j, k)),
             cbind(D, -crossprod(X)))
  lev <- union(unique(cl2), unique(cl1))
  W1 <- outer(cl1, lev, "==") * 1
  W2 <- outer(cl2, lev, "==") * 1
  psi <- cbind(crossprod(W1, Z1 * u), crossprod(W2, X * e))   # G x (j + k)
  Ainv <- solve(A)
  full <- Ainv %*% crossprod(psi) %*% t(Ainv)
  full[j + seq_len(k), j + seq_len(k)]
}

# HC2 and HC3 formed densely from the n_g x n_g blocks of the hat matrix, as
# the sandwich of sum_g s_g s_g' with s_g = X_g' f(I - H_gg) e_g, where directions
# of I - H_gg with eigenvalue (numerically) 0 get 0: the Moore-Penrose choice.
# With prior weights `w` (X and e being the square-root weighted ones),
# sandwich's form instead: s_g = X_g' W_g^-1 f(I - H_gg) W_g e_g.
dense_hc <- function(X, e, cl, power, w = NULL) {
  X <- as.matrix(X)
  B <- solve(crossprod(X))
  M <- matrix(0, ncol(X), ncol(X))
  for (g in unique(cl)) {
    i <- cl == g
    Xg <- X[i, , drop = FALSE]
    ev <- eigen(diag(sum(i)) - Xg %*% B %*% t(Xg), symmetric = TRUE)
    f <- ifelse(ev$values < .Machine$double.eps^(1 / 1.3), 0, ev$values^-power)
    wg <- if (is.null(w)) rep(1, sum(i)) else w[i]
    eg <- ev$vectors %*% (f * crossprod(ev$vectors, wg * e[i])) / wg
    M <- M + tcrossprod(crossprod(Xg, eg))
  }
  B %*% M %*% B
}

# The residuals adjusted cluster by cluster, formed densely:
# e*_g = f(I - H_gg) e_g with H = X (X'X)^-1 X' and f(lambda) = lambda^-p_g,
# 0 where lambda is numerically 0 (as in dense_hc()). `cl` holds the codes
# 1..G and `power` one power per code (or one for all); a cluster whose
# power is 0 keeps its residuals.
dense_adjusted <- function(X, e, cl, power) {
  X <- as.matrix(X)
  B <- solve(crossprod(X))
  power <- rep_len(power, max(cl))
  out <- e
  for (g in unique(cl)) {
    if (power[g] == 0) next
    i <- which(cl == g)
    Xg <- X[i, , drop = FALSE]
    ev <- eigen(diag(length(i)) - Xg %*% B %*% t(Xg), symmetric = TRUE)
    f <- ifelse(ev$values < .Machine$double.eps^(1 / 1.3), 0, ev$values^-power[g])
    out[i] <- ev$vectors %*% (f * crossprod(ev$vectors, e[i]))
  }
  out
}

# run_child() with the child's OpenMP threads bounded by OMP_NUM_THREADS =
# `threads`; the variable is restored afterwards.
run_child_threads <- function(code, threads, timeout = 300) {
  old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("OMP_NUM_THREADS") else
    Sys.setenv(OMP_NUM_THREADS = old))
  Sys.setenv(OMP_NUM_THREADS = threads)
  run_child(code, timeout)
}
