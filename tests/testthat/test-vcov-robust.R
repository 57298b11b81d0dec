# vcov_robust() against sandwich::vcovCL() on lm fits.

test_that("vcov_robust equals sandwich::vcovCL on the Petersen data", {
  skip_if_not_installed("sandwich")
  data("PetersenCL", package = "sandwich", envir = environment())
  fit <- lm(y ~ x + factor(year), data = PetersenCL)
  X <- Matrix::sparse.model.matrix(~ x + factor(year), PetersenCL)
  V <- vcov_robust(X, residuals(fit), cluster = PetersenCL$firm)
  expect_lt(rel_diff(V, sandwich::vcovCL(fit, cluster = ~ firm), each = TRUE), 1e-10)
  expect_identical(dimnames(V), list(colnames(X), colnames(X)))
})

test_that("vcov_robust equals sandwich::vcovCL over type, cadjust, clusters and classes", {
  skip_if_not_installed("sandwich")
  f <- fe_regression()
  forms <- general_forms(f$X)
  grid <- expand.grid(type = c("HC0", "HC1"), cadjust = c(TRUE, FALSE),
                      clustered = c(TRUE, FALSE), form = names(forms),
                      stringsAsFactors = FALSE)
  for (r in seq_len(nrow(grid))) {
    g <- grid[r, ]
    cl <- if (g$clustered) f$d$cl else NULL
    got <- vcov_robust(forms[[g$form]], f$e, cluster = cl, type = g$type,
                        cadjust = g$cadjust)
    ref <- if (g$clustered)
      sandwich::vcovCL(f$fit, cluster = f$d$cl, type = g$type, cadjust = g$cadjust)
    else sandwich::vcovCL(f$fit, type = g$type, cadjust = g$cadjust)
    expect_lt(rel_diff(unname(got), unname(ref), each = TRUE), 1e-10,
              label = paste(g, collapse = "/"))
  }
  # a dense design gives the same answer
  expect_equal(vcov_robust(as.matrix(f$X), f$e, f$d$cl),
               vcov_robust(f$X, f$e, f$d$cl), tolerance = 1e-12)
})

test_that("singleton clusters and a single cluster behave as in sandwich", {
  skip_if_not_installed("sandwich")
  f <- fe_regression(n = 120, G = 10, seed = 42)
  cl <- f$d$cl
  cl[1:15] <- 100 + 1:15                       # fifteen singletons
  expect_lt(rel_diff(unname(vcov_robust(f$X, f$e, cl)),
                     unname(sandwich::vcovCL(f$fit, cluster = cl)), each = TRUE), 1e-10)
  # one cluster: its score X'e is zero by the normal equations, so the
  # covariance vanishes up to rounding (sandwich itself fails on this case)
  one <- rep(1, nrow(f$X))
  V_one <- vcov_robust(f$X, f$e, one, cadjust = FALSE)
  expect_lt(max(abs(V_one)), 1e-20 * max(abs(vcov_robust(f$X, f$e))) + 1e-24)
  expect_error(vcov_robust(f$X, f$e, one),
               "'cluster' has a single cluster, so the adjustment G/(G - 1) is undefined",
               fixed = TRUE)
})

test_that("the argument checks fire with messages naming the argument", {
  f <- fe_regression(n = 60, G = 6, seed = 43)
  X <- f$X
  e <- f$e
  cl <- f$d$cl
  cases <- list(
    list(list(X, e[-1], cl), "'residuals' has 59 entries but X has 60 rows"),
    list(list(X, e, cl[-1]), "'cluster' has 59 entries but X has 60 rows"),
    list(list(X, replace(e, 3, NA), cl), "'residuals' contains NA values"),
    list(list(X, e, replace(cl, 3, NA)), "'cluster' contains NA values"),
    list(list(X, as.character(e), cl), "'residuals' must be a numeric vector"),
    list(list(X, cbind(e, e), cl), "'residuals' must be a numeric vector"),
    list(list(matrix(letters, 2), e, cl), "'X' must be numeric, not character"),
    list(list(list(1), e, cl), "'X' must be a sparse matrix of the Matrix package"),
    list(list(X, e, list(cl, cl[-1])), "'cluster' (dimension 2) has 59 entries but X has 60 rows")
  )
  for (case in cases) {
    expect_error(do.call(vcov_robust, case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_error(vcov_robust(X, e, type = "HC4"),
               "'type' must be one of \"HC0\", \"HC1\", \"HC2\", \"HC3\", not \"HC4\"", fixed = TRUE)
})

test_that("a singular X'X is an error, never a silent answer", {
  f <- fe_regression(n = 80, fe = 4, seed = 44)
  dummies <- Matrix::sparse.model.matrix(~ 0 + fe, f$d)
  trap <- cbind(f$X, dummies[, 1])              # a dummy twice
  expect_error(vcov_robust(trap, f$e, f$d$cl), "^inv\\(\\): matrix is singular")
  empty <- cbind(f$X, Matrix::Matrix(0, nrow(f$X), 1, sparse = TRUE))
  expect_error(vcov_robust(empty, f$e, f$d$cl), "^inv\\(\\): matrix is singular")
})
