# fit_ols() with a fixed effect of 50,000 levels against fixest's feols(),
# fit and clustered covariance on both sides: n = 500,000 rows, 10
# covariates, firm fixed effects, clusters = firms. fixest runs on one
# thread and on its default threads; both report the covariance with all
# fixed effects counted (fixest: ssc(K.fixef = "full"), no singletons
# removed), so the numbers agree.
#   Rscript bench/bench-fit.R [quick]
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

fit_data <- function(n, firms, seed = 16) {
  set.seed(seed)
  d <- data.frame(firm = sample(firms, n, replace = TRUE))
  for (j in 1:10) d[[paste0("x", j)]] <- rnorm(n) + rnorm(firms)[d$firm]
  d$y <- rowSums(d[paste0("x", 1:10)]) / 5 + rnorm(firms)[d$firm] + rnorm(n)
  d
}

fit_formula <- y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10 | firm

bench_fit <- function(quick = FALSE) {
  n <- if (quick) 5e4 else 5e5
  firms <- n / 10
  d <- fit_data(n, firms)
  feols <- function(threads) fixest::feols(fit_formula, d, cluster = ~ firm, nthreads = threads,
                                           fixef.rm = "none", notes = FALSE,
                                           ssc = fixest::ssc(K.fixef = "full"))
  routes <- list(
    tavlo = function() fit_ols(fit_formula, d, cluster = ~ firm),
    fixest_1 = function() feols(1),
    fixest_default = function() feols(fixest::getFixest_nthreads())
  )
  t <- time_routes(routes, if (quick) 5 else 5)
  ours <- routes$tavlo()
  ref <- routes$fixest_1()
  setup <- sprintf(paste('source(file.path("%s", "bench-fit.R"));',
                         'inputs <- list(d = fit_data(%d, %d), f = fit_formula)'),
                   normalizePath(bench_dir()), as.integer(n), as.integer(firms))
  mem <- c(tavlo = peak_memory_mb(setup, 'r <- fit_ols(f, d, cluster = ~ firm)'),
           fixest = peak_memory_mb(setup, paste(
             'r <- fixest::feols(f, d, cluster = ~ firm, nthreads = 1,',
             'fixef.rm = "none", ssc = fixest::ssc(K.fixef = "full"))')))
  data.frame(n = n, fixed_effects = firms, tavlo_s = t[["tavlo"]],
             fixest_1_s = t[["fixest_1"]], fixest_default_s = t[["fixest_default"]],
             fixest_threads = fixest::getFixest_nthreads(),
             tavlo_mb = mem[["tavlo"]], fixest_mb = mem[["fixest"]],
             coef_diff = max(abs(coef(ours) - coef(ref))),
             vcov_diff = rel_diff(vcov(ours), unclass(vcov(ref))))
}

if (sys.nframe() == 0) print(bench_fit("quick" %in% commandArgs(trailingOnly = TRUE)))
