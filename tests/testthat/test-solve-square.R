# make_V solves (X2'X2) S = X1'X3 with the factorisation that suits X2'X2
# (LU, Cholesky for a matrix that looks positive definite, a band solver for
# a large banded one). A system whose reciprocal condition number is below
# eps gets one warning line that quotes the estimate of that factorisation,
# then the least-squares answer.

# The warning line for an rcond estimate, as the C++ stream writes a double.
singular_line <- function(rcond) {
  paste0("\nwarning: solve(): system is singular (rcond: ",
         formatC(rcond, digits = 6, format = "g"), "); attempting approx solution")
}

test_that("the warning quotes the rcond of the factorisation that solved the system", {
  # X2'X2 exactly as make_V forms it
  gram_of <- function(X2) .Call(tavlo:::`_tavlo_crossprod`, X2)
  cholesky_rcond <- function(G)      # LAPACK's dpocon on the lower Cholesky factor
    Matrix::rcond(as(forceSymmetric(Matrix(G), "L"), "dpoMatrix"), "O")
  set.seed(101)
  M <- diag(20) + 0.05 * matrix(rnorm(400), 20)
  n <- 40
  band <- bandSparse(n, n, k = 0:1, diagonals = list(c(rep(1, n - 1), 1e-8), rep(0.5, n - 1)))
  cases <- list(
    # 3 x 3, symmetric but too small to be taken for positive definite: LU
    list("LU", diag(c(1, 1, 1e-9)) %*% matrix(c(2, 1, 0, 1, 3, 1, 0.5, 1, 4), 3),
         function(G) base::rcond(G, "O")),
    # 20 x 20, looks positive definite: Cholesky, whose estimate differs from LU's
    list("Cholesky", diag(c(rep(1, 19), 1e-8)) %*% M, cholesky_rcond),
    # 40 x 40 tridiagonal X2'X2: the band solver
    list("band", band, function(G) base::rcond(G, "O"))
  )
  for (case in cases) {
    X2 <- as(as(Matrix(case[[2]], sparse = TRUE), "CsparseMatrix"), "generalMatrix")
    G <- gram_of(X2)
    I <- sparse_identity(ncol(X2))
    out <- with_console(make_V(I, X2, I))
    expect_identical(out$console, singular_line(case[[3]](G)), label = case[[1]])
    expect_equal(out$value, MASS_free_pinv(G), tolerance = 1e-6, label = case[[1]])
  }
  G <- gram_of(as(as(Matrix(cases[[2]][[2]], sparse = TRUE), "CsparseMatrix"), "generalMatrix"))
  expect_false(identical(formatC(cholesky_rcond(G), digits = 6, format = "g"),
                         formatC(base::rcond(G, "O"), digits = 6, format = "g")))
})
