# make_sandwich(X, M) against the Matrix route
#   G <- crossprod(X); solve(G, t(solve(G, M)))
# and dense base R where the dense design fits comfortably.
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

bench_sandwich <- function(shapes) {
  rows <- list()
  for (s in seq_len(nrow(shapes))) {
    sh <- shapes[s, ]
    X <- sparse_design(sh$n, sh$k, sh$per_row)
    set.seed(2)
    M <- crossprod(matrix(rnorm(sh$k * sh$k), sh$k))
    routes <- list(
      tavlo = function() make_sandwich(X, M),
      Matrix = function() { G <- crossprod(X); solve(G, t(solve(G, M))) }
    )
    if (as.numeric(sh$n) * sh$k <= 1e7) {
      Xd <- as.matrix(X)
      routes$dense <- function() { B <- solve(crossprod(Xd)); B %*% M %*% B }
    }
    t <- time_routes(routes, sh$reps)
    agree <- rel_diff(make_sandwich(X, M), as.matrix(routes$Matrix()))
    rows[[s]] <- timing_row("make_sandwich", sh, length(X@x), t, agree)
  }
  do.call(rbind, rows)
}

memory_sandwich <- function(sh) {
  setup <- sprintf('inputs <- list(X = sparse_design(%d, %d, %d), M = crossprod(matrix(rnorm(%d), %d)))',
                   sh$n, sh$k, sh$per_row, sh$k^2, sh$k)
  c(tavlo = peak_memory_mb(setup, 'r <- make_sandwich(X, M)'),
    Matrix = peak_memory_mb(setup, 'G <- crossprod(X); r <- solve(G, t(solve(G, M)))'))
}
