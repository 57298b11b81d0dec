# HC2 and HC3: the leverage adjustments (I - H_gg)^-1/2 and (I - H_gg)^-1,
# computed per cluster through a matrix of size min(rows, non-zero columns),
# against a dense base-R reference built from the n_g x n_g blocks.

# sum_g s_g s_g' sandwich with s_g = X_g' f(I - H_gg) e_g, where directions
# of I - H_gg with eigenvalue (numerically) 0 get 0: the Moore-Penrose choice.
dense_hc <- function(X, e, cl, power) {
  X <- as.matrix(X)
  B <- solve(crossprod(X))
  M <- matrix(0, ncol(X), ncol(X))
  for (g in unique(cl)) {
    i <- cl == g
    Xg <- X[i, , drop = FALSE]
    ev <- eigen(diag(sum(i)) - Xg %*% B %*% t(Xg), symmetric = TRUE)
    f <- ifelse(ev$values < .Machine$double.eps^(1 / 1.3), 0, ev$values^-power)
    M <- M + tcrossprod(crossprod(Xg, ev$vectors %*% (f * crossprod(ev$vectors, e[i]))))
  }
  B %*% M %*% B
}

hc_design <- function(n, fe, seed) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = rnorm(n), fe = factor(sample(fe, n, replace = TRUE)))
  X <- Matrix::sparse.model.matrix(~ x + z + fe, d)
  y <- as.vector(X %*% rnorm(ncol(X))) + rnorm(n)
  list(d = d, X = X, y = y, e = unname(lm.fit(as.matrix(X), y)$residuals))
}

test_that("clustered HC2 and HC3 equal the dense reference for large and small clusters", {
  f <- hc_design(n = 150, fe = 5, seed = 81)
  # 6 clusters of about 25 rows (more rows than the 7 columns: the small
  # k-side matrix), and 60 clusters of 2 or 3 rows (the n_g-side matrix)
  for (cl in list(sample(6, 150, replace = TRUE), rep(1:60, length.out = 150))) {
    for (type in c("HC2", "HC3")) {
      got <- vcov_robust(f$X, f$e, cluster = cl, type = type)
      ref <- dense_hc(f$X, f$e, cl, if (type == "HC2") 0.5 else 1)
      expect_lt(scaled_diff(unname(got), ref), 1e-10,
                label = paste(type, length(unique(cl)), "clusters"))
    }
  }
})

test_that("directions fitted exactly get the pseudo-inverse, not NaN", {
  # firm dummies with firm clusters: each cluster's dummy lies in the column
  # space of X, so I - H_gg has an eigenvalue 0 (sandwich's HC2 is NaN here)
  set.seed(82)
  n <- 120
  d <- data.frame(x = rnorm(n), firm = factor(sample(10, n, replace = TRUE)))
  d$y <- d$x + as.integer(d$firm) / 4 + rnorm(n)
  fit <- lm(y ~ x + firm, d)
  X <- Matrix::sparse.model.matrix(~ x + firm, d)
  for (type in c("HC2", "HC3")) {
    got <- vcov_robust(fit, cluster = ~ firm, type = type)
    expect_true(all(is.finite(got)), label = type)
    ref <- dense_hc(X, residuals(fit), d$firm, if (type == "HC2") 0.5 else 1)
    expect_lt(scaled_diff(unname(got), ref), 1e-10, label = type)
  }
  # clubSandwich's CR2 uses the same pseudo-inverse square root
  skip_if_not_installed("clubSandwich")
  cr2 <- as.matrix(clubSandwich::vcovCR(fit, cluster = d$firm, type = "CR2"))
  expect_lt(scaled_diff(vcov_robust(fit, cluster = ~ firm, type = "HC2"), cr2), 1e-10)
})

test_that("a row with leverage 1 contributes nothing to HC2 and HC3 without clusters", {
  f <- hc_design(n = 60, fe = 4, seed = 83)
  X <- cbind(f$X, single = c(1, rep(0, 59)))          # row 1 is fitted exactly
  e <- unname(lm.fit(as.matrix(X), f$y)$residuals)
  for (type in c("HC2", "HC3")) {
    got <- vcov_robust(X, e, type = type)
    expect_true(all(is.finite(got)))
    expect_lt(scaled_diff(unname(got), dense_hc(X, e, seq_len(60), if (type == "HC2") 0.5 else 1)),
              1e-10, label = type)
  }
})

test_that("a single cluster behaves as documented for every type", {
  f <- hc_design(n = 40, fe = 3, seed = 84)
  one <- rep(1, 40)
  for (type in c("HC0", "HC1", "HC2", "HC3"))
    expect_error(vcov_robust(f$X, f$e, cluster = one, type = type),
                 "'cluster' has a single cluster, so the adjustment G/(G - 1) is undefined",
                 fixed = TRUE)
  # without the adjustment, HC2 and HC3 carry sandwich's (G - 1)/G = 0
  expect_identical(max(abs(vcov_robust(f$X, f$e, cluster = one, type = "HC2", cadjust = FALSE))), 0)
})
