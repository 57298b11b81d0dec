# HC2 and HC3: the leverage adjustments (I - H_gg)^-1/2 and (I - H_gg)^-1,
# computed per cluster through a matrix of size min(rows, non-zero columns),
# against a dense base-R reference built from the n_g x n_g blocks.

test_that("clustered HC2 and HC3 equal the dense reference for large and small clusters", {
  f <- hc_design(n = 150, fe = 5, seed = 81)
  # 6 clusters of about 25 rows (more rows than the 7 columns: the small
  # k-side matrix), and 60 clusters of 2 or 3 rows (the n_g-side matrix)
  for (cl in list(sample(6, 150, replace = TRUE), rep(1:60, length.out = 150))) {
    for (type in c("HC2", "HC3")) {
      got <- vcov_robust(f$X, f$e, cluster = cl, type = type)
      ref <- dense_hc(f$X, f$e, cl, if (type == "HC2") 0.5 else 1)
      expect_lt(rel_diff(unname(got), ref), 1e-10,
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
    expect_lt(rel_diff(unname(got), ref), 1e-10, label = type)
  }
  # clubSandwich's CR2 uses the same pseudo-inverse square root
  skip_if_not_installed("clubSandwich")
  cr2 <- as.matrix(clubSandwich::vcovCR(fit, cluster = d$firm, type = "CR2"))
  expect_lt(rel_diff(vcov_robust(fit, cluster = ~ firm, type = "HC2"), cr2), 1e-10)
})

test_that("a row with leverage 1 contributes nothing to HC2 and HC3 without clusters", {
  f <- hc_design(n = 60, fe = 4, seed = 83)
  X <- cbind(f$X, single = c(1, rep(0, 59)))          # row 1 is fitted exactly
  e <- unname(lm.fit(as.matrix(X), f$y)$residuals)
  for (type in c("HC2", "HC3")) {
    got <- vcov_robust(X, e, type = type)
    expect_true(all(is.finite(got)))
    expect_lt(rel_diff(unname(got), dense_hc(X, e, seq_len(60), if (type == "HC2") 0.5 else 1)),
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

# Weighted least squares is least squares on the rows scaled by sqrt(w). On
# that model clustered HC3 is the leave-one-cluster-out jackknife exactly,
# and HC2 is Bell and McCaffrey's adjustment of it; the three ways of asking
# for a weighted covariance reach the same code.
weighted_paths <- list(
  matrix = function(f, cl, type, cadjust)
    vcov_robust(f$X, residuals(f$fit), cluster = cl, weights = f$d$w, type = type,
                cadjust = cadjust),
  lm = function(f, cl, type, cadjust)
    vcov_robust(f$fit, cluster = cl, type = type, cadjust = cadjust),
  fit_ols = function(f, cl, type, cadjust)
    vcov(fit_ols(y ~ x1 + x2 + fe, cbind(f$d, cl = cl), weights = ~ w, cluster = ~ cl,
                 type = type, cadjust = cadjust))
)

test_that("weighted clustered HC3 is the leave-one-cluster-out jackknife on every path", {
  f <- weighted_hc_fixture(seed = 85)
  b <- coef(f$fit)
  for (cl_name in names(f$clusterings)) {
    cl <- f$clusterings[[cl_name]]
    # the jackknife: the weighted lm refitted without each cluster (those
    # of weight 0 alone are not clusters of the fit)
    present <- unique(cl[f$d$w > 0])
    G <- length(present)
    drops <- vapply(present, function(g)
      coef(lm(y ~ x1 + x2 + fe, f$d[cl != g, ], weights = w)) - b, b)
    jackknife <- tcrossprod(drops)
    for (path in names(weighted_paths)) {
      label <- paste(cl_name, path)
      # (G - 1)/G times the jackknife without the adjustment G/(G - 1), the
      # jackknife itself with it
      got <- weighted_paths[[path]](f, cl, "HC3", FALSE)
      expect_lt(rel_diff(unname(got), unname(jackknife) * (G - 1) / G), 1e-10, label = label)
      got <- weighted_paths[[path]](f, cl, "HC3", TRUE)
      expect_lt(rel_diff(unname(got), unname(jackknife)), 1e-10, label = label)
    }
    # clubSandwich's CR3 on the weighted fit is the same jackknife
    # (its default target, inverse_var = FALSE for a weighted lm)
    if (requireNamespace("clubSandwich", quietly = TRUE)) {
      keep <- f$d$w > 0
      fit_kept <- lm(y ~ x1 + x2 + fe, f$d[keep, ], weights = w)
      cr3 <- as.matrix(clubSandwich::vcovCR(fit_kept, cluster = cl[keep], type = "CR3"))
      expect_lt(rel_diff(unname(cr3), unname(jackknife)), 1e-10, label = cl_name)
    }
  }
})

test_that("weighted clustered HC2 is that of the square-root weighted model on every path", {
  skip_if_not_installed("sandwich")
  f <- weighted_hc_fixture(seed = 86)
  keep <- f$d$w > 0
  # the weighted model as an unweighted lm on the scaled rows, without the
  # rows of weight 0 (sandwich would count them as clusters)
  scaled <- sqrt_weighted_lm(lm(y ~ x1 + x2 + fe, f$d[keep, ], weights = w))
  for (cl_name in names(f$clusterings)) {
    cl <- f$clusterings[[cl_name]]
    for (cadjust in c(TRUE, FALSE)) {
      for (type in c("HC2", "HC3")) {
        ref <- sandwich::vcovCL(scaled, cluster = cl[keep], type = type, cadjust = cadjust)
        for (path in names(weighted_paths)) {
          got <- weighted_paths[[path]](f, cl, type, cadjust)
          expect_lt(rel_diff(unname(got), unname(ref)), 1e-10,
                    label = paste(cl_name, type, cadjust, path))
        }
      }
    }
    # clubSandwich's CR2 on the same unweighted model (target I,
    # inverse_var = TRUE, its defaults there) is HC2 with the adjustment,
    # whose G/(G - 1) and (G - 1)/G cancel. On the weighted lm fit its CR2
    # forms the adjustment from another working variance (I by default)
    # and differs.
    if (requireNamespace("clubSandwich", quietly = TRUE)) {
      cr2 <- as.matrix(clubSandwich::vcovCR(scaled, cluster = cl[keep], type = "CR2"))
      expect_lt(rel_diff(unname(vcov_robust(f$fit, cluster = cl, type = "HC2")),
                            unname(cr2)), 1e-10, label = cl_name)
    }
  }
})

test_that("sandwich's weighted HC2 and HC3 adjust the weighted residuals, which differs", {
  skip_if_not_installed("sandwich")
  f <- weighted_hc_fixture(seed = 87)
  keep <- f$d$w > 0
  d <- f$d[keep, ]
  fit <- lm(y ~ x1 + x2 + fe, d, weights = w)
  sw <- sqrt(d$w)
  Xw <- sw * as.matrix(f$X[keep, ])
  ew <- sw * unname(residuals(fit))
  G <- length(unique(d$firm))
  for (type in c("HC2", "HC3")) {
    power <- if (type == "HC2") 0.5 else 1
    # sandwich::vcovCL() is the dense W_g^-1 f(I - H_gg) W_g form
    theirs <- sandwich::vcovCL(fit, cluster = d$firm, type = type, cadjust = FALSE)
    expect_lt(rel_diff(unname(theirs), dense_hc(Xw, ew, d$firm, power, w = d$w) * (G - 1) / G),
              1e-10, label = type)
    ours <- vcov_robust(fit, cluster = ~ firm, type = type, cadjust = FALSE)
    expect_lt(rel_diff(unname(ours), dense_hc(Xw, ew, d$firm, power) * (G - 1) / G), 1e-10,
              label = type)
    # with weights that vary within the clusters the two differ by a few
    # per cent here
    expect_gt(rel_diff(ours, theirs), 0.01, label = type)
    # they agree without clusters, and with weights constant within each
    # cluster, where W_g commutes with I - H_gg
    expect_lt(rel_diff(vcov_robust(fit, type = type, cadjust = FALSE),
                          sandwich::vcovHC(fit, type = type) * (nrow(d) - 1) / nrow(d)), 1e-10,
              label = type)
    flat <- lm(y ~ x1 + x2 + fe, transform(d, w = seq(0.5, 2, length.out = 20)[firm]),
               weights = w)
    expect_lt(rel_diff(vcov_robust(flat, cluster = ~ firm, type = type),
                          sandwich::vcovCL(flat, cluster = ~ firm, type = type)), 1e-10,
              label = type)
  }
})

test_that("weighted clustered HC2 and HC3 agree between absorbed fixed effects and the full design", {
  # the two paths compute the leverages differently (the fixed effects'
  # part of the hat matrix from their factor, or X'X of the whole sparse
  # design); both are those of the square-root weighted model
  set.seed(3)
  n <- 300
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), f = factor(sample(12, n, TRUE)),
                  h = factor(sample(5, n, TRUE)), cl = sample(20, n, TRUE), w = runif(n, 0.3, 3))
  d$y <- d$x1 + as.integer(d$f) / 4 + rnorm(n)
  X <- Matrix::sparse.model.matrix(~ x1 + x2 + f + h, d)
  e <- residuals(lm(y ~ x1 + x2 + f + h, d, weights = w))
  for (type in c("HC2", "HC3")) {
    fit <- fit_ols(y ~ x1 + x2 | f + h, d, cluster = ~ cl, weights = ~ w, type = type)
    V <- vcov_robust(X, e, cluster = d$cl, weights = d$w, type = type)
    expect_lt(rel_diff(vcov(fit), V[2:3, 2:3]), 1e-10, label = type)
  }
})
