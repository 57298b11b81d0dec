# The solver of the fixed effects' normal equations on the worker-firm-year
# benchmark design, against fixest::feols() on one thread:
#   a balanced panel of workers over 10 years, one firm per worker-year,
#   about 23 workers per firm; x1 = N(0, 1), x2 = x1^2,
#   y = x1 + x2 + worker + firm + year effects + noise,
#   y ~ x1 + x2 | worker + firm (+ year), clustered by worker.
#   "simple": each worker-year draws a firm at random (a well-mixed graph);
#   "difficult": firm = rep(1:n_firms, length.out = n) (firms in a cycle: a
#   sparse, weakly connected graph).
# The workers alone (one factor) show what the fit costs besides the
# solver of the fixed effects.
# tavlo runs with fe_solver = "auto" (its choice is in the table) on one
# thread; fixest with nthreads = 1 and the same small-sample settings
# (ssc(K.fixef = "full"), fixef.rm = "none"). Both coefficients are checked
# against a reference solved to 1e-12: tavlo's direct factor where it is
# cheap, else its iteration with fe_tol = 1e-13. Medians of interleaved
# runs; peak heap above the inputs from one child process per route
# (common.R).
#   Rscript bench/bench-fe-solver.R [quick] [1e7]
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

# The benchmark design with n rows (a multiple of 10).
fe_bench_data <- function(n, type = c("simple", "difficult"), seed = 1) {
  type <- match.arg(type)
  set.seed(seed)
  years <- 10
  n_workers <- n / years
  n_firms <- round(n_workers / 23)
  worker <- rep(seq_len(n_workers), each = years)
  year <- rep(seq_len(years), n_workers)
  firm <- if (type == "simple") sample.int(n_firms, n, replace = TRUE)
          else rep(seq_len(n_firms), length.out = n)
  x1 <- rnorm(n)
  x2 <- x1^2
  y <- x1 + x2 + rnorm(n_workers)[worker] + rnorm(n_firms)[firm] + rnorm(years)[year] + rnorm(n)
  data.frame(y = y, x1 = x1, x2 = x2, worker = worker, firm = firm, year = year)
}

fe_bench_formula <- function(factors) {
  stats::as.formula(paste("y ~ x1 + x2 |", paste(factors, collapse = " + ")))
}

fe_bench_fixest <- paste('fixest::feols(f, d, cluster = ~ worker, nthreads = 1, notes = FALSE,',
                         'fixef.rm = "none", ssc = fixest::ssc(K.fixef = "full"))')

fe_bench_case <- function(n, type, factors, reps) {
  d <- fe_bench_data(n, type)
  f <- fe_bench_formula(factors)
  tavlo_fit <- function() {
    old <- options(tavlo.threads = 1L)
    on.exit(options(old))
    fit_ols(f, d, cluster = ~ worker)
  }
  ours <- tryCatch(tavlo_fit(), error = function(e) e)
  ref_fixest <- eval(str2lang(fe_bench_fixest))
  refused <- inherits(ours, "error")
  routes <- list(fixest = function() eval(str2lang(fe_bench_fixest)))
  if (!refused) routes <- c(list(tavlo = tavlo_fit), routes)
  t <- time_routes(routes, reps)
  # the reference: the exact factor where "auto" took it, else the iteration
  # to a relative residual of 1e-13
  ref <- if (!refused && ours$fe_solver$method == "direct") ours
         else tryCatch(fit_ols(f, d, cluster = ~ worker, fe_solver = "iterative", fe_tol = 1e-13),
                       error = function(e) NULL)
  b_ref <- if (!is.null(ref)) coef(ref)
  setup <- sprintf(paste('options(tavlo.bench_dir = "%s"); source(file.path("%s", "bench-fe-solver.R"));',
                         'inputs <- list(d = fe_bench_data(%s, "%s"), f = fe_bench_formula(c(%s)))'),
                   normalizePath(bench_dir()), normalizePath(bench_dir()), format(n, scientific = FALSE),
                   type, paste0('"', factors, '"', collapse = ", "))
  mem_routes <- list(fixest = paste("r <-", fe_bench_fixest))
  if (!refused)
    mem_routes <- c(list(tavlo = 'options(tavlo.threads = 1L); r <- fit_ols(f, d, cluster = ~ worker)'),
                    mem_routes)
  mem <- peak_memory_routes(setup, mem_routes)
  diff_to <- function(b) if (is.null(b_ref)) NA else max(abs(b[names(b_ref)] - b_ref))
  data.frame(design = type, factors = paste(factors, collapse = " + "), n = n,
             solver = if (refused) "refused" else ours$fe_solver$method,
             iterations = if (refused) NA else ours$fe_solver$iterations,
             tavlo_s = if (refused) NA else t[["tavlo"]], fixest_s = t[["fixest"]],
             tavlo_mb = if (refused) NA else mem[["tavlo"]], fixest_mb = mem[["fixest"]],
             tavlo_coef_err = if (refused) NA else diff_to(coef(ours)),
             fixest_coef_err = diff_to(coef(ref_fixest)),
             note = if (refused) sub(":.*", "", conditionMessage(ours)) else "",
             stringsAsFactors = FALSE)
}

bench_fe_solver <- function(sizes, reps) {
  # the workers alone (one factor, solved exactly by either) first: what the
  # fit costs besides the solver
  cases <- expand.grid(factors = c("one", "two", "three"), type = c("simple", "difficult"),
                       n = sizes, stringsAsFactors = FALSE)
  cases <- cases[!(cases$factors == "one" & cases$type == "difficult"), ]
  do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
    cs <- cases[i, ]
    factors <- switch(cs$factors, one = "worker", two = c("worker", "firm"),
                      three = c("worker", "firm", "year"))
    message(sprintf("%s, %s, n = %g", cs$type, paste(factors, collapse = " + "), cs$n))
    fe_bench_case(cs$n, cs$type, factors, if (cs$n >= 1e7) 1 else reps)
  }))
}

fe_solver_table <- function(res, command) {
  f3 <- function(x) ifelse(is.na(x), "-", sprintf("%.3f", x))
  mb <- function(x) ifelse(is.na(x), "-", sprintf("%.0f", x))
  e <- function(x) ifelse(is.na(x), "-", sprintf("%.1e", x))
  rows <- sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
                  res$design, res$factors, format(res$n, big.mark = ",", scientific = FALSE),
                  ifelse(res$solver == "iterative", sprintf("iterative (%d it.)", res$iterations),
                         res$solver),
                  f3(res$tavlo_s), f3(res$fixest_s),
                  ifelse(is.na(res$tavlo_s), "-", sprintf("%.2fx", res$fixest_s / res$tavlo_s)),
                  mb(res$tavlo_mb), mb(res$fixest_mb), e(res$tavlo_coef_err),
                  e(res$fixest_coef_err), res$note)
  c("# The fixed effects' solver on the worker-firm-year benchmark design", "",
    sprintf(paste("Command: `%s`, %s, R %s, fixest %s. One thread for both (tavlo.threads = 1,",
                  "fixest nthreads = 1); medians in seconds of interleaved runs in one R process;",
                  "peak heap (MB) above the inputs from one child process per route. Coefficient",
                  "errors: the largest absolute difference from a reference solved to 1e-12 (the",
                  "direct factor where tavlo took it, else tavlo's iteration with fe_tol = 1e-13)."),
            command, format(Sys.Date()), paste(R.version$major, R.version$minor, sep = "."),
            as.character(utils::packageVersion("fixest"))),
    "",
    paste("| design | fixed effects | n | tavlo's solver | tavlo s | fixest s | fixest / tavlo |",
          "tavlo MB | fixest MB | tavlo coef err | fixest coef err | note |"),
    "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---|",
    rows, "", fe_solver_notes[1], "", fe_solver_notes[2])
}

fe_solver_notes <- c(
  paste("The rows with the workers alone (one factor, D'D diagonal) measure what a fit costs",
        "besides the solver of the fixed effects (building the design and the level codes,",
        "the fit object, the clustered covariance): at 10^6 rows that alone is behind fixest,",
        "so the solver's share is the difference between a row and the one-factor row of",
        "its size."),
  paste("\"difficult\" with three factors has a rank-deficient D (a dependency the",
        "connected components do not show): the pivots of the direct factor, cheap on this",
        "sparse graph, find the dependent dummies, which are left out; on \"simple\" the",
        "iteration solves with every dummy and HC1 counts the fixed effects as fixest",
        "does."))

if (sys.nframe() == 0) {
  args <- commandArgs(trailingOnly = TRUE)
  quick <- "quick" %in% args
  sizes <- if (quick) 1e5 else c(1e5, 1e6, if ("1e7" %in% args) 1e7)
  res <- bench_fe_solver(sizes, reps = if (quick) 3 else 5)
  print(res)
  out <- fe_solver_table(res, trimws(paste("Rscript bench/bench-fe-solver.R",
                                           paste(args, collapse = " "))))
  writeLines(out)
  if (!quick) writeLines(out, file.path(bench_dir(), "results-fe-solver.md"))
}
