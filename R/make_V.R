make_V <- function(X1, X2, X3) {
  .Call(`_tavlo_make_V`, X1, X2, X3)
}
