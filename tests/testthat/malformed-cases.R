# Malformed sparse objects: slots that contradict each other, as made by
# `x@i <- ...`, `attr(x, "Dim") <- ...` or new() with validity skipped.
# Sourced by test-malformed.R inside a child R process.
suppressPackageStartupMessages({library(Matrix); library(tavlo)})

# A valid 4 x 3 matrix in each form; every malformed case starts from one.
base <- sparseMatrix(i = c(1, 3, 2, 4, 1, 4), j = c(1, 1, 2, 2, 3, 3),
                     x = c(1, 2, 3, 4, 5, 6), dims = c(4, 3))
valid <- list(
  dgCMatrix = base,
  dgTMatrix = as(base, "TsparseMatrix"),
  dgRMatrix = as(base, "RsparseMatrix"),
  dtCMatrix = new("dtCMatrix", i = c(0L, 0L, 1L), p = c(0L, 1L, 3L, 3L),
                  x = c(1, 2, 3), Dim = c(3L, 3L), uplo = "U", diag = "N"),
  dsCMatrix = new("dsCMatrix", i = c(0L, 0L, 1L), p = c(0L, 1L, 3L, 3L),
                  x = c(1, 2, 3), Dim = c(3L, 3L), uplo = "U"),
  indMatrix = as(c(2L, 1L, 3L, 3L), "indMatrix"),
  pMatrix = as(c(2L, 3L, 1L), "pMatrix"),
  ddiMatrix = Diagonal(3, c(1, 2, 3)),
  simple_triplet_matrix = structure(list(i = c(1L, 3L, 2L), j = c(1L, 1L, 3L),
                                         v = c(1, 2, 3), nrow = 4L, ncol = 3L),
                                    class = "simple_triplet_matrix")
)

set_slot <- function(x, name, value) {
  if (is.list(x) && !isS4(x)) { x[[name]] <- value; return(x) }
  attr(x, name) <- value   # bypasses validity, as a careless user might
  x
}

# name, object, expected first class, expected message (a regular expression)
bad <- "std::invalid_argument"
lerr <- "std::logic_error"
cases <- list(
  list("dgC row index past the last row", set_slot(base, "i", c(0L, 9L, 1L, 3L, 0L, 3L)), bad,
       'invalid dgCMatrix: slot "i" holds row index 9 outside 0..3'),
  list("dgC negative row index", set_slot(base, "i", c(-1L, 2L, 1L, 3L, 0L, 3L)), bad,
       'invalid dgCMatrix: slot "i" holds row index -1 outside 0..3'),
  list("dgC NA row index", set_slot(base, "i", c(NA, 2L, 1L, 3L, 0L, 3L)), bad,
       'invalid dgCMatrix: slot "i" holds row index NA outside 0..3'),
  list("dgC pointer past the values", set_slot(base, "p", c(0L, 2L, 4L, 99L)), bad,
       'invalid dgCMatrix: slot "i" has 6 entries but "p" ends at 99'),
  list("dgC first pointer not 0", set_slot(base, "p", c(1L, 2L, 4L, 6L)), bad,
       'invalid dgCMatrix: slot "p" does not start at 0'),
  list("dgC decreasing pointers", set_slot(base, "p", c(0L, 4L, 2L, 6L)), bad,
       'invalid dgCMatrix: slot "p" decreases at entry 3'),
  list("dgC NA pointer", set_slot(base, "p", c(0L, NA, 4L, 6L)), bad,
       'invalid dgCMatrix: slot "p" holds NA at entry 2'),
  list("dgC pointer slot too short", set_slot(base, "p", c(0L, 2L, 6L)), bad,
       'invalid dgCMatrix: slot "p" has 3 entries, expected 4'),
  list("dgC fewer row indices than values", set_slot(base, "i", c(0L, 2L, 1L, 3L, 0L)), bad,
       'invalid dgCMatrix: slot "i" has 5 entries but "p" ends at 6'),
  list("dgC fewer values than row indices", set_slot(base, "x", c(1, 2, 3)), bad,
       'invalid dgCMatrix: slot "x" has 3 entries but "p" ends at 6'),
  list("dgC unsorted rows in a column", set_slot(base, "i", c(2L, 0L, 1L, 3L, 0L, 3L)), bad,
       'invalid dgCMatrix: slot "i" is not strictly increasing within column 1'),
  list("dgC repeated row in a column", set_slot(base, "i", c(0L, 0L, 1L, 3L, 0L, 3L)), bad,
       'invalid dgCMatrix: slot "i" is not strictly increasing within column 1'),
  list("NA in Dim", set_slot(base, "Dim", c(NA, 3L)), bad,
       'invalid dgCMatrix: slot "Dim" is NA'),
  list("negative Dim", set_slot(base, "Dim", c(4L, -3L)), bad,
       'invalid dgCMatrix: slot "Dim" is negative \\(-3\\)'),
  list("Dim of length 3", set_slot(base, "Dim", c(4L, 3L, 1L)), bad,
       'invalid dgCMatrix: slot "Dim" has 3 entries, expected 2'),
  list("fractional Dim", set_slot(base, "Dim", c(4.5, 3)), bad,
       'invalid dgCMatrix: slot "Dim" is not a whole number \\(4.5\\)'),
  list("Dim smaller than the indices", set_slot(base, "Dim", c(2L, 3L)), bad,
       'invalid dgCMatrix: slot "i" holds row index 2 outside 0..1'),
  list("dtC row index past the last row", set_slot(valid$dtCMatrix, "i", c(0L, 0L, 7L)), bad,
       'invalid dtCMatrix: slot "i" holds row index 7 outside 0..2'),
  list("dsC not square", set_slot(valid$dsCMatrix, "Dim", c(3L, 4L)), bad,
       'invalid dsCMatrix: slot "Dim" is not square \\(3x4\\)'),
  list("dgT row index past the last row", set_slot(valid$dgTMatrix, "i", c(0L, 2L, 1L, 3L, 0L, 8L)),
       lerr, "SpMat::SpMat\\(\\): invalid row or column index"),
  list("dgT negative column index", set_slot(valid$dgTMatrix, "j", c(0L, 0L, 1L, 1L, 2L, -5L)),
       lerr, "SpMat::SpMat\\(\\): invalid row or column index"),
  list("dgT NA row index", set_slot(valid$dgTMatrix, "i", c(0L, 2L, NA, 3L, 0L, 3L)), bad,
       'invalid dgTMatrix: slot "i" holds NA at entry 3'),
  list("dgT fewer values", set_slot(valid$dgTMatrix, "x", 1), lerr,
       "number of locations is different than number of values"),
  list("dgR column index past the last column", set_slot(valid$dgRMatrix, "j", c(0L, 2L, 1L, 0L, 4L, 2L)), bad,
       'invalid dgRMatrix: slot "j" holds column index 4 outside 0..2'),
  list("dgR pointer slot too short", set_slot(valid$dgRMatrix, "p", c(0L, 2L, 6L)), bad,
       'invalid dgRMatrix: slot "p" has 3 entries, expected 5'),
  list("indMatrix perm past the columns", set_slot(valid$indMatrix, "perm", c(2L, 1L, 5L, 3L)), bad,
       'invalid indMatrix: slot "perm" holds column 5 outside 1..3'),
  list("indMatrix perm of 0", set_slot(valid$indMatrix, "perm", c(2L, 0L, 3L, 3L)), bad,
       'invalid indMatrix: slot "perm" holds column 0 outside 1..3'),
  list("indMatrix short perm", set_slot(valid$indMatrix, "perm", c(2L, 1L)), bad,
       'invalid indMatrix: slot "perm" has 2 entries but the matrix has 4 rows'),
  list("pMatrix short perm", set_slot(valid$pMatrix, "perm", 1L), bad,
       'invalid pMatrix: slot "perm" has 1 entries but the matrix has 3 rows'),
  list("ddiMatrix short x", set_slot(valid$ddiMatrix, "x", c(1, 2)), bad,
       'invalid ddiMatrix: slot "x" has 2 entries but the diagonal has 3'),
  list("ddiMatrix not square", set_slot(valid$ddiMatrix, "Dim", c(2L, 3L)), bad,
       'invalid ddiMatrix: slot "Dim" is not square \\(2x3\\)'),
  list("triplet list with negative nrow", set_slot(valid$simple_triplet_matrix, "nrow", -1L), bad,
       'invalid simple_triplet_matrix: component "nrow" is negative \\(-1\\)'),
  list("triplet list with NA ncol", set_slot(valid$simple_triplet_matrix, "ncol", NA), bad,
       'invalid simple_triplet_matrix: component "ncol" is NA'),
  list("triplet list with fractional ncol", set_slot(valid$simple_triplet_matrix, "ncol", 2.5), bad,
       'invalid simple_triplet_matrix: component "ncol" is not a whole number \\(2.5\\)'),
  list("triplet list with NA row", set_slot(valid$simple_triplet_matrix, "i", c(1, NA, 2)), bad,
       'invalid simple_triplet_matrix: component "i" holds NA at entry 2'),
  list("triplet list with row 0", set_slot(valid$simple_triplet_matrix, "i", c(1L, 0L, 2L)), lerr,
       "SpMat::SpMat\\(\\): invalid row or column index"),
  list("triplet list with a huge row", set_slot(valid$simple_triplet_matrix, "i", c(1, 1e300, 2)), lerr,
       "SpMat::SpMat\\(\\): invalid row or column index")
)

# Reads a sparse input through make_V(A, I_3, I_4), whose other inputs are
# converted first and are valid.
read_4x3 <- function(A) make_V(A, as(Diagonal(3), "CsparseMatrix"), as(Diagonal(4), "CsparseMatrix"))
read_any <- function(A) {
  d <- if (inherits(A, "simple_triplet_matrix")) c(A$nrow, A$ncol) else dim(A)
  make_V(A, as(Diagonal(d[2]), "CsparseMatrix"), as(Diagonal(d[1]), "CsparseMatrix"))
}
