# How R objects reach the kernels. Sparse inputs are read back through
# make_V(A, I, I) = A, dense inputs through make_sandwich(I, M) = M, vector
# and dense view inputs through make_meat.

# Triangular and symmetric fixtures, with the triangle that is stored.
upper <- matrix(c(2, 0, 0, 1, 3, 0, 0, -1, 4), 3)
lower <- t(upper)
unit_upper <- new("dtCMatrix", i = c(0L, 1L), p = c(0L, 0L, 1L, 2L),
                  x = c(1, -1), Dim = c(3L, 3L), diag = "U", uplo = "U")
sym_upper <- as(as(forceSymmetric(upper + t(upper), "U"), "CsparseMatrix"), "symmetricMatrix")
sym_lower <- as(as(forceSymmetric(upper + t(upper), "L"), "CsparseMatrix"), "symmetricMatrix")
setClass("tavloTestCMatrix", contains = "dgCMatrix")

test_that("every supported sparse class reaches the kernel as the same matrix", {
  A <- small_design()
  cases <- c(
    general_forms(A),
    list(
      dtCMatrix = as(as(upper, "CsparseMatrix"), "triangularMatrix"),
      dtCMatrix_unit = unit_upper,
      dtTMatrix_unit = as(unit_upper, "TsparseMatrix"),
      dtRMatrix_unit = as(unit_upper, "RsparseMatrix"),
      dtTMatrix = as(as(as(lower, "CsparseMatrix"), "triangularMatrix"), "TsparseMatrix"),
      dsCMatrix_U = sym_upper,
      dsCMatrix_L = sym_lower,
      dsTMatrix = as(sym_upper, "TsparseMatrix"),
      dsRMatrix = as(sym_lower, "RsparseMatrix"),
      indMatrix = as(c(2L, 1L, 2L, 3L), "indMatrix"),
      pMatrix = as(c(2L, 3L, 1L), "pMatrix"),
      ddiMatrix = Diagonal(3, c(1, 0, -2)),
      ddiMatrix_unit = Diagonal(3),
      subclass = new("tavloTestCMatrix", A)
    )
  )
  for (name in names(cases)) {
    A_case <- cases[[name]]
    expected <- if (inherits(A_case, "simple_triplet_matrix")) as.matrix(A) else
      as.matrix(A_case)
    dimnames(expected) <- NULL
    storage.mode(expected) <- "double"
    expect_identical(read_back(A_case), expected, label = name)
  }
  # the stored triangle is mirrored and the unit diagonal filled in
  expect_identical(read_back(sym_upper), upper + t(upper))
  expect_identical(diag(read_back(unit_upper)), c(1, 1, 1))
})

test_that("duplicate triplets are summed and a zero on a diagonal is dropped", {
  dup <- new("dgTMatrix", i = c(0L, 0L, 1L), j = c(0L, 0L, 1L), x = c(1, 2, 5),
             Dim = c(2L, 2L))
  expect_identical(read_back(dup), matrix(c(3, 0, 0, 5), 2))
  stm <- structure(list(i = c(1L, 2L), j = c(1L, 1L), v = c(5, 7),
                        nrow = 2L, ncol = 1L), class = "simple_triplet_matrix")
  expect_identical(read_back(stm), matrix(c(5, 7), 2, 1))
  # a NaN on the diagonal of a ddiMatrix stays
  expect_true(is.nan(read_back(Diagonal(2, c(NaN, 1)))[1, 1]))
})

test_that("slots of other numeric types are coerced", {
  A <- small_design()
  A_int <- A
  A_int@x <- round(A@x * 2)
  storage.mode(A_int@x) <- "integer"
  expect_identical(read_back(A_int), as.matrix(round(A * 2)))
  stm <- as_triplet_list(A)
  stm$i <- as.numeric(stm$i)
  expect_identical(read_back(stm), as.matrix(A))
})

test_that("unusable sparse inputs fail with the conversion's own error", {
  A <- small_design()
  stm <- as_triplet_list(A)
  bad_x <- A
  attr(bad_x, "x") <- letters[seq_along(A@x)]
  setClass("tavloNoDim", representation(x = "numeric"))
  cases <- list(
    list("base matrix", as.matrix(A), "Rcpp::not_s4", "Not an S4 object."),
    list("unsupported class", as(A, "lMatrix"), "Rcpp::exception",
         "lgCMatrix is not supported."),
    list("dense Matrix class", Matrix(as.matrix(A), sparse = FALSE), "Rcpp::exception",
         "dgeMatrix is not supported."),
    list("no Dim slot", new("tavloNoDim", x = 1), "Rcpp::no_such_slot",
         "No such slot: Dim."),
    list("character values", bad_x, "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double]."),
    list("triplet list without v", stm[c("i", "j", "nrow", "ncol")] |>
           structure(class = "simple_triplet_matrix"),
         "Rcpp::index_out_of_bounds", "Index out of bounds: [index='v']."),
    list("triplet list without names", structure(unname(unclass(stm)),
                                                 class = "simple_triplet_matrix"),
         "Rcpp::index_out_of_bounds", "Object was created without names."),
    list("nrow of length 2", modifyList(stm, list(nrow = c(5L, 5L))),
         "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list("position outside the size", modifyList(stm, list(nrow = 2L)),
         "std::logic_error", "SpMat::SpMat(): invalid row or column index"),
    list("triplet lengths differ", modifyList(stm, list(v = stm$v[-1])),
         "std::logic_error",
         "SpMat::SpMat(): number of locations is different than number of values"),
    list("dgTMatrix lengths differ",
         structure(as(A, "TsparseMatrix"), x = 1), "std::logic_error",
         "SpMat::SpMat(): number of locations is different than number of values")
  )
  for (case in cases) {
    e <- condition_of(make_sandwich(case[[2]], diag(3)))
    expect_s3_class(e, "error")
    expect_identical(class(e), c(case[[3]], "C++Error", "error", "condition"),
                     label = case[[1]])
    expect_identical(conditionMessage(e), case[[4]], label = case[[1]])
  }
})

test_that("an R error raised by as.list() passes through unchanged", {
  registerS3method("as.list", "tavlo_test_boom",
                   function(x, ...) stop("as.list refused"), envir = globalenv())
  odd <- structure(1, class = c("simple_triplet_matrix", "tavlo_test_boom"))
  e <- condition_of(make_sandwich(odd, diag(1)))
  expect_s3_class(e, "simpleError")
  expect_false(inherits(e, "C++Error"))
  expect_identical(conditionMessage(e), "as.list refused")
  # the routine works normally afterwards
  expect_identical(make_sandwich(sparse_identity(2), diag(2)), diag(2))
})

test_that("dense input copies, coerces and checks the matrix first", {
  I <- sparse_identity(2)
  M <- matrix(c(1, 2, 3, 4), 2)
  expect_identical(make_sandwich(I, M), M)
  expect_identical(make_sandwich(I, matrix(1:4, 2)), M)
  expect_identical(make_sandwich(I, matrix(c(TRUE, FALSE, TRUE, TRUE), 2)),
                   matrix(c(1, 0, 1, 1), 2))
  cases <- list(
    list(letters[1:4], "Rcpp::not_a_matrix", "Not a matrix."),
    list(c(1, 2, 3, 4), "Rcpp::not_a_matrix", "Not a matrix."),
    list(matrix(letters[1:4], 2), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double].")
  )
  for (case in cases) {
    e <- condition_of(make_sandwich(I, case[[1]]))
    expect_identical(class(e)[1], case[[2]])
    expect_identical(conditionMessage(e), case[[3]])
  }
})

# make_meat(0, I, e_i, 0, C) = C[, i] C[, i]'
# (C is 3 x 2 here)
meat_view_probe <- function(C, i) {
  u <- c(0, 0)
  u[i] <- 1
  make_meat(Matrix(0, 2, 3, sparse = TRUE), sparse_identity(2), u, c(0, 0), C)
}

# make_meat(I, 0, 0, v, 0) = v v'
meat_vector_probe <- function(v) {
  make_meat(sparse_identity(length(v)), Matrix(0, 3, 2, sparse = TRUE),
            c(0, 0, 0), v, matrix(0, length(v), 2))
}

test_that("dense view input reads the caller's matrix in place and leaves it alone", {
  C <- matrix(c(1, -2, 3, 0.5, 4, -1), 3)
  C_before <- C + 0
  expect_identical(meat_view_probe(C, 2), tcrossprod(C[, 2]))
  expect_identical(C, C_before)
  C_int <- matrix(1:6, 3)
  expect_identical(meat_view_probe(C_int, 1), tcrossprod(c(1, 2, 3)))
  expect_identical(typeof(C_int), "integer")
  cases <- list(
    list(NULL, "Rcpp::not_compatible",
         "Not compatible with requested type: [type=NULL; target=double]."),
    list(c(1, 2, 3), "Rcpp::not_a_matrix", "Not a matrix."),
    list(letters[1:3], "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double].")
  )
  for (case in cases) {
    e <- condition_of(meat_view_probe(case[[1]], 1))
    expect_identical(class(e)[1], case[[2]])
    expect_identical(conditionMessage(e), case[[3]])
  }
})

test_that("vector input takes any numeric vector, a matrix column by column", {
  m <- matrix(c(1, -2, 3, 4, 0.5, 6), 2)
  expect_identical(meat_vector_probe(m), tcrossprod(c(1, -2, 3, 4, 0.5, 6)))
  expect_identical(meat_vector_probe(c(TRUE, FALSE, TRUE)), tcrossprod(c(1, 0, 1)))
  expect_identical(meat_vector_probe(1:3), tcrossprod(c(1, 2, 3)))
  e <- condition_of(meat_vector_probe(letters[1:3]))
  expect_identical(conditionMessage(e),
                   "Not compatible with requested type: [type=character; target=double].")
})

test_that("a result without rows is a 0 x k double matrix with only a dim", {
  X1 <- random_design(4, 3)
  r <- make_V(X1, X1, Matrix(0, 4, 0, sparse = TRUE))
  expect_identical(typeof(r), "double")
  expect_identical(attributes(r), list(dim = c(0L, 3L)))
})
