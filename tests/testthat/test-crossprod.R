# The cross-products behind make_sandwich and make_V are accumulated row by
# row in blocks of rows; designs here are large enough to span many blocks,
# with empty rows and columns of very different fill.

test_that("X'X and X3'X1 over many row blocks agree with Matrix", {
  X <- blocky_design(60000, 12, seed = 61)
  X3 <- blocky_design(60000, 5, seed = 62)
  expect_gt(length(X@x), 3 * 65536)             # several blocks
  G <- as.matrix(Matrix::crossprod(X))          # Matrix's sparse product
  # make_sandwich(X, G) = G^-1
  expect_equal(make_sandwich(X, G), solve(G), tolerance = 1e-10)
  expect_equal(make_V(X, X, X3),
               as.matrix(Matrix::crossprod(X3, X) %*% Matrix::solve(Matrix::crossprod(X))),
               tolerance = 1e-10)
})

test_that("the correction term over many row blocks agrees with dense algebra", {
  set.seed(63)
  Z <- blocky_design(50000, 7, seed = 64)
  X <- blocky_design(30000, 4, seed = 65)
  u <- rnorm(50000)
  e <- rnorm(30000)
  C <- matrix(rnorm(28), 4)
  s <- Matrix::crossprod(X, e) - C %*% Matrix::crossprod(Z, u)  # other association
  expect_equal(make_meat(X, Z, u, e, C), tcrossprod(as.vector(s)), tolerance = 1e-9)
})

test_that("a non-finite u_r at an empty row of Z reaches the correction term", {
  # P = C Z' has a zero column there, and 0 * NaN is NaN in the product P u
  Z <- sparseMatrix(i = c(1, 3), j = c(1, 2), x = c(1, 2), dims = c(3, 2))
  C <- diag(2)
  r <- make_meat(Matrix(0, 2, 2, sparse = TRUE), Z, c(1, NaN, 1), c(0, 0), C)
  expect_true(all(is.nan(r)))
  r <- make_meat(Matrix(0, 2, 2, sparse = TRUE), Z, c(1, 5, 1), c(0, 0), C)
  expect_identical(r, tcrossprod(c(1, 2)))
})
