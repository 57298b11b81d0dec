# make_meat(D, Z, u, e, C) = s s' with s = D'e - (C Z') u

dense_meat <- function(D, Z, u, e, C) {
  s <- crossprod(as.matrix(D), e) - (C %*% t(as.matrix(Z))) %*% u   # dense reference
  tcrossprod(drop(s))
}

test_that("the meat agrees with dense algebra for every sparse form", {
  f <- meat_fixture()
  expected <- dense_meat(f$D, f$Z, f$u, f$e, f$C)
  for (name in names(general_forms(f$D))) {
    got <- make_meat(general_forms(f$D)[[name]], general_forms(f$Z)[[name]],
                     f$u, f$e, f$C)
    expect_equal(got, expected, tolerance = 1e-12, label = name)
  }
})

test_that("edge shapes: k = 0, k = 1, n = 0 and m = 0", {
  f <- meat_fixture()
  empty <- function(r, c) Matrix(0, r, c, sparse = TRUE)
  expect_identical(make_meat(empty(7, 0), f$Z, f$u, f$e, matrix(0, 0, 2)),
                   matrix(0, 0, 0))
  d1 <- sparseMatrix(i = c(1, 3), j = c(1, 1), x = c(2, -1), dims = c(3, 1))
  s1 <- 2 * 1 + (-1) * 4 - sum(c(0.5, 0.25) * c(1, 1)) * 2
  expect_equal(make_meat(d1, sparse_identity(2), c(2, 2), c(1, 0, 4),
                         matrix(c(0.5, 0.25), 1)), matrix(s1 * s1), tolerance = 1e-15)
  # n = 0: only the correction term, c c'
  cterm <- f$C %*% t(as.matrix(f$Z)) %*% f$u
  expect_equal(make_meat(empty(0, 3), f$Z, f$u, numeric(0), f$C),
               tcrossprod(drop(cterm)), tolerance = 1e-12)
  # m = 0: only the direct term, d d'
  expect_equal(make_meat(f$D, empty(0, 2), numeric(0), f$e, f$C),
               tcrossprod(drop(crossprod(as.matrix(f$D), f$e))), tolerance = 1e-12)
  # sparse inputs without stored entries give zero terms
  expect_identical(make_meat(empty(7, 3), empty(5, 2), f$u, f$e, f$C),
                   matrix(0, 3, 3))
})

test_that("the result is symmetric bit for bit, NaN included", {
  f <- meat_fixture(n = 40, k = 9, m = 30, j = 6, seed = 22)
  r <- make_meat(f$D, f$Z, f$u, f$e, f$C)
  expect_same(r, t(r), "r against t(r)")
  f$C[2, 3] <- NaN
  f$e[5] <- Inf
  r <- make_meat(f$D, f$Z, f$u, f$e, f$C)
  expect_true(anyNA(r))
  expect_same(r, t(r), "r against t(r) with NaN")
})

test_that("only stored entries take part: a NaN at an empty row does not reach the result", {
  f <- meat_fixture()
  D <- f$D
  D[4, ] <- 0
  D <- drop0(D)
  e <- f$e
  e[4] <- NaN
  r <- make_meat(D, f$Z, f$u, e, f$C)
  expect_false(anyNA(r))
  e[4] <- 0
  expect_equal(r, dense_meat(D, f$Z, f$u, e, f$C), tolerance = 1e-12)
})

test_that("the size tests run in the order E1, E2, E3, E4", {
  f <- meat_fixture()   # D 7 x 3, Z 5 x 2, C 3 x 2
  mm <- function(a, b) paste0("matrix multiplication: incompatible matrix dimensions: ", a, " and ", b)
  cases <- list(
    list("E1", list(f$D, f$Z, f$u, f$e[-1], f$C), mm("3x7", "6x1")),
    list("E1 before E4", list(f$D, f$Z, f$u, f$e[-1], f$C[1:2, ]), mm("3x7", "6x1")),
    list("E2", list(f$D, f$Z, f$u, f$e, cbind(f$C, 1)), mm("3x3", "2x5")),
    list("E2 before E3", list(f$D, f$Z, f$u[-1], f$e, cbind(f$C, 1)), mm("3x3", "2x5")),
    list("E3", list(f$D, f$Z, f$u[-1], f$e, f$C), mm("3x5", "4x1")),
    list("E3 before E4", list(f$D, f$Z, f$u[-1], f$e, f$C[1:2, ]), mm("2x5", "4x1")),
    list("E4", list(f$D, f$Z, f$u, f$e, f$C[1:2, ]),
         "subtraction: incompatible matrix dimensions: 3x1 and 2x1"),
    list("vectors swapped", list(f$D, f$Z, f$e, f$u, f$C), mm("3x7", "5x1"))
  )
  for (case in cases) {
    out <- with_console(do.call(make_meat, case[[2]]))
    expect_identical(class(out$value)[1], "std::logic_error", label = case[[1]])
    expect_identical(conditionMessage(out$value), case[[3]], label = case[[1]])
    expect_identical(out$console, "", label = case[[1]])
  }
  # swapping the vectors only works when both designs have as many rows
  g <- meat_fixture(n = 5, m = 5)
  expect_equal(make_meat(g$D, g$Z, g$e, g$u, g$C),
               dense_meat(g$D, g$Z, g$e, g$u, g$C), tolerance = 1e-12)
})

test_that("the inputs, the matrix read in place included, are unchanged", {
  f <- meat_fixture()
  before <- lapply(f, function(x) x + 0)
  make_meat(f$D, f$Z, f$u, f$e, f$C)
  for (name in names(f)) expect_identical(f[[name]], before[[name]], label = name)
})

test_that("results do not depend on the number of OpenMP threads", {
  code <- '
    suppressPackageStartupMessages({library(Matrix); library(tavlo)})
    set.seed(23)
    D <- rsparsematrix(3000, 60, 0.05); Z <- rsparsematrix(2000, 80, 0.05)
    C <- matrix(rnorm(60 * 80), 60)
    r <- make_meat(D, Z, rnorm(2000), rnorm(3000), C)
    saveRDS(r, Sys.getenv("TAVLO_OUT"))
  '
  run_with <- function(threads) {
    out <- tempfile(fileext = ".rds")
    old <- Sys.getenv(c("OMP_NUM_THREADS", "TAVLO_OUT"), unset = NA)
    on.exit(for (v in names(old))
      if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
    if (is.na(threads)) Sys.unsetenv("OMP_NUM_THREADS") else Sys.setenv(OMP_NUM_THREADS = threads)
    Sys.setenv(TAVLO_OUT = out)
    res <- run_child(code)
    expect_identical(res$status, 0L)
    readRDS(out)
  }
  one <- run_with("1")
  many <- run_with(NA)
  expect_same(one, many, "1 thread against the default")
})
