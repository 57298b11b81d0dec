# Odd but plausible inputs get the natural answer: columns on very different
# scales, cluster ids of any storage type, empty designs and an older
# argument order. Regressions from an adversarial pass: each case once gave
# a wrong answer or an error.

test_that("the singularity test does not depend on the scale of a column", {
  f <- ols_fixture()
  # revenue in dollars: the regressor's sd is about 1e9
  scaled <- f$X
  scaled[, "x"] <- scaled[, "x"] * 1e9
  V <- vcov_robust(f$X, f$e, cluster = f$d$g)
  V_scaled <- vcov_robust(scaled, f$e, cluster = f$d$g)
  D <- diag(c(1, 1e-9, 1))
  expect_lt(rel_diff(unname(V_scaled), unname(D %*% V %*% D)), 1e-8)
  # an instrument scaled by 1e9 leaves the 2SLS covariance unchanged
  Z <- cbind(f$X, w = f$d$x + rnorm(80))
  Z_scaled <- Z
  Z_scaled[, "w"] <- Z_scaled[, "w"] * 1e9
  expect_lt(rel_diff(vcov_2sls(f$X, Z_scaled, f$e, f$d$g), vcov_2sls(f$X, Z, f$e, f$d$g)),
            1e-8)
  # a nearly collinear design (reciprocal condition number about 1e-15 once
  # the columns are scaled) is refused, naming the column
  near <- cbind(f$X, x_again = f$X[, "x"] + 1e-8 * rnorm(80))
  expect_error(vcov_robust(near, f$e),
               "inv(): matrix is singular: X'X has reciprocal condition number", fixed = TRUE)
  expect_error(vcov_robust(near, f$e), "column \"x_again\" is (nearly) a combination", fixed = TRUE)
})

test_that("odd but plausible arguments get the natural answer", {
  f <- ols_fixture()
  X <- f$X
  e <- f$e
  g <- f$d$g
  V <- vcov_robust(X, e, cluster = g)
  expect_identical(vcov_robust(X, e, cluster = as.raw(g)), V)
  when <- as.POSIXlt("2026-01-01", tz = "UTC") + 86400 * g
  expect_identical(vcov_robust(X, e, cluster = when), V)
  expect_identical(dim(vcov_robust(X[, 0], e)), c(0L, 0L))
  expect_identical(dim(vcov_2sls(X[, 0], X[, 0], e)), c(0L, 0L))
  Z <- cbind(X, w = f$d$x + rnorm(80))
  expect_identical(twostep_correction(X, Z, e, matrix(1.5), "x"),
                   twostep_correction(X, Z, e, 1.5, "x"))
})

test_that("two-step clusters are matched by value whatever their storage type", {
  n <- 90
  list2env(twostep_inputs(n, 102), environment())
  ids <- 100000L + sample(9, n, replace = TRUE)
  V <- vcov_twostep(X, Z, e, u, C, cluster = ids, first_cluster = ids)
  # 1e5 + 1 as a double in one stage and an integer in the other is one
  # cluster (as.character() made "1e+05" of one and "100000" of the other)
  expect_equal(vcov_twostep(X, Z, e, u, C, cluster = as.numeric(ids), first_cluster = ids), V,
               tolerance = 1e-14)
  expect_equal(vcov_twostep(X, Z, e, u, C, cluster = factor(ids), first_cluster = ids), V,
               tolerance = 1e-14)
  expect_error(vcov_twostep(X, Z, e, u, C, cluster = paste0("f", ids), first_cluster = ids),
               "the cluster ids of the two stages cannot be matched", fixed = TRUE)
})

test_that("the old argument order of vcov_twostep still works, with a warning", {
  list2env(twostep_inputs(50, 103), environment())
  expect_warning(old <- vcov_twostep(X, e, Z, u, C), "vcov_twostep(X, residuals, Z, ...) is deprecated",
                 fixed = TRUE)
  expect_identical(old, vcov_twostep(X, Z, e, u, C))
})
