# vcov_robust(X, e, cluster) against sandwich::vcovCL(lm_fit, cluster = ...),
# the covariance step alone, with the model already fitted: n = 2e5 rows,
# 20 covariates and 500 fixed-effect dummies, for G = 100, 1e4 and n clusters.
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

vcov_data <- function(n, G, seed = 8) {
  set.seed(seed)
  d <- data.frame(matrix(rnorm(n * 20), n, 20), fe = factor(sample(500, n, TRUE)))
  d$cl <- if (G >= n) seq_len(n) else sample(G, n, TRUE)
  d$y <- rowSums(d[, 1:20]) + rnorm(500)[d$fe] + rnorm(n)
  d
}

bench_vcov <- function(quick = FALSE) {
  n <- if (quick) 2e4 else 2e5
  out <- list()
  for (G in c(100, 1e4, n)) {
    d <- vcov_data(n, min(G, n))
    fit <- lm(y ~ . - cl, data = d)
    X <- sparse.model.matrix(y ~ . - cl, data = d)
    e <- unname(residuals(fit))
    routes <- list(
      tavlo = function() vcov_robust(X, e, cluster = d$cl),
      sandwich = function() sandwich::vcovCL(fit, cluster = d$cl)
    )
    t <- time_routes(routes, 3)
    agree <- rel_diff(routes$tavlo(), routes$sandwich())
    setup <- sprintf(paste('source(file.path("%s", "bench-vcov.R"));',
                           'd <- vcov_data(%d, %d); fit <- lm(y ~ . - cl, data = d);',
                           'X <- sparse.model.matrix(y ~ . - cl, data = d);',
                           'inputs <- list(d = d, fit = fit, X = X, e = unname(residuals(fit)))'),
                     normalizePath(bench_dir()), as.integer(n), as.integer(min(G, n)))
    out[[length(out) + 1]] <- data.frame(
      G = format(min(G, n), big.mark = ",", scientific = FALSE),
      tavlo_ms = 1000 * t[["tavlo"]], sandwich_ms = 1000 * t[["sandwich"]],
      tavlo_mb = peak_memory_mb(setup, 'r <- vcov_robust(X, e, cluster = d$cl)'),
      sandwich_mb = peak_memory_mb(setup, 'r <- sandwich::vcovCL(fit, cluster = d$cl)'),
      agree = agree)
  }
  do.call(rbind, out)
}
