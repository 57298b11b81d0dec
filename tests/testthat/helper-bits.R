# Bit-for-bit comparison of numeric results.

bits <- function(x) writeBin(as.vector(x), raw())

# Equal bit for bit (or, with `nan_free = FALSE`, identical(), which tells NA
# from NaN but not one NaN from another); a failure says how many elements
# differ rather than listing them all.
expect_same <- function(got, expected, what, nan_free = TRUE) {
  same <- if (nan_free) identical(bits(got), bits(expected)) else identical(got, expected)
  differ <- if (same || length(got) != length(expected)) NA else if (nan_free)
    sum(colSums(matrix(bits(got), 8) != matrix(bits(expected), 8)) > 0) else
    sum(!mapply(identical, as.vector(got), as.vector(expected)))
  expect(same, sprintf("%s: %s elements differ", what, differ))
}
