make_sandwich <- function(X, M) {
  .Call(`_tavlo_make_sandwich`, X, M)
}
