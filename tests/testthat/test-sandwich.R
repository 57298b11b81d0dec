# make_sandwich(X, M) = (X'X)^-1 M (X'X)^-1

dense_sandwich <- function(X, M) {
  B <- solve(crossprod(as.matrix(X)))   # dense base-R reference
  B %*% M %*% B
}

test_that("the sandwich agrees with dense algebra for every sparse form", {
  X <- random_design(40, 4, density = 0.4, seed = 11)
  set.seed(12)
  M <- crossprod(matrix(rnorm(16), 4))
  for (name in names(general_forms(X))) {
    got <- make_sandwich(general_forms(X)[[name]], M)
    expect_equal(got, dense_sandwich(X, M), tolerance = 1e-10, label = name)
  }
  # a non-symmetric M is not symmetrised
  M2 <- matrix(1:16, 4)
  expect_equal(make_sandwich(X, M2), dense_sandwich(X, M2), tolerance = 1e-10)
})

test_that("exact cases: identity, scaled identity, one column, no columns", {
  set.seed(13)
  M <- matrix(rnorm(9), 3)
  expect_identical(make_sandwich(sparse_identity(3), M), M)
  expect_identical(make_sandwich(2 * sparse_identity(3), M), M / 16)
  x <- sparseMatrix(i = 1:3, j = c(1, 1, 1), x = c(1, 2, 2))
  expect_equal(make_sandwich(x, matrix(81)), matrix(1), tolerance = 1e-14)
  expect_identical(make_sandwich(Matrix(0, 4, 0, sparse = TRUE), matrix(0, 0, 0)),
                   matrix(0, 0, 0))
})

test_that("failures come in order: singular G, then columns of M, then rows", {
  X <- random_design(5, 3, density = 0.6, seed = 14)
  empty_col <- X
  empty_col[, 2] <- 0
  empty_col <- drop0(empty_col)
  cases <- list(
    list(Matrix(0, 4, 0, sparse = TRUE), matrix(0, 2, 0), "std::logic_error",
         "matrix multiplication: incompatible matrix dimensions: 0x0 and 2x0"),
    list(empty_col, diag(3), "std::runtime_error", "inv(): matrix is singular"),
    list(empty_col, matrix(0, 2, 5), "std::runtime_error", "inv(): matrix is singular"),
    list(X, matrix(0, 3, 2), "std::logic_error",
         "matrix multiplication: incompatible matrix dimensions: 3x2 and 3x3"),
    list(X, matrix(0, 2, 3), "std::logic_error",
         "matrix multiplication: incompatible matrix dimensions: 3x3 and 2x3"),
    list(X, matrix(0, 2, 2), "std::logic_error",
         "matrix multiplication: incompatible matrix dimensions: 2x2 and 3x3")
  )
  for (case in cases) {
    out <- with_console(make_sandwich(case[[1]], case[[2]]))
    expect_identical(class(out$value)[1], case[[3]], label = case[[4]])
    expect_identical(conditionMessage(out$value), case[[4]])
    expect_identical(out$console, "")
  }
})

test_that("the sandwich writes nothing and leaves its inputs unchanged", {
  X <- random_design(30, 3, seed = 15)
  M <- diag(3) + 0.5
  X_before <- X
  M_before <- M + 0
  out <- with_console(make_sandwich(X, M))
  expect_identical(out$console, "")
  expect_identical(X, X_before)
  expect_identical(M, M_before)
})
