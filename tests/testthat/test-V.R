# make_V(X1, X2, X3) = (X3'X1)(X2'X2)^-1

dense_V <- function(X1, X2, X3) {
  # dense base-R reference
  crossprod(as.matrix(X3), as.matrix(X1)) %*% solve(crossprod(as.matrix(X2)))
}

first_form <- "warning: solve(): system is singular; attempting approx solution"

test_that("V agrees with dense algebra for every sparse form", {
  Z <- random_design(60, 5, 0.4, seed = 31)
  X <- random_design(60, 3, 0.4, seed = 32)
  expected <- dense_V(Z, Z, X)
  forms_Z <- general_forms(Z)
  forms_X <- general_forms(X)
  for (name in names(forms_Z)) {
    out <- with_console(make_V(forms_Z[[name]], forms_Z[[name]], forms_X[[name]]))
    expect_equal(out$value, expected, tolerance = 1e-10, label = name)
    expect_identical(out$console, "")
  }
  # X2 need not have as many rows as X1 and X3; V is q x k2
  X1 <- random_design(4, 2, 0.6, seed = 33)
  X2 <- random_design(7, 2, 0.6, seed = 34)
  X3 <- random_design(4, 3, 0.6, seed = 35)
  V <- make_V(X1, X2, X3)
  expect_identical(dim(V), c(3L, 2L))
  expect_equal(V, dense_V(X1, X2, X3), tolerance = 1e-10)
})

test_that("identity inputs give exact answers and a silent console", {
  for (k in 1:4) {
    I <- sparse_identity(k)
    out <- with_console(make_V(I, I, I))
    expect_identical(out$value, diag(k))
    expect_identical(out$console, "")
    expect_identical(make_V(I, 2 * I, I), diag(0.25, k))
  }
})

test_that("shape failures come in order and print nothing", {
  mm <- "matrix multiplication: incompatible matrix dimensions: 3x5 and 4x2"
  cases <- list(
    list(random_design(4, 2), random_design(6, 2), random_design(5, 3), mm),
    list(random_design(4, 2), random_design(6, 3), random_design(5, 3), mm),
    list(random_design(4, 2), random_design(6, 3), random_design(4, 1),
         "solve(): number of rows in given matrices must be the same")
  )
  for (case in cases) {
    out <- with_console(make_V(case[[1]], case[[2]], case[[3]]))
    expect_identical(class(out$value)[1], "std::logic_error")
    expect_identical(conditionMessage(out$value), case[[4]])
    expect_identical(out$console, "")
  }
})

test_that("a singular or badly conditioned X2'X2 gives the least-squares answer and one line", {
  I <- sparse_identity(2)
  cases <- list(
    list("all ones", sparseMatrix(i = c(1, 1), j = 1:2, x = 1, dims = c(1, 2)),
         first_form, matrix(0.25, 2, 2)),
    list("diag(1, 0)", sparseMatrix(i = 1, j = 1, x = 1, dims = c(2, 2)),
         first_form, diag(c(1, 0))),
    list("diag(1, 1e-9)", as(Diagonal(2, c(1, 1e-9)), "CsparseMatrix"),
         "warning: solve(): system is singular (rcond: 1e-18); attempting approx solution",
         diag(c(1, 0)))
  )
  for (case in cases) {
    out <- with_console(make_V(I, case[[2]], I))
    expect_identical(out$console, paste0("\n", case[[3]]), label = case[[1]])
    expect_equal(out$value, case[[4]], tolerance = 1e-12, label = case[[1]])
  }
  # a rank-deficient design: the pseudo-inverse answer
  Z <- random_design(30, 3, 0.5, seed = 36)
  Z2 <- cbind(Z, Z[, 1])
  X <- random_design(30, 2, 0.5, seed = 37)
  out <- with_console(make_V(Z2, Z2, X))
  pinv <- MASS_free_pinv(crossprod(as.matrix(Z2)))
  expect_match(out$console, "warning: solve(): system is singular", fixed = TRUE)
  expect_equal(out$value, crossprod(as.matrix(X), as.matrix(Z2)) %*% pinv, tolerance = 1e-8)
})

test_that("an infinite entry in X2'X2 fails after the warning line", {
  I <- sparse_identity(2)
  X2 <- sparseMatrix(i = c(1, 1), j = 1:2, x = c(Inf, 1), dims = c(2, 2))
  out <- with_console(make_V(I, X2, I))
  expect_identical(class(out$value)[1], "std::runtime_error")
  expect_identical(conditionMessage(out$value), "solve(): solution not found")
  expect_match(out$console, "^\nwarning: solve\\(\\): system is singular")
})

test_that("empty shapes and NaN in X1", {
  X3 <- random_design(5, 3)
  out <- with_console(make_V(Matrix(0, 5, 0, sparse = TRUE),
                             Matrix(0, 2, 0, sparse = TRUE), X3))
  expect_identical(out$value, matrix(0, 3, 0))
  out <- with_console(make_V(random_design(5, 2), random_design(6, 2),
                             Matrix(0, 5, 0, sparse = TRUE)))
  expect_identical(out$value, matrix(0, 0, 2))

  X1 <- random_design(6, 2, 0.6, seed = 38)
  X1@x[1] <- NaN
  out <- with_console(make_V(X1, random_design(8, 2, 0.6, seed = 39),
                             random_design(6, 3, 0.6, seed = 40)))
  expect_true(anyNA(out$value))
  expect_identical(out$console, "")
})

test_that("one R object as X1 and X2 gives what two equal objects give", {
  Z <- random_design(40, 4, 0.4, seed = 41)
  X <- random_design(40, 2, 0.4, seed = 42)
  Z_other <- Z
  Z_other@x <- Z@x + 0                         # a distinct object, equal values
  expect_identical(make_V(Z, Z, X), make_V(Z, Z_other, X))
  expect_identical(make_V(Z, Z, X), make_V(Z_other, Z, X))
})

test_that("the inputs are unchanged", {
  X1 <- random_design(6, 2)
  X3 <- random_design(6, 3, seed = 2)
  before <- list(X1, X3)
  make_V(X1, X1, X3)
  expect_identical(list(X1, X3), before)
})
