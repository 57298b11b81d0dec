# vcov_2sls() against a dense base-R computation of the same estimator.

dense_2sls_vcov <- function(X, Z, e, cluster, type, cadjust) {
  X <- as.matrix(X)
  Z <- as.matrix(Z)
  n <- nrow(X)
  Xhat <- Z %*% solve(crossprod(Z), crossprod(Z, X))      # first-stage fit
  bread <- solve(crossprod(Xhat))
  scores <- rowsum(Xhat * e, cluster)                      # X̂_g' e_g, one row per g
  G <- nrow(scores)
  adj <- if (cadjust) G / (G - 1) else 1
  if (type == "HC1") adj <- adj * (n - 1) / (n - ncol(X))
  adj * bread %*% crossprod(scores) %*% bread
}

test_that("vcov_2sls equals the dense 2SLS sandwich over type, cadjust and clusters", {
  f <- iv_fixture()
  grid <- expand.grid(type = c("HC0", "HC1"), cadjust = c(TRUE, FALSE),
                      clustered = c(TRUE, FALSE), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(grid))) {
    g <- grid[r, ]
    cl <- if (g$clustered) f$cl else NULL
    got <- vcov_2sls(f$X, f$Z, f$e, cluster = cl, type = g$type, cadjust = g$cadjust)
    ref <- dense_2sls_vcov(f$X, f$Z, f$e, if (g$clustered) f$cl else seq_along(f$e),
                           g$type, g$cadjust)
    expect_equal(unname(got), unname(ref), tolerance = 1e-10,
                 label = paste(g, collapse = "/"))
  }
  V <- vcov_2sls(f$X, f$Z, f$e, f$cl)
  expect_identical(dimnames(V), list(colnames(f$X), colnames(f$X)))
})

test_that("vcov_2sls accepts every sparse form and agrees with OLS when Z = X", {
  f <- iv_fixture(n = 150, seed = 52)
  ref <- vcov_2sls(f$X, f$Z, f$e, f$cl)
  fx <- general_forms(f$X)
  fz <- general_forms(f$Z)
  for (name in names(fx)) {
    expect_equal(unname(vcov_2sls(fx[[name]], fz[[name]], f$e, f$cl)), unname(ref),
                 tolerance = 1e-12, label = name)
  }
  # exactly identified by X itself: 2SLS is OLS
  expect_equal(vcov_2sls(f$X, f$X, f$e, f$cl, type = "HC1"),
               vcov_robust(f$X, f$e, f$cl, type = "HC1"), tolerance = 1e-10)
})

test_that("vcov_2sls checks its arguments", {
  f <- iv_fixture(n = 100, seed = 53)
  expect_error(vcov_2sls(f$X, f$Z[-1, ], f$e, f$cl), "'Z' has 99 rows but X has 100 rows",
               fixed = TRUE)
  expect_error(vcov_2sls(f$X, f$Z[, 1:3], f$e, f$cl),
               "'Z' has 3 columns but X has 7: the model is not identified", fixed = TRUE)
  expect_error(vcov_2sls(f$X, f$Z, f$e[-1], f$cl), "'residuals' has 99 entries",
               fixed = TRUE)
  expect_error(vcov_2sls(f$X, f$Z, f$e, rep(1, 100)), "single cluster", fixed = TRUE)
  expect_error(vcov_2sls(f$X, cbind(f$Z, f$Z[, 2]), f$e, f$cl),
               "^inv\\(\\): matrix is singular: Z'Z")
})
