# make_V(Z, Z, X) against the Matrix route
#   crossprod(X3, X1) %*% solve(crossprod(X2))
# with X1 = X2 = Z (k columns) and X3 = X (k/2 columns).
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

bench_V <- function(shapes) {
  rows <- list()
  for (s in seq_len(nrow(shapes))) {
    sh <- shapes[s, ]
    Z <- sparse_design(sh$n, sh$k, sh$per_row, seed = 3)
    X <- sparse_design(sh$n, sh$k %/% 2, sh$per_row, seed = 4)
    routes <- list(
      tavlo = function() make_V(Z, Z, X),
      Matrix = function() crossprod(X, Z) %*% solve(crossprod(Z))
    )
    if (as.numeric(sh$n) * sh$k <= 1e7) {
      Zd <- as.matrix(Z); Xd <- as.matrix(X)
      routes$dense <- function() crossprod(Xd, Zd) %*% solve(crossprod(Zd))
    }
    t <- time_routes(routes, sh$reps)
    agree <- rel_diff(make_V(Z, Z, X), routes$Matrix())
    rows[[s]] <- timing_row("make_V", sh, length(Z@x) + length(X@x), t, agree)
  }
  do.call(rbind, rows)
}

memory_V <- function(sh) {
  setup <- sprintf('inputs <- list(Z = sparse_design(%d, %d, %d, 3), X = sparse_design(%d, %d, %d, 4))',
                   sh$n, sh$k, sh$per_row, sh$n, sh$k %/% 2, sh$per_row)
  c(tavlo = peak_memory_mb(setup, 'r <- make_V(Z, Z, X)'),
    Matrix = peak_memory_mb(setup, 'r <- crossprod(X, Z) %*% solve(crossprod(Z))'))
}
