# Seeded data sets and fits shared by the tests: regressions with fixed
# effects and clusters, panels, instruments and two-stage samples.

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

# A plain regression of n rows on two covariates with 8 clusters: the
# design, the OLS residuals and the response.
ols_fixture <- function(n = 80, seed = 101) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = rnorm(n), g = sample(8, n, replace = TRUE))
  X <- Matrix::sparse.model.matrix(~ x + z, d)
  y <- as.vector(X %*% c(1, 2, -1)) + rnorm(n)
  list(d = d, X = X, e = unname(lm.fit(as.matrix(X), y)$residuals), y = y)
}

# Two unbalanced fixed effects and clusters that do not nest them.
fe_data <- function(n = 300, seed = 91) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n),
                  firm = factor(sample(25, n, replace = TRUE, prob = seq_len(25))),
                  year = factor(sample(7, n, replace = TRUE, prob = 7:1)))
  d$cl <- (as.integer(d$firm) * 7 + as.integer(d$year)) %% 11
  d$y <- d$x1 - 0.5 * d$x2 + as.integer(d$firm) / 10 + as.integer(d$year) / 3 + rnorm(n)
  d
}

# An endogenous x (it shares the error v with y), instruments z1 and z2, an
# exogenous w, a firm fixed effect and clusters that cut across the firms.
iv_data <- function(n = 400, seed = 121) {
  set.seed(seed)
  d <- data.frame(z1 = rnorm(n), z2 = rnorm(n), w = rnorm(n),
                  firm = factor(sample(15, n, replace = TRUE)), cl = sample(30, n, replace = TRUE))
  v <- rnorm(n)
  d$x <- d$z1 + 0.5 * d$z2 + v
  d$y <- 1 + 2 * d$x - d$w + as.integer(d$firm) / 5 + v + rnorm(n)
  d
}

# A 2SLS fit solved through make_V(): x endogenous, instruments z1 and z2,
# six fixed-effect dummies; the designs, the residuals and G clusters.
iv_fixture <- function(n = 400, G = 30, seed = 51) {
  set.seed(seed)
  fe <- factor(sample(6, n, replace = TRUE))
  z1 <- rnorm(n)
  z2 <- rbinom(n, 1, 0.4)
  v <- rnorm(n)
  x <- z1 + z2 + v
  y <- 1 + 2 * x + as.integer(fe) / 3 + v + rnorm(n)
  X <- Matrix::sparse.model.matrix(~ x + fe)
  Z <- Matrix::sparse.model.matrix(~ z1 + z2 + fe)
  V <- make_V(Z, Z, X)
  Xhat <- Z %*% t(V)
  beta <- Matrix::solve(Matrix::crossprod(Xhat), Matrix::crossprod(Xhat, y))
  list(X = X, Z = Z, e = as.vector(y - X %*% beta),
       cl = sample(G, n, replace = TRUE))
}

# Regressors that the fixed effects or the other regressors absorb, next to
# one that looks absorbed and is not.
absorbed_data <- function(n = 240, seed = 171) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), a = factor(sample(10, n, TRUE)),
                  firm = factor(sample(20, n, TRUE)), cl = sample(30, n, TRUE),
                  z1 = rnorm(n), z2 = rnorm(n), w = runif(n, 0.5, 2))
  d$za <- sqrt(as.integer(d$a))                # a function of a: absorbed by its effects
  d$post <- 1                                  # a constant: absorbed by any fixed effect
  d$x2 <- 2 * d$x                              # collinear with x
  d$xe <- d$z1 + 0.5 * d$z2 + rnorm(n)         # endogenous
  d$x3 <- 3 * d$xe
  d$zc <- 2 * d$z1
  # a regressor with a large mean and little variation within it: it is
  # not absorbed, and the test must not take it for noise
  d$big <- 1e4 * as.integer(d$a) + rnorm(n)
  d$y <- d$x + as.integer(d$a) / 3 + as.integer(d$firm) / 5 + 0.01 * d$big + rnorm(n)
  d
}

# Two-way fixed effects whose levels split the rows into groups that no
# row connects (workers and firms in separate mobility groups, say).
groups_data <- function(reps = 2, seed = 0) {
  set.seed(seed)
  n <- 10 * reps
  d <- data.frame(x = rnorm(n), fe1 = rep(rep(1:3, c(4, 3, 3)), reps),
                  fe2 = rep(rep(1:5, each = 2), reps), cl = rep(1:4, length.out = n))
  d$y <- d$x + d$fe1 / 2 + rnorm(n)
  d
}

# model_data() with a training part and new rows whose spread differs, so
# that a term rebuilt from the new rows alone (their mean, their range)
# gives other columns than the fit's.
train_new <- function(seed = 71) {
  d <- model_data(n = 260, seed = seed)
  d$x1 <- d$x1 * 2 + 3
  list(train = d[1:220, ], new = d[221:260, ])
}

# A regression with `fe` fixed-effect dummies: the design and the OLS
# residuals.
hc_design <- function(n, fe, seed) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = rnorm(n), fe = factor(sample(fe, n, replace = TRUE)))
  X <- Matrix::sparse.model.matrix(~ x + z + fe, d)
  y <- as.vector(X %*% rnorm(ncol(X))) + rnorm(n)
  list(d = d, X = X, y = y, e = unname(lm.fit(as.matrix(X), y)$residuals))
}

# A weighted lm fit with dummies (three rows of weight 0) for weighted HC2
# and HC3, its sparse design, and two clusterings: clusters of up to 30 rows
# and pairs of rows.
weighted_hc_fixture <- function(seed) {
  d <- model_data(n = 160, seed = seed)
  d$w[c(5, 40, 91)] <- 0            # left out, as lm() leaves them out
  list(d = d, fit = lm(y ~ x1 + x2 + fe, d, weights = w),
       X = Matrix::sparse.model.matrix(~ x1 + x2 + fe, d),
       # clusters of up to 30 rows (the k-side matrix) and pairs of rows
       # (the n_g x n_g block)
       clusterings = list(firm = d$firm, pairs = rep(1:80, each = 2)))
}

# A first stage of m rows whose fixed effect r has `levels` levels (every
# level present), a second stage on n of its rows; `id` links them.
twostep_samples <- function(m, n, levels, seed) {
  set.seed(seed)
  first <- data.frame(id = seq_len(m), z1 = rnorm(m), z2 = rnorm(m),
                      r = factor(c(seq_len(levels), sample(levels, m - levels, replace = TRUE)),
                                 levels = seq_len(levels)),
                      s = factor(sample(5, m, replace = TRUE)), g = sample(30, m, replace = TRUE))
  first$wv <- 1 + first$z1 - 0.5 * first$z2 + rnorm(levels)[first$r] +
    as.integer(first$s) / 4 + rnorm(30)[first$g] + rnorm(m)
  second <- first[c(1, 2, sort(sample(3:m, n - 2))), ]
  second$x <- rnorm(n)
  second$f2 <- factor(sample(4, n, replace = TRUE))
  second$y <- 0.5 + second$x + 0.8 * second$wv + as.integer(second$f2) / 5 +
    rnorm(30)[second$g] + rnorm(n)
  list(first = first, second = second)
}

# A two-step fit: w = Z gamma + u on the first stage's m rows, then y on X,
# whose column "w_hat" is Z2 gamma-hat at the second stage's n rows.
twostep_fit <- function(n = 300, m = n, G = 20, seed = 71) {
  set.seed(seed)
  cl2 <- sample(G, n, replace = TRUE, prob = seq_len(G))     # unequal sizes
  cl1 <- if (m == n) cl2 else sample(G, m, replace = TRUE)
  fe2 <- factor(sample(4, n, replace = TRUE))
  # two excluded instruments, so that Z'e is not zero
  z1 <- rnorm(m)
  z2 <- rnorm(m)
  fe1 <- if (m == n) fe2 else factor(sample(4, m, replace = TRUE))
  Z1 <- Matrix::sparse.model.matrix(~ z1 + z2 + fe1)
  w <- as.vector(Z1 %*% c(1, 2, -1, 0.5, -0.5, 1)) + rnorm(G)[cl1] + rnorm(m)
  gamma <- as.vector(Matrix::solve(Matrix::crossprod(Z1), Matrix::crossprod(Z1, w)))
  u <- as.vector(w - Z1 %*% gamma)
  Z2 <- if (m == n) Z1 else
    Matrix::sparse.model.matrix(~ z1 + z2 + fe, data.frame(z1 = rnorm(n), z2 = rnorm(n), fe = fe2))
  x <- rnorm(n)
  X <- cbind(Matrix::sparse.model.matrix(~ x + fe2), w_hat = as.vector(Z2 %*% gamma))
  y <- as.vector(X %*% c(0.5, 1, 0.2, 0, -0.3, 0.8)) + rnorm(G)[cl2] + rnorm(n)
  beta <- as.vector(Matrix::solve(Matrix::crossprod(X), Matrix::crossprod(X, y)))
  list(X = X, e = as.vector(y - X %*% beta), cl2 = cl2, Z1 = Z1, u = u, cl1 = cl1,
       Z2 = Z2, coef = beta[6], gen = 6L)
}

# Two stages on the same n rows, with an arbitrary correction map.
twostep_inputs <- function(n, seed) {
  set.seed(seed)
  list(X = Matrix::sparse.model.matrix(~ x, data.frame(x = rnorm(n))),
       Z = Matrix::sparse.model.matrix(~ z, data.frame(z = rnorm(n))),
       C = matrix(rnorm(4), 2), e = rnorm(n), u = rnorm(n))
}

# 8 states of 3 firms (firms nested in states), 4 years that cross them.
wild_data <- function(seed = 3) {
  set.seed(seed)
  sizes <- rep(c(3, 5, 4, 6, 2, 7, 5, 4), 3)
  firm <- rep(seq_along(sizes), sizes)
  n <- length(firm)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), firm = factor(firm),
                  year = factor(sample(4, n, replace = TRUE)),
                  state = (firm - 1L) %% 8L + 1L, w = runif(n, 0.5, 2))
  d$y <- 0.3 * d$x1 - d$x2 + firm / 5 + as.integer(d$year) / 3 + rnorm(n) * (1 + abs(d$x1))
  d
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
# What `body` (R code that reads `inputs`, the object saved in the file
# `inputs_file`, and sets `result`) computes in a child R process with
# OMP_NUM_THREADS = threads; the child must end without an error.
child_result <- function(inputs_file, body, threads) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  res <- run_child_threads(c(
    "suppressPackageStartupMessages({library(Matrix); library(tavlo)})",
    sprintf("inputs <- readRDS('%s')", inputs_file), body,
    sprintf("saveRDS(result, '%s')", out)), threads)
  expect_identical(res$status, 0L, label = paste("threads", threads))
  readRDS(out)
}

run_child_threads <- function(code, threads, timeout = 300) {
  old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("OMP_NUM_THREADS") else
    Sys.setenv(OMP_NUM_THREADS = old))
  Sys.setenv(OMP_NUM_THREADS = threads)
  run_child(code, timeout)
}
