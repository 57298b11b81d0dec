# Fits with absorbed fixed effects and clustered covariances against
# fixest's feols(), five workloads in one run:
#   A  least squares, n = 200,000, 20 covariates, 500 fixed effects, 100 clusters
#   B  the same with 10,000 clusters
#   C  least squares, n = 2,000,000, 10 covariates, 2,000 fixed effects, 2,000 clusters
#   D  2SLS, n = 200,000, 10 covariates, 500 fixed effects, 500 clusters
#   E  least squares, n = 500,000, 10 covariates, 50,000 firm effects, clusters = firms
# tavlo runs on 1, 2 and 4 threads (options(tavlo.threads)), fixest on one
# thread and on its default threads; both count all fixed effects in the
# small-sample factor (fixest: ssc(K.fixef = "full"), fixef.rm = "none"), so
# the covariances agree. Medians of `reps` interleaved runs; peak heap above
# the inputs from one child process per route (common.R).
#   Rscript bench/bench-fixest.R [quick]
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))
source(file.path(bench_dir(), "bench-fit.R"))

workloads <- list(
  A = list(n = 2e5, k = 20, fe = 500, clusters = 100, iv = FALSE),
  B = list(n = 2e5, k = 20, fe = 500, clusters = 1e4, iv = FALSE),
  C = list(n = 2e6, k = 10, fe = 2000, clusters = 2000, iv = FALSE),
  D = list(n = 2e5, k = 10, fe = 500, clusters = 500, iv = TRUE),
  E = list(n = 5e5, k = 10, fe = 5e4, clusters = NA, iv = FALSE)
)

# The data of workload `w` (a tenth of the rows and fixed effects when
# quick): covariates correlated with the fixed effects; for 2SLS an
# endogenous regressor xe with two excluded instruments z1, z2. E is
# bench-fit.R's panel, clustered by firm.
workload_data <- function(w, quick = FALSE, seed = 7) {
  s <- workloads[[w]]
  scale <- if (quick) 10 else 1
  n <- s$n / scale
  if (w == "E") {
    d <- fit_data(n, s$fe / scale)
    d$cl <- d$firm
    d$fe <- d$firm
    return(d)
  }
  set.seed(seed)
  n_fe <- max(s$fe / scale, 10)
  fe <- sample.int(n_fe, n, replace = TRUE)
  d <- data.frame(fe = factor(fe), cl = sample.int(min(s$clusters, n / 10), n, replace = TRUE))
  a <- rnorm(n_fe)
  for (j in seq_len(s$k)) d[[paste0("x", j)]] <- rnorm(n) + a[fe]
  y <- rowSums(as.matrix(d[paste0("x", seq_len(s$k))])) / s$k + a[fe] + rnorm(n)
  if (s$iv) {
    d$z1 <- rnorm(n)
    d$z2 <- rnorm(n)
    u <- rnorm(n)
    d$xe <- d$z1 + 0.5 * d$z2 + u + a[fe]
    y <- y + d$xe + u
  }
  d$y <- y
  d
}

workload_formula <- function(w) {
  s <- workloads[[w]]
  rhs <- paste0("x", seq_len(s$k), collapse = " + ")
  stats::as.formula(paste("y ~", rhs, "| fe", if (s$iv) "| xe ~ z1 + z2"))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

tavlo_route <- function(w) if (workloads[[w]]$iv) "fit_2sls" else "fit_ols"

fixest_call <- 'fixest::feols(f, d, cluster = ~ cl, nthreads = %s, fixef.rm = "none",
                notes = FALSE, ssc = fixest::ssc(K.fixef = "full"))'

bench_workload <- function(w, quick = FALSE, reps = 5) {
  d <- workload_data(w, quick)
  f <- workload_formula(w)
  fit <- match.fun(tavlo_route(w))
  tavlo_on <- function(threads) function() {
    old <- options(tavlo.threads = threads)
    on.exit(options(old))
    fit(f, d, cluster = ~ cl)
  }
  feols <- function(threads) function() eval(str2lang(sprintf(fixest_call, threads)))
  default_threads <- fixest::getFixest_nthreads()
  routes <- list(tavlo_1 = tavlo_on(1L), tavlo_2 = tavlo_on(2L), tavlo_4 = tavlo_on(4L),
                 fixest_1 = feols(1), fixest_default = feols(default_threads))
  t <- time_routes(routes, reps)
  ours <- lapply(routes[c("tavlo_1", "tavlo_2", "tavlo_4")], function(r) r())
  ref <- routes$fixest_1()
  same_threads <- all(vapply(ours[-1], function(o)
    identical(coef(o), coef(ours[[1]])) && identical(vcov(o), vcov(ours[[1]])), logical(1)))
  # fixest names an instrumented regressor fit_x
  b_ref <- stats::setNames(coef(ref), sub("^fit_", "", names(coef(ref))))
  # the covariance under the counting of tavlo's fit (since fixest's default
  # counting became tavlo's, df_fe = "nonnested": a fixed effect nested in the
  # clusters, E's firms, is not counted), whatever the timed fixest call counts
  V_ref <- unclass(vcov(ref, ssc = fixest::ssc(K.fixef = ours[[1]]$options$df_fe %||% "full",
                                               G.df = ours[[1]]$options$G_df %||% "min")))
  dimnames(V_ref) <- list(names(b_ref), names(b_ref))
  nm <- names(coef(ours[[1]]))
  V_ref <- V_ref[nm, nm]
  setup <- sprintf(paste('options(tavlo.bench_dir = "%s"); source(file.path("%s", "bench-fixest.R"));',
                         'inputs <- list(d = workload_data("%s", %s), f = workload_formula("%s"))'),
                   normalizePath(bench_dir()), normalizePath(bench_dir()), w, quick, w)
  mem <- peak_memory_routes(setup, list(
    tavlo = sprintf('options(tavlo.threads = 1L); r <- %s(f, d, cluster = ~ cl)', tavlo_route(w)),
    fixest = paste("r <-", sprintf(fixest_call, 1))))
  data.frame(workload = w, n = nrow(d), tavlo_1_s = t[["tavlo_1"]], tavlo_2_s = t[["tavlo_2"]],
             tavlo_4_s = t[["tavlo_4"]], fixest_1_s = t[["fixest_1"]],
             fixest_default_s = t[["fixest_default"]], fixest_threads = default_threads,
             tavlo_mb = mem[["tavlo"]], fixest_mb = mem[["fixest"]],
             coef_diff = rel_diff(coef(ours[[1]]), b_ref[nm]),
             vcov_diff = rel_diff(vcov(ours[[1]]), V_ref), same_threads = same_threads)
}

bench_fixest <- function(quick = FALSE, which = names(workloads)) {
  do.call(rbind, lapply(which, bench_workload, quick = quick, reps = if (quick) 3 else 5))
}

# The table of results as markdown, with the ratios of the same run.
fixest_table <- function(res, command) {
  f2 <- function(x) sprintf("%.3f", x)
  ratio <- function(a, b) sprintf("%.2fx", a / b)
  rows <- sprintf(
    "| %s | %s | %s | %s | %s | %s | %s (%d) | %s | %s | %s | %.0f | %.0f | %.1e | %.1e | %s |",
    res$workload, format(res$n, big.mark = ","), f2(res$tavlo_1_s), f2(res$tavlo_2_s),
    f2(res$tavlo_4_s), f2(res$fixest_1_s), f2(res$fixest_default_s), res$fixest_threads,
    ratio(res$fixest_1_s, res$tavlo_1_s), ratio(res$fixest_default_s, res$tavlo_2_s),
    ratio(res$fixest_default_s, res$tavlo_4_s), res$tavlo_mb, res$fixest_mb, res$coef_diff,
    res$vcov_diff, ifelse(res$same_threads, "identical", "DIFFERENT"))
  c("# Fits with fixed effects against fixest", "",
    sprintf("Command: `%s`, %s, R %s, fixest %s. Medians in seconds of interleaved runs in one R process; peak heap (MB) above the inputs from one child process per route (tavlo on one thread, fixest on one thread).",
            command, format(Sys.Date()), paste(R.version$major, R.version$minor, sep = "."),
            as.character(utils::packageVersion("fixest"))),
    "",
    paste("| workload | n | tavlo 1 thr | tavlo 2 thr | tavlo 4 thr | fixest 1 thr |",
          "fixest default (threads) | fixest 1 / tavlo 1 | fixest default / tavlo 2 |",
          "fixest default / tavlo 4 | tavlo MB | fixest MB | coef rel. diff | vcov rel. diff |",
          "tavlo 1/2/4 threads |"),
    "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    rows)
}

if (sys.nframe() == 0) {
  args <- commandArgs(trailingOnly = TRUE)
  quick <- "quick" %in% args
  which <- intersect(args, names(workloads))
  if (!length(which)) which <- names(workloads)
  res <- bench_fixest(quick, which)
  print(res)
  out <- fixest_table(res, trimws(paste("Rscript bench/bench-fixest.R", paste(args, collapse = " "))))
  writeLines(out)
  if (!quick) writeLines(out, file.path(bench_dir(), "results-fixest.md"))
}
