# Comparisons of numeric results: bit for bit, and relative to a reference.

# The bytes of the doubles in x: two results with the same bytes are equal
# bit for bit (0 and -0 differ, and so do NaNs with different payloads).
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

# The difference of `got` from the reference `ref` relative to the reference:
# the largest difference over the largest entry of `ref` (the measure for a
# covariance matrix, whose small off-diagonal entries carry the rounding of
# the large ones), or with `each = TRUE` the largest difference of an entry
# relative to that entry (for statistics, degrees of freedom, p-values);
# an entry of `ref` that is exactly 0 must then be matched exactly.
rel_diff <- function(got, ref, each = FALSE) {
  if (each) max(abs(got - ref) / pmax(abs(ref), 1e-300))
  else max(abs(got - ref)) / max(abs(ref))
}

# `expr` without the warning that a multiway covariance is not positive
# semi-definite, for comparisons with peers that give the same matrix.
quiet_psd <- function(expr) {
  withCallingHandlers(expr, warning = function(w)
    if (grepl("not positive semi-definite", conditionMessage(w), fixed = TRUE))
      invokeRestart("muffleWarning"))
}
