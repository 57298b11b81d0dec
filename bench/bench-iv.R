# Inference for 2SLS at scale: the wild restricted efficient bootstrap
# (test_wild(), B = 9,999, with its interval), the Anderson-Rubin test with
# its set (test_ar()) and the first-stage statistics (first_stage()) after
# fit_2sls(), against a brute-force bootstrap that builds y* and x* and
# refits 2SLS on every draw, measured in one R process.
#   target: n = 1,000,000 rows, 2 exogenous covariates, one endogenous
#           regressor and 2 instruments, 50,000 firm and 20 year fixed
#           effects, firms nested in 40 state clusters: the time of each
#           beyond the fit, and the peak memory of the bootstrap beyond the
#           data and the fit
#   ladder: n where the brute-force loop finishes (99 refits), with the
#           cost per draw of both
#   OMP_NUM_THREADS=1 Rscript bench/bench-iv.R [quick]
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

# firms nested in G states, each firm observed in n / firms distinct years
iv_bench_data <- function(n, firms, G = 40, seed = 7) {
  set.seed(seed)
  per <- n %/% firms
  firm <- rep(seq_len(firms), each = per)
  year <- as.vector(vapply(seq_len(firms), function(f) sample.int(20, per), integer(per)))
  state <- (firm - 1L) %/% (firms %/% G) + 1L
  a <- rnorm(firms)
  z1 <- rnorm(n) + 0.3 * a[firm]
  z2 <- rnorm(n)
  w1 <- rnorm(n)
  w2 <- rnorm(n) + 0.2 * a[firm]
  u <- rnorm(n) + rnorm(G)[state]
  x <- 0.2 * z1 + 0.1 * z2 + 0.5 * u + rnorm(n) + a[firm]
  y <- 0.5 * x + w1 - w2 + a[firm] + rnorm(20)[year] + u
  data.frame(y, x, z1, z2, w1, w2, firm, year, state)
}

iv_formula <- y ~ w1 + w2 | firm + year | x ~ z1 + z2

# the brute-force WRE: y* and x* of every draw from the definition, and a
# refit of 2SLS with its clustered t statistic
brute_wre <- function(d, value, B) {
  d$yr <- d$y - value * d$x
  d$ut <- stats::residuals(fixest::feols(yr ~ w1 + w2 | firm + year, d))
  fy <- d$yr - d$ut
  r2 <- fixest::feols(x ~ w1 + w2 + z1 + z2 + ut | firm + year, d)
  vt <- stats::residuals(r2) + stats::coef(r2)[["ut"]] * d$ut
  G <- max(d$state)
  vapply(seq_len(B), function(b) {
    vg <- sample(c(-1, 1), G, TRUE)[d$state]
    d$xs <- d$x - vt + vg * vt
    d$ys <- value * d$xs + fy + vg * d$ut
    f <- fit_2sls(ys ~ w1 + w2 | firm + year | xs ~ z1 + z2, d, cluster = ~ state)
    (stats::coef(f)[["xs"]] - value) / sqrt(stats::vcov(f)["xs", "xs"])
  }, numeric(1))
}

bench_iv <- function(quick = FALSE) {
  target <- if (quick) list(n = 1e5, firms = 5e3) else list(n = 1e6, firms = 5e4)
  ladder <- data.frame(n = if (quick) 4000 else c(4000, 16000))
  ladder$firms <- ladder$n / 10
  R <- 99
  cat(sprintf("  target n = %d: fit ...\n", target$n))
  d <- iv_bench_data(target$n, target$firms)
  t_fit <- system.time(fit <- fit_2sls(iv_formula, d, cluster = ~ state))[["elapsed"]]
  set.seed(1)
  t <- time_routes(list(
    wre = function() test_wild(fit, "x", B = 9999),
    wre_no_ci = function() test_wild(fit, "x", B = 9999, conf_int = FALSE),
    ar = function() test_ar(fit),
    first_stage = function() first_stage(fit)), 3)
  set.seed(1)
  res <- test_wild(fit, "x", B = 9999)
  ar <- test_ar(fit)
  fs <- first_stage(fit)
  rm(d, fit)
  cat("  target: peak memory ...\n")
  src <- normalizePath(file.path(bench_dir(), "bench-iv.R"))
  peak <- peak_memory_routes(
    setup = sprintf('source("%s"); inputs <- list(d = iv_bench_data(%d, %d))', src,
                    target$n, target$firms),
    prelude = sprintf('source("%s"); fit <- fit_2sls(iv_formula, d, cluster = ~ state)', src),
    routes = list(wre = 'res <- test_wild(fit, "x", B = 9999)', ar = 'res <- test_ar(fit)',
                  first_stage = 'res <- first_stage(fit)'))
  target_table <- data.frame(
    n = target$n, fixed_effects = target$firms + 20, clusters = 40, fit_s = t_fit,
    wre_B9999_ci_s = t[["wre"]], wre_no_ci_s = t[["wre_no_ci"]], ar_set_s = t[["ar"]],
    first_stage_s = t[["first_stage"]], wre_peak_mb = peak[["wre"]],
    ar_peak_mb = peak[["ar"]], first_stage_peak_mb = peak[["first_stage"]],
    wre_p = res$p.value, wre_low = res$conf.int[1], wre_high = res$conf.int[2],
    ar_set = ar_set_text(ar$set, 4), first_stage_F = fs$value[1], effective_F = fs$value[2])
  rows <- list()
  for (s in seq_len(nrow(ladder))) {
    sh <- ladder[s, ]
    cat(sprintf("  ladder n = %d: brute force (R = %d) ...\n", sh$n, R))
    d <- iv_bench_data(sh$n, sh$firms)
    fit <- fit_2sls(iv_formula, d, cluster = ~ state)
    t_brute <- system.time(brute_wre(d, 0, R))[["elapsed"]]
    t_ours <- time_routes(list(
      B = function() test_wild(fit, "x", B = 9999, conf_int = FALSE)), 3)
    rows[[s]] <- data.frame(
      n = sh$n, fixed_effects = sh$firms + 20, clusters = 40,
      brute_s = t_brute, brute_per_draw_ms = 1000 * t_brute / R,
      tavlo_B9999_s = t_ours[["B"]], tavlo_per_draw_ms = 1000 * t_ours[["B"]] / 9999,
      ratio = (t_brute / R) / (t_ours[["B"]] / 9999))
  }
  list(target = target_table, ladder = do.call(rbind, rows))
}

ar_set_text <- function(set, digits) tavlo:::ar_set_text(set, digits)

if (sys.nframe() == 0L && !interactive() && !isTRUE(getOption("tavlo.bench_sourced"))) {
  quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
  out <- bench_iv(quick)
  cat("\nTarget (fit_2sls(), then WRE with B = 9,999, AR with its set, first-stage statistics;",
      "one thread):\n")
  print(out$target, row.names = FALSE)
  cat("\nLadder (brute-force WRE refitting per draw, R = 99, against test_wild(B = 9999)):\n")
  print(out$ladder, row.names = FALSE)
}
