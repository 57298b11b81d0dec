# Bad input is refused with a clear R error that names the argument and what
# is wrong with it, on the R functions and on the native routines alike, and
# a well-formed call after a refused one is unaffected. Regressions from
# adversarial passes: each case once gave a wrong answer, an unclear error or
# a truncated read.

test_that("non-finite values are errors that name the argument and the kind", {
  f <- ols_fixture()
  X <- f$X
  e <- f$e
  Z <- cbind(X, w = rnorm(80))
  C <- matrix(0, 3, 4)
  with_x <- function(v) { A <- X; A[2, 2] <- v; A }
  cases <- list(
    list(quote(vcov_robust(X, replace(e, 1, Inf))), "'residuals' contains infinite values"),
    list(quote(vcov_robust(X, replace(e, 1, NaN))), "'residuals' contains NaN values"),
    list(quote(vcov_robust(X, replace(e, 1, NA))), "'residuals' contains NA values"),
    list(quote(vcov_robust(with_x(NA), e)), "'X' contains NA values"),
    list(quote(vcov_robust(with_x(Inf), e)), "'X' contains infinite values"),
    list(quote(vcov_robust(X, e, weights = replace(rep(1, 80), 3, -1))), "'weights' must not be negative"),
    list(quote(vcov_robust(X, e, weights = replace(rep(1, 80), 3, NA))), "'weights' contains NA values"),
    list(quote(vcov_2sls(X, Z, replace(e, 1, -Inf))), "'residuals' contains infinite values"),
    list(quote(vcov_2sls(X, Matrix::Matrix(replace(as.matrix(Z), 5, NaN), sparse = TRUE), e)),
         "'Z' contains NaN values"),
    list(quote(vcov_twostep(X, Z, replace(e, 1, Inf), rnorm(80), C)), "'residuals' contains infinite values"),
    list(quote(vcov_twostep(X, Z, e, replace(rnorm(80), 2, NaN), C)), "'first_residuals' contains NaN values"),
    list(quote(vcov_twostep(X, Matrix::Matrix(replace(as.matrix(Z), 7, NA), sparse = TRUE), e, rnorm(80), C)),
         "'Z' contains NA values"),
    list(quote(vcov_twostep(X, Z, e, rnorm(80), replace(C, 1, Inf))), "'correction_map' contains infinite values"),
    list(quote(twostep_correction(X, Z, replace(e, 4, Inf), 1, "x")), "'residuals' contains infinite values")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
})

test_that("odd but plausible arguments get clear errors", {
  f <- ols_fixture()
  X <- f$X
  e <- f$e
  g <- f$d$g
  errors <- list(
    list(quote(vcov_robust(X, e, cluster = addNA(factor(replace(g, 3, NA))))),
         "'cluster' contains NA values (an NA factor level counts as missing)"),
    list(quote(vcov_robust(X, e, cadjust = NA)), "'cadjust' must be TRUE or FALSE"),
    list(quote(vcov_robust(X, e, cadjust = "yes")), "'cadjust' must be TRUE or FALSE"),
    list(quote(vcov_robust(X, e, cadjust = NULL)), "'cadjust' must be TRUE or FALSE"),
    list(quote(vcov_robust(X, e, type = "hc1")), "'type' must be one of \"HC0\", \"HC1\", \"HC2\", \"HC3\", not \"hc1\""),
    list(quote(vcov_2sls(X, X, e, type = 1)), "'type' must be one of"),
    list(quote(vcov_robust(data.frame(x = f$d$x, f = factor(g)), e)),
         "'X' is a data frame with non-numeric columns (f)"),
    list(quote(vcov_robust(X[0, ], numeric(0))), "'X' has no rows"),
    list(quote(vcov_robust(diag(3), c(1, -1, 0.5))),
         "HC1 needs more rows than coefficients: the model has 3 rows and 3 coefficients"),
    list(quote(twostep_correction(cbind(X, X[, "x"]) |> `colnames<-`(c("(Intercept)", "x", "z", "x")),
                                  X, e, 1, "x")),
         "'generated': X has 2 columns named \"x\"; give its index instead"),
    list(quote(vcov_robust(X, e, cluster = list(g, list(1)))),
         "'cluster' (dimension 2) must be a vector or factor")
  )
  for (case in errors) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})

test_that("a malformed triplet list fails as the native conversion fails, on every path", {
  # the R path builds its own matrix from a triplet list: it once rounded a
  # fractional index where the native routines refuse it
  set.seed(104)
  X <- Matrix::sparseMatrix(i = c(1:6, 1:6), j = rep(1:2, each = 6), x = c(rep(1, 6), rnorm(6)))
  e <- rnorm(6)
  stm <- as_triplet_list(X)
  stm$i <- as.numeric(stm$i)             # whole doubles are indices as well
  # the message of the native conversion, and its class
  cases <- list(
    list("fractional i", list(i = replace(stm$i, 2, 2.5)), "std::invalid_argument",
         'invalid simple_triplet_matrix: component "i" holds the fractional index 2.5 at entry 2'),
    list("fractional j", list(j = replace(stm$j, 9, 1.75)), "std::invalid_argument",
         'invalid simple_triplet_matrix: component "j" holds the fractional index 1.75 at entry 9'),
    list("row past nrow", list(i = replace(stm$i, 4, 7)), "std::logic_error",
         "SpMat::SpMat(): invalid row or column index"),
    list("column past ncol", list(j = replace(stm$j, 12, 3L)), "std::logic_error",
         "SpMat::SpMat(): invalid row or column index"),
    list("row 0", list(i = replace(stm$i, 1, 0)), "std::logic_error",
         "SpMat::SpMat(): invalid row or column index"),
    list("negative column", list(j = replace(stm$j, 3, -1L)), "std::logic_error",
         "SpMat::SpMat(): invalid row or column index"),
    list("NA row", list(i = replace(stm$i, 5, NA)), "std::invalid_argument",
         'invalid simple_triplet_matrix: component "i" holds NA at entry 5'),
    list("NA column", list(j = replace(stm$j, 7, NA)), "std::invalid_argument",
         'invalid simple_triplet_matrix: component "j" holds NA at entry 7'),
    list("fewer values", list(v = stm$v[-1]), "std::logic_error",
         "SpMat::SpMat(): number of locations is different than number of values"),
    list("fractional nrow", list(nrow = 6.5), "std::invalid_argument",
         'invalid simple_triplet_matrix: component "nrow" is not a whole number (6.5)')
  )
  for (case in cases) {
    bad <- modifyList(stm, case[[2]])
    paths <- list(
      make_sandwich = condition_of(make_sandwich(bad, diag(2))),
      vcov_robust = condition_of(vcov_robust(bad, e)),
      vcov_2sls_X = condition_of(vcov_2sls(bad, stm, e)),
      vcov_2sls_Z = condition_of(vcov_2sls(stm, bad, e))
    )
    for (path in names(paths)) {
      label <- paste(case[[1]], path)
      expect_s3_class(paths[[path]], "error")
      expect_identical(class(paths[[path]])[1], case[[3]], label = label)
      expect_identical(conditionMessage(paths[[path]]), case[[4]], label = label)
    }
  }
  # the well-formed list still gives the answer of the same dgCMatrix
  expect_identical(vcov_robust(stm, e), vcov_robust(X, e))
  expect_identical(vcov_2sls(stm, stm, e), vcov_2sls(X, X, e))
})

test_that("fractional indices are malformed, not truncated", {
  I <- sparse_identity(3)
  frac_dgc <- I
  attr(frac_dgc, "i") <- c(0, 1.5, 2)
  frac_dgt <- as(I, "TsparseMatrix")
  attr(frac_dgt, "j") <- c(0, 1, 1.25)
  frac_p <- I
  attr(frac_p, "p") <- c(0, 1, 2.5, 3)
  frac_perm <- as(c(2L, 1L, 3L), "indMatrix")
  attr(frac_perm, "perm") <- c(2, 1.5, 3)
  stm <- as_triplet_list(I)
  cases <- list(
    list(frac_dgc, 'invalid dgCMatrix: slot "i" holds the fractional index 1.5 at entry 2'),
    list(frac_dgt, 'invalid dgTMatrix: slot "j" holds the fractional index 1.25 at entry 3'),
    list(frac_p, 'invalid dgCMatrix: slot "p" holds the fractional index 2.5 at entry 3'),
    list(frac_perm, 'invalid indMatrix: slot "perm" holds the fractional index 1.5 at entry 2'),
    list(modifyList(stm, list(i = c(1, 2.5, 3))),
         'invalid simple_triplet_matrix: component "i" holds the fractional index 2.5 at entry 2'),
    list(modifyList(stm, list(j = c(1, 2, 2.75))),
         'invalid simple_triplet_matrix: component "j" holds the fractional index 2.75 at entry 3')
  )
  for (case in cases) {
    e <- condition_of(read_back(case[[1]]))
    expect_identical(class(e)[1], "std::invalid_argument", label = case[[2]])
    expect_identical(conditionMessage(e), case[[2]])
  }
  # whole numbers stored as doubles still read back
  whole <- I
  attr(whole, "i") <- c(0, 1, 2)
  expect_identical(read_back(whole), diag(3))
  expect_identical(read_back(modifyList(stm, list(i = as.numeric(stm$i)))), diag(3))
})

test_that("the package's own routines refuse malformed inputs with an R error", {
  M <- matrix(as.double(1:6), 3)
  X <- sparse_identity(3)
  routine <- function(name) getNativeSymbolInfo(name, "tavlo")
  cases <- list(
    list(quote(.Call(routine("_tavlo_group_sums"), M, c(1L, 2L, 3L), 2L)), "level code 3 outside 1..2"),
    list(quote(.Call(routine("_tavlo_group_sums"), M, c(1L, 2L), 2L)), "one entry per row"),
    list(quote(.Call(routine("_tavlo_group_sums"), 1:6, c(1L, 2L, 1L), 2L)), "M must be a double matrix"),
    list(quote(.Call(routine("_tavlo_subtract_levels"), M, list(c(1L, 0L, 1L)), list(matrix(0, 2, 2)), NULL)),
         "level code 0 outside 1..2"),
    list(quote(.Call(routine("_tavlo_subtract_levels"), M, list(c(1L, 1L, 1L)), list(matrix(0, 2, 3)), NULL)),
         "p columns"),
    list(quote(.Call(routine("_tavlo_fe_components"), list(c(1L, 2L, 1L), c(1L, 3L, 2L)), c(2L, 2L))),
         "level code 3 outside 1..2"),
    list(quote(.Call(routine("_tavlo_fe_components"), list(c(1L, 2L, 1L)), c(2L, 2L))),
         "one number of levels per factor"),
    list(quote(.Call(routine("_tavlo_meat"), X, c(1, 2, 3), list(c(1L, -1L, 2L)), 1)),
         "cluster codes must be positive integers"),
    list(quote(.Call(routine("_tavlo_vcov_ls"), X, c(1, 2), list(NULL), 1, 0, 1e-12)),
         "one residual per row of X"),
    list(quote(.Call(routine("_tavlo_bread"), matrix(1, 2, 3), 1e-12)), "G must be square")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   label = deparse(case[[1]])[1])
  # and a well-formed call after them is unaffected
  expect_identical(.Call(routine("_tavlo_group_sums"), M, c(1L, 2L, 1L), 2L),
                   rbind(c(4, 10), c(2, 5)))
})

test_that("installing dependencies without a configured repository says what to set", {
  script <- test_path("..", "..", "tools", "install-deps.R")
  skip_if_not(file.exists(script), "run from the source tree only")
  res <- run_child(c(
    "options(repos = c(CRAN = '@CRAN@'))",
    "commandArgs <- function(...) 'tavloNoSuchPackage'",
    sprintf("source('%s')", normalizePath(script))
  ))
  expect_false(identical(res$status, 0L))
  expect_match(paste(res$output, collapse = " "),
               "no package repository is configured for R: set one with options(repos",
               fixed = TRUE)
})
