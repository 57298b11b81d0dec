# Many fixed effects: the block of the covariance that belongs to the
# chosen coefficients, with the other columns partialled out, against the
# full-design answer, sandwich on the lm fit with dummies, and fixest.

test_that("the chosen block equals the full answer and sandwich, dummies or factors", {
  skip_if_not_installed("sandwich")
  d <- fe_data()
  fit <- lm(y ~ x1 + x2 + firm + year, d)
  e <- residuals(fit)
  X_full <- Matrix::sparse.model.matrix(~ x1 + x2 + firm + year, d)
  X_small <- Matrix::sparse.model.matrix(~ x1 + x2, d)
  parm <- c("x1", "x2")
  grid <- expand.grid(type = c("HC0", "HC1"), cadjust = c(TRUE, FALSE),
                      clustered = c(TRUE, FALSE), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(grid))) {
    g <- grid[r, ]
    cl <- if (g$clustered) d$cl else NULL
    label <- paste(g, collapse = "/")
    full <- vcov_robust(X_full, e, cluster = cl, type = g$type, cadjust = g$cadjust)
    ref <- if (g$clustered) sandwich::vcovCL(fit, cluster = d$cl, type = g$type, cadjust = g$cadjust)
           else sandwich::vcovCL(fit, type = g$type, cadjust = g$cadjust)
    as_columns <- vcov_robust(X_full, e, cluster = cl, type = g$type, cadjust = g$cadjust,
                              parm = parm)
    as_factors <- vcov_robust(X_small, e, cluster = cl, type = g$type, cadjust = g$cadjust,
                              fe = d[c("firm", "year")], parm = parm)
    expect_identical(dimnames(as_columns), list(parm, parm))
    expect_lt(rel_diff(as_columns, full[parm, parm]), 1e-10, label = label)
    expect_lt(rel_diff(as_columns, ref[parm, parm]), 1e-10, label = label)
    expect_lt(rel_diff(as_factors, ref[parm, parm]), 1e-10, label = label)
  }
  # without parm, fe returns every column of X; by index as well
  all_x <- vcov_robust(X_small, e, cluster = d$cl, fe = d[c("firm", "year")])
  expect_identical(rownames(all_x), colnames(X_small))
  expect_lt(rel_diff(all_x, vcov_robust(fit, cluster = ~ cl)[1:3, 1:3]), 1e-10)
  expect_identical(vcov_robust(X_full, e, cluster = d$cl, parm = 2:3),
                   vcov_robust(X_full, e, cluster = d$cl, parm = parm))
  # weights pass through the partialled-out route as well
  w <- runif(nrow(d), 0.5, 2)
  wfit <- lm(y ~ x1 + x2 + firm + year, d, weights = w)
  expect_lt(rel_diff(vcov_robust(X_small, residuals(wfit), cluster = d$cl, weights = w,
                                    fe = d[c("firm", "year")], parm = parm),
                        sandwich::vcovCL(wfit, cluster = d$cl)[parm, parm]), 1e-10)
})

test_that("fixed effects without an intercept keep every level of the first factor", {
  d <- fe_data(seed = 92)
  e <- residuals(lm(y ~ 0 + x1 + x2 + firm + year, d))
  X0 <- Matrix::sparse.model.matrix(~ 0 + x1 + x2 + firm + year, d)
  expect_lt(rel_diff(vcov_robust(X0[, 1:2], e, cluster = d$cl, fe = d[c("firm", "year")]),
                        vcov_robust(X0, e, cluster = d$cl)[1:2, 1:2]), 1e-10)
})

test_that("the nonnested count matches fixest, the full count fixest's K.fixef = 'full'", {
  skip_if_not_installed("fixest")
  d <- fe_data(seed = 93)
  e <- residuals(lm(y ~ x1 + x2 + firm + year, d))
  X <- Matrix::sparse.model.matrix(~ 0 + x1 + x2, d)
  fe <- d[c("firm", "year")]
  # firm is nested in clusters of firms
  # fixest drops fixed-effect singletons unless told not to
  full <- fixest::feols(y ~ x1 + x2 | firm + year, d, cluster = ~ firm, fixef.rm = "none",
                        ssc = fixest::ssc(K.fixef = "full"), nthreads = 1)
  nonnested <- fixest::feols(y ~ x1 + x2 | firm + year, d, cluster = ~ firm,
                             fixef.rm = "none", nthreads = 1)
  expect_lt(rel_diff(vcov_robust(X, e, cluster = d$firm, fe = fe), unclass(vcov(full))), 1e-8)
  ours <- vcov_robust(X, e, cluster = d$firm, fe = fe, df_fe = "nonnested")
  expect_lt(rel_diff(ours, unclass(vcov(nonnested))), 1e-8)
  # the two conventions differ here, so the test can tell them apart
  expect_gt(rel_diff(ours, vcov_robust(X, e, cluster = d$firm, fe = fe)), 1e-3)
})

test_that("unused levels are dropped; dependent nuisance columns are an error", {
  d <- fe_data(seed = 94)
  e <- residuals(lm(y ~ x1 + x2 + firm + year, d))
  X <- Matrix::sparse.model.matrix(~ x1 + x2, d)
  with_unused <- d
  levels(with_unused$firm) <- c(levels(d$firm), "never")
  expect_identical(vcov_robust(X, e, cluster = d$cl, fe = with_unused[c("firm", "year")]),
                   vcov_robust(X, e, cluster = d$cl, fe = d[c("firm", "year")]))
  X_full <- Matrix::sparse.model.matrix(~ x1 + x2 + firm + year, d)
  dummies <- Matrix::sparse.model.matrix(~ 0 + firm, d)
  cases <- list(
    # a dummy for every firm beside the intercept
    list(cbind(X_full, dummies[, 1, drop = FALSE]), "the nuisance columns (fixed effects) are linearly dependent"),
    list(cbind(X_full, empty = 0), "the nuisance column \"empty\" is empty")
  )
  for (case in cases)
    expect_error(vcov_robust(case[[1]], e, cluster = d$cl, parm = c("x1", "x2")), case[[2]],
                 fixed = TRUE)
  # a factor nested in another among three is a dependency that the
  # connected groups do not show: the coarser one (a, in which c is nested)
  # adds no column, and the covariance is sandwich's on lm() with all the
  # dummies, whose HC1 counts the rank
  nested <- data.frame(a = factor(rep(1:4, each = 10)), b = factor(rep(1:2, 20)),
                       c = factor(rep(1:8, each = 5)), x = rnorm(40), y = rnorm(40))
  Xs <- Matrix::sparse.model.matrix(~ x, nested)
  skip_if_not_installed("sandwich")
  lmf <- stats::lm(y ~ x + a + b + c, nested)
  got <- vcov_robust(Xs, stats::residuals(lmf), fe = nested[c("a", "b", "c")], type = "HC1")
  expect_lt(abs(got["x", "x"] / sandwich::vcovHC(lmf, type = "HC1")["x", "x"] - 1), 1e-10)
})

test_that("parm and fe are checked", {
  d <- fe_data(n = 80, seed = 95)
  X <- Matrix::sparse.model.matrix(~ x1 + x2 + firm, d)
  e <- rnorm(80)
  cases <- list(
    list(list(parm = "nope"), "'parm': X has no column \"nope\""),
    list(list(parm = c("x1", "x1")), "'parm' names a column twice"),
    list(list(parm = 0), "'parm' must be column indices from 1 to"),
    list(list(parm = TRUE), "'parm' must be column names or indices of X"),
    list(list(fe = list(d$year[-1])), "'fe' component \"fe1\" has 79 entries but X has 80 rows"),
    list(list(fe = data.frame(year = replace(d$year, 2, NA))), "'fe' component \"year\" contains NA values"),
    list(list(df_fe = "some"), "'df_fe' must be one of \"full\", \"nonnested\"")
  )
  for (case in cases)
    expect_error(do.call(vcov_robust, c(list(X, e), case[[1]])), case[[2]], fixed = TRUE)
  # HC2 with fixed effects given as factors is the full design's block
  Xy <- Matrix::sparse.model.matrix(~ x1 + x2 + firm + year, d)
  expect_lt(rel_diff(vcov_robust(X, e, fe = list(year = d$year), type = "HC2"),
                        vcov_robust(Xy, e, type = "HC2")[seq_len(ncol(X)), seq_len(ncol(X))]),
            1e-10)
})

test_that("2SLS with parm and fe equals the block of the full 2SLS covariance", {
  set.seed(96)
  n <- 300
  d <- data.frame(z1 = rnorm(n), z2 = rnorm(n), w = rnorm(n),
                  firm = factor(sample(20, n, replace = TRUE)), cl = sample(30, n, replace = TRUE))
  d$x <- d$z1 + d$z2 + rnorm(n)
  d$y <- 2 * d$x + d$w + as.integer(d$firm) / 5 + rnorm(n)
  X <- Matrix::sparse.model.matrix(~ x + w + firm, d)
  Z <- Matrix::sparse.model.matrix(~ z1 + z2 + w + firm, d)
  V <- make_V(Z, Z, X)
  Xhat <- Z %*% t(V)
  beta <- as.vector(Matrix::solve(Matrix::crossprod(Xhat), Matrix::crossprod(Xhat, d$y)))
  e <- as.vector(d$y - X %*% beta)
  full <- vcov_2sls(X, Z, e, cluster = d$cl)
  expect_lt(rel_diff(vcov_2sls(X, Z, e, cluster = d$cl, parm = c("x", "w")),
                        full[c("x", "w"), c("x", "w")]), 1e-10)
  small_X <- Matrix::sparse.model.matrix(~ x + w, d)
  small_Z <- Matrix::sparse.model.matrix(~ z1 + z2 + w, d)
  expect_lt(rel_diff(vcov_2sls(small_X, small_Z, e, cluster = d$cl, fe = d["firm"]),
                        full[1:3, 1:3]), 1e-10)
  expect_error(vcov_2sls(X, Z[, -4], e, parm = "x"),
               "the nuisance column \"w\" of X (not in 'parm') is not a column of Z", fixed = TRUE)
})

test_that("a covariance too large to hold is refused before it is allocated", {
  d <- fe_data(n = 100, seed = 97)
  X <- Matrix::sparse.model.matrix(~ x1 + x2 + firm + year, d)
  old <- options(tavlo.max_dense_bytes = 8 * 20^2)
  on.exit(options(old))
  expect_error(vcov_robust(X, rnorm(100)),
               sprintf("the covariance of all coefficients would be a dense %d x %d matrix",
                       ncol(X), ncol(X)), fixed = TRUE)
  expect_error(vcov_robust(X, rnorm(100)), "ask for the coefficients you need with 'parm'",
               fixed = TRUE)
  expect_identical(dim(vcov_robust(X, rnorm(100), parm = c("x1", "x2"))), c(2L, 2L))
})
