# vcov_twostep() against the sandwich of both stages stacked as one
# M-estimator, psi_i = (Z_i'u_i, X_i'e_i), computed densely in base R
# (stacked_block() in helper-references.R).

test_that("with the helper's C, vcov_twostep equals the stacked sandwich", {
  f <- twostep_fit()
  C <- twostep_correction(f$X, f$Z1, f$e, f$coef, "w_hat")
  # the mean-zero term of D matters here: without it the answer moves
  C_without <- f$coef * make_V(f$Z1, f$Z1, f$X)
  expect_gt(max(abs(C - C_without)), 1e-3)
  expect_identical(dimnames(C), list(colnames(f$X), colnames(f$Z1)))
  oracle <- stacked_block(f$X, f$e, f$cl2, f$Z1, f$u, f$cl1, f$Z1, f$coef, f$gen)
  forms_X <- general_forms(f$X)
  forms_Z <- general_forms(f$Z1)
  for (name in names(forms_X)) {
    V <- vcov_twostep(forms_X[[name]], forms_Z[[name]], f$e, f$u, C, cluster = f$cl2,
                      type = "HC0", cadjust = FALSE)
    expect_equal(unname(V), unname(oracle), tolerance = 1e-8, label = name)
  }
  # the helper also takes the column by index
  expect_identical(twostep_correction(f$X, f$Z1, f$e, f$coef, 6), C)
  # one cluster per row
  oracle_hc <- stacked_block(f$X, f$e, seq_along(f$e), f$Z1, f$u, seq_along(f$e),
                             f$Z1, f$coef, f$gen)
  expect_equal(unname(vcov_twostep(f$X, f$Z1, f$e, f$u, C, type = "HC0", cadjust = FALSE)),
               unname(oracle_hc), tolerance = 1e-8)
})

test_that("a first stage on other rows is matched through first_cluster", {
  f <- twostep_fit(n = 250, m = 180, seed = 72)
  # C = -D (Z1'Z1)^-1 with D from the second stage's rows
  X <- as.matrix(f$X); Z2 <- as.matrix(f$Z2); Z1 <- as.matrix(f$Z1)
  D <- -f$coef * crossprod(X, Z2) + diag(ncol(X))[, f$gen] %*% crossprod(f$e, Z2)
  C <- -D %*% solve(crossprod(Z1))
  oracle <- stacked_block(f$X, f$e, f$cl2, f$Z1, f$u, f$cl1, f$Z2, f$coef, f$gen)
  V <- vcov_twostep(f$X, f$Z1, f$e, f$u, C, cluster = f$cl2, first_cluster = f$cl1,
                    type = "HC0", cadjust = FALSE)
  expect_equal(unname(V), unname(oracle), tolerance = 1e-8)
  # the first stage's rows in another order give the same answer
  o <- sample(nrow(f$Z1))
  V2 <- vcov_twostep(f$X, f$Z1[o, ], f$e, f$u[o], C, cluster = f$cl2,
                     first_cluster = f$cl1[o], type = "HC0", cadjust = FALSE)
  expect_equal(V2, V, tolerance = 1e-12)
  # a cluster of one stage only contributes that stage's term
  cl1 <- f$cl1
  cl1[cl1 == 3] <- 99
  oracle99 <- stacked_block(f$X, f$e, f$cl2, f$Z1, f$u, cl1, f$Z2, f$coef, f$gen)
  V99 <- vcov_twostep(f$X, f$Z1, f$e, f$u, C, cluster = f$cl2, first_cluster = cl1,
                      type = "HC0", cadjust = FALSE)
  expect_equal(unname(V99), unname(oracle99), tolerance = 1e-8)
})

test_that("with C = 0 the result is vcov_robust's; the meat is make_meat's sum", {
  f <- twostep_fit(n = 120, seed = 73)
  C0 <- matrix(0, ncol(f$X), ncol(f$Z1))
  for (type in c("HC0", "HC1")) {
    expect_equal(vcov_twostep(f$X, f$Z1, f$e, f$u, C0, cluster = f$cl2, type = type),
                 vcov_robust(f$X, f$e, cluster = f$cl2, type = type), tolerance = 1e-12)
  }
  # summing make_meat over the clusters gives the same covariance
  C <- twostep_correction(f$X, f$Z1, f$e, f$coef, "w_hat")
  meat <- Reduce(`+`, lapply(unique(f$cl2), function(g) {
    r <- f$cl2 == g
    make_meat(f$X[r, , drop = FALSE], f$Z1[r, , drop = FALSE], f$u[r], f$e[r], C)
  }))
  expect_equal(unname(vcov_twostep(f$X, f$Z1, f$e, f$u, C, cluster = f$cl2, type = "HC0",
                                   cadjust = FALSE)),
               make_sandwich(f$X, meat), tolerance = 1e-10)
})

test_that("the argument checks fire", {
  f <- twostep_fit(n = 60, m = 50, G = 5, seed = 74)
  C <- matrix(0, 6, 6)
  cases <- list(
    list(list(f$X, f$Z1, f$e, f$u, C[-1, ], f$cl2, f$cl1),
         "'correction_map' is 5 x 6 but must be 6 x 6 (columns of X by columns of Z)"),
    list(list(f$X, f$Z1, f$e, f$u, C[, -1], f$cl2, f$cl1),
         "'correction_map' is 6 x 5 but must be 6 x 6"),
    list(list(f$X, f$Z1, f$e, f$u, as.data.frame(C), f$cl2, f$cl1),
         "'correction_map' must be a numeric matrix"),
    list(list(f$X, f$Z1, f$e[-1], f$u, C, f$cl2, f$cl1),
         "'residuals' has 59 entries but X has 60 rows"),
    list(list(f$X, f$Z1, f$e, f$u[-1], C, f$cl2, f$cl1),
         "'first_residuals' has 49 entries but Z has 50 rows"),
    list(list(f$X, f$Z1, f$e, f$u, C, f$cl2, f$cl1[-1]),
         "'first_cluster' has 49 entries but Z has 50 rows"),
    list(list(f$X, f$Z1, f$e, f$u, C, f$cl2),
         "'first_cluster' is needed: 'Z' has 50 rows but X has 60"),
    list(list(f$X, f$Z1, f$e, f$u, C),
         "'Z' has 50 rows but X has 60: give 'cluster' and 'first_cluster'"),
    list(list(f$X, f$Z1, f$e, f$u, C, NULL, f$cl1),
         "'cluster' is needed when 'first_cluster' is given"),
    list(list(f$X, f$Z1, f$e, f$u, C, rep(1, 60), rep(1, 50)),
         "'cluster' has a single cluster")
  )
  for (case in cases) expect_error(do.call(vcov_twostep, case[[1]]), case[[2]], fixed = TRUE)
  g <- twostep_fit(n = 60, seed = 75)
  expect_error(twostep_correction(g$X, g$Z1[-1, ], g$e, g$coef, "w_hat"),
               "'Z' has 59 rows but X has 60", fixed = TRUE)
  expect_error(twostep_correction(g$X, g$Z1, g$e, g$coef, "nope"),
               "'generated': X has no column \"nope\"", fixed = TRUE)
  expect_error(twostep_correction(g$X, g$Z1, g$e, g$coef, 7),
               "'generated' must be a column index from 1 to 6", fixed = TRUE)
  expect_error(twostep_correction(g$X, g$Z1, g$e, c(1, 2), 6),
               "'coef' must be a single finite number", fixed = TRUE)
})
