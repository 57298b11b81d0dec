# The wild cluster bootstrap at scale: test_wild() (WCR, Rademacher weights,
# B = 9,999, with the interval) after fit_ols(), against
# sandwich::vcovBS(type = "wild-rademacher"), which refits the lm fit with
# the dummies in every replication, measured in one R process.
#   target: n = 1,000,000 rows, 10 covariates, 50,000 firm and 20 year fixed
#           effects, firms nested in 40 state clusters: the time of
#           test_wild() beyond the fit, and its peak memory beyond the data
#           and the fit; the cost per replication from B = 99,999 less B = 1;
#           and with the covariance clustered by firm, the bootstrap by state
#   ladder: sizes where vcovBS() finishes (R replications), with the cost
#           per replication of both
#   regimes: G = 20 to 100,000 clusters of 2 rows, B = 99 and 9,999, against
#           the brute-force refit of every draw (bench_wild_regimes())
#   OMP_NUM_THREADS=1 Rscript bench/bench-wild.R [quick] [all]  (all: also
#           the target and the ladder)
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

# the panel of state_panel() with firms nested in G states
wild_bench_data <- function(n, firms, G = 40, seed = 41) {
  state_panel(n, firms, firms %/% G, seed = seed)
}

bench_wild <- function(quick = FALSE) {
  target <- if (quick) list(n = 1e5, firms = 5e3) else list(n = 1e6, firms = 5e4)
  ladder <- data.frame(n = if (quick) 4000 else c(4000, 8000, 16000))
  ladder$firms <- ladder$n / 10
  R <- 99

  cat(sprintf("  target n = %d: fit ...\n", target$n))
  d <- wild_bench_data(target$n, target$firms)
  t_fit <- system.time(fit <- fit_ols(panel_formula(d), d, cluster = ~ state))[["elapsed"]]
  t_wild <- time_routes(list(
    ci = function() test_wild(fit, "x1", B = 9999),
    no_ci = function() test_wild(fit, "x1", B = 9999, conf_int = FALSE),
    many = function() test_wild(fit, "x1", B = 99999, conf_int = FALSE),
    one = function() test_wild(fit, "x1", B = 1, conf_int = FALSE)), 3)
  res <- test_wild(fit, "x1", B = 9999)
  # the covariance clustered by the 50,000 firms, the bootstrap by state
  fit_firm <- fit_ols(panel_formula(d), d, cluster = ~ firm)
  t_firm <- time_routes(list(
    ci = function() test_wild(fit_firm, "x1", B = 9999, cluster = ~ state)), 3)
  rm(d, fit, fit_firm)
  cat("  target: peak memory ...\n")
  src <- normalizePath(file.path(bench_dir(), "bench-wild.R"))
  peak <- peak_memory_mb(
    setup = sprintf('source("%s"); inputs <- list(d = wild_bench_data(%d, %d))', src,
                    target$n, target$firms),
    prelude = sprintf('source("%s"); fit <- fit_ols(panel_formula(d), d, cluster = ~ state)', src),
    route = 'res <- test_wild(fit, "x1", B = 9999)')
  target_table <- data.frame(
    n = target$n, fixed_effects = target$firms + 20, clusters = 40, B = 9999,
    fit_s = t_fit, wild_s = t_wild[["ci"]], wild_no_ci_s = t_wild[["no_ci"]],
    setup_s = t_wild[["one"]], wild_firm_cov_s = t_firm[["ci"]],
    per_rep_us = 1e6 * (t_wild[["many"]] - t_wild[["one"]]) / 99998, peak_mb = peak,
    p = res$p.value, conf.low = res$conf.int[1], conf.high = res$conf.int[2])

  rows <- list()
  for (s in seq_len(nrow(ladder))) {
    sh <- ladder[s, ]
    cat(sprintf("  ladder n = %d: vcovBS (R = %d) ...\n", sh$n, R))
    d <- wild_bench_data(sh$n, sh$firms)
    lm_fit <- stats::lm(panel_formula(d, absorbed = FALSE), d)
    fit <- fit_ols(panel_formula(d), d, cluster = ~ state)
    t_bs <- system.time(sandwich::vcovBS(lm_fit, cluster = ~ state, R = R,
                                         type = "wild-rademacher"))[["elapsed"]]
    t_ours <- time_routes(list(
      B = function() test_wild(fit, "x1", B = 9999, conf_int = FALSE),
      one = function() test_wild(fit, "x1", B = 1, conf_int = FALSE)), 3)
    rows[[s]] <- data.frame(
      n = sh$n, fixed_effects = sh$firms + 20, clusters = 40,
      vcovBS_s = t_bs, vcovBS_per_rep_ms = 1000 * t_bs / R,
      tavlo_B9999_s = t_ours[["B"]],
      tavlo_per_rep_ms = 1000 * (t_ours[["B"]] - t_ours[["one"]]) / 9998,
      tavlo_all_per_rep_ms = 1000 * t_ours[["B"]] / 9999,
      ratio = (t_bs / R) / (t_ours[["B"]] / 9999))
  }
  list(target = target_table, ladder = do.call(rbind, rows))
}

# The two regimes of the replications, G = 20 to 100,000 clusters of 2 rows
# (y ~ x1 + x2, the covariance clustered by the bootstrap's clusters; WCR,
# Rademacher, no interval): test_wild() against the brute-force refit of
# every draw (lm.fit() on y* = X b~ + v_g u~_g and the clustered HC1 t from
# the cluster sums of its scores, the cheapest refit in R), with the form
# that test_wild() chose, the time per replication of both, their ratio and
# test_wild()'s peak memory beyond the data and the fit; beside them the
# times of the other forms imposed (the G x G form, the per-draw form in R).
wild_regime_data <- function(G, size = 2, seed = 5) {
  set.seed(seed)
  n <- G * size
  d <- data.frame(g = rep(seq_len(G), each = size), x1 = stats::rnorm(n), x2 = stats::rnorm(n))
  d$y <- 0.1 * d$x1 - d$x2 + stats::rnorm(n)
  d
}

# The brute-force refits: the t statistic of x1 = 0 for R Rademacher draws.
wild_refits <- function(d, R) {
  X <- cbind(1, d$x1, d$x2)
  others <- X[, -2]
  u <- stats::lm.fit(others, d$y)$residuals
  dgp <- d$y - u
  g <- d$g
  G <- max(g)
  n <- nrow(X)
  vapply(seq_len(R), function(r) {
    v <- ifelse(stats::runif(G) < 0.5, -1, 1)
    f <- stats::lm.fit(X, dgp + v[g] * u)
    bread <- chol2inv(qr.R(f$qr))
    s <- rowsum(X * f$residuals, g)
    V <- bread %*% crossprod(s) %*% bread * G / (G - 1) * (n - 1) / (n - 3)
    f$coefficients[[2]] / sqrt(V[2, 2])
  }, numeric(1))
}

bench_wild_regimes <- function(quick = FALSE) {
  Gs <- if (quick) c(20, 2000, 20000) else c(20, 200, 2000, 20000, 100000)
  src <- normalizePath(file.path(bench_dir(), "bench-wild.R"))
  rows <- list()
  for (G in Gs) {
    d <- wild_regime_data(G)
    fit <- fit_ols(y ~ x1 + x2, d, cluster = ~ g)
    for (B in c(99, 9999)) {
      cat(sprintf("  regimes: G = %d, B = %d ...\n", G, B))
      reps <- if (G * B > 1e8) 1 else 3
      set.seed(1)
      res <- test_wild(fit, "x1", B = B, conf_int = FALSE)
      t_ours <- time_routes(list(
        wild = function() test_wild(fit, "x1", B = B, conf_int = FALSE)), reps)[["wild"]]
      # the refits: all B of them where that takes a few seconds, else a
      # sample timed and scaled
      R <- min(B, max(5, floor(2e6 / G)))
      t_refit <- system.time(wild_refits(d, R))[["elapsed"]] * B / R
      peak <- peak_memory_mb(
        setup = sprintf('source("%s"); inputs <- list(d = wild_regime_data(%d))', src, G),
        prelude = 'fit <- fit_ols(y ~ x1 + x2, d, cluster = ~ g)',
        route = sprintf('res <- test_wild(fit, "x1", B = %d, conf_int = FALSE)', B))
      # the other forms, imposed, where they take less than a minute or so:
      # the G x G form and the per-draw form in R
      forced <- function(form, ok) {
        if (!ok) return(NA_real_)
        old <- options(tavlo.wild_form = form)
        on.exit(options(old))
        system.time(test_wild(fit, "x1", B = B, conf_int = FALSE))[["elapsed"]]
      }
      t_gram <- forced("gram", G <= 2000)
      t_in_r <- forced("draws", G * B <= 2e8)
      rows[[length(rows) + 1]] <- data.frame(
        G = G, B = res$B, form = res$form, tavlo_s = t_ours, gram_s = t_gram,
        draws_in_R_s = t_in_r, refit_s = t_refit,
        refits_timed = R, tavlo_per_rep_us = 1e6 * t_ours / res$B,
        refit_per_rep_us = 1e6 * t_refit / B, ratio = t_refit / t_ours, peak_mb = peak)
    }
  }
  do.call(rbind, rows)
}

if (sys.nframe() == 0L && !interactive() && !isTRUE(getOption("tavlo.bench_sourced"))) {
  args <- commandArgs(trailingOnly = TRUE)
  quick <- "quick" %in% args
  cat("Regimes (test_wild(fit, \"x1\", B, conf_int = FALSE), G clusters of 2 rows, against",
      "refitting every draw):\n")
  print(bench_wild_regimes(quick), row.names = FALSE)
  if (!("target" %in% args) && !("all" %in% args)) quit(save = "no")
  out <- bench_wild(quick)
  cat("\nTarget (test_wild(fit, \"x1\", B = 9999): WCR, Rademacher, 40 state clusters),",
      "seconds, peak MB beyond data and fit:\n")
  print(out$target, row.names = FALSE)
  cat("\nLadder (sandwich::vcovBS(lm with dummies, type = \"wild-rademacher\", R = 99) vs",
      "test_wild(B = 9999, conf_int = FALSE)):\n")
  print(out$ladder, row.names = FALSE)
}
