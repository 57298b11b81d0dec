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
# Options (any order):
#   quick           10^5 rows only, 3 reps, nothing written
#   1e7             adds 10^7 rows to the default sizes 10^5 and 10^6
#   sizes=3e6,1e7   these sizes only (the benchmark design, two and three
#                   factors; "one" adds the workers alone)
#   lowmob          a worker-firm panel with low mobility, 10^6 rows (lowmob=N
#                   for N rows; movers=0.03 the share of workers that change firm)
#   trade           fixest's trade data, four factors, clustered by Origin
#   threads         fixest also on its default threads (a column of its own)
#   reps=N          repetitions (default 5; 1 at 10^7)
#   append          appends the tables to results-fe-solver.md in place of
#                   overwriting it
# With none of sizes=, lowmob, trade the run is the one of the table's
# first section (10^5 and 10^6, one to three factors).
#   Rscript bench/bench-fe-solver.R [quick] [1e7] [sizes=...] [lowmob] [trade] [threads] [reps=N] [append]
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

# A worker-firm panel with low mobility: n / 10 workers over 10 years, about
# 23 workers per firm; each worker starts at a firm drawn at random and a
# share `movers` of them move once, in a year drawn from 2 to 10, to another
# firm drawn at random. The worker-firm graph is connected only through the
# movers. Same covariates and outcome as fe_bench_data().
fe_lowmob_data <- function(n, movers = 0.03, seed = 1) {
  set.seed(seed)
  years <- 10
  n_workers <- n / years
  n_firms <- round(n_workers / 23)
  worker <- rep(seq_len(n_workers), each = years)
  year <- rep(seq_len(years), n_workers)
  first <- sample.int(n_firms, n_workers, replace = TRUE)
  moves <- runif(n_workers) < movers
  when <- ifelse(moves, sample(2:years, n_workers, replace = TRUE), years + 1L)
  second <- (first + sample.int(n_firms - 1L, n_workers, replace = TRUE) - 1L) %% n_firms + 1L
  firm <- ifelse(year >= when[worker], second[worker], first[worker])
  x1 <- rnorm(n)
  x2 <- x1^2
  y <- x1 + x2 + rnorm(n_workers)[worker] + rnorm(n_firms)[firm] + rnorm(years)[year] + rnorm(n)
  data.frame(y = y, x1 = x1, x2 = x2, worker = worker, firm = firm, year = year)
}

# fixest's trade data (38,325 rows: origin, destination, product, year).
fe_trade_data <- function() {
  e <- new.env()
  utils::data("trade", package = "fixest", envir = e)
  e$trade
}

fe_trade_formula <- function()
  log(Euros) ~ log(dist_km) | Origin + Destination + Product + Year

fe_bench_formula <- function(factors) {
  stats::as.formula(paste("y ~ x1 + x2 |", paste(factors, collapse = " + ")))
}

fe_bench_fixest <- paste('fixest::feols(f, d, cluster = %s, nthreads = %s, notes = FALSE,',
                         'fixef.rm = "none", ssc = fixest::ssc(K.fixef = "full"))')

# One row of the table: tavlo (fe_solver = "auto", one thread) against fixest
# on one thread (and on its default threads when `threads`). `data` and
# `formula` are R code as text (so that the child processes of the peak heap
# build the same inputs); `cluster` a one-sided formula as text.
fe_case <- function(design, data, formula, cluster = "~ worker", reps = 5,
                    threads = FALSE, warmup = TRUE) {
  d <- eval(str2lang(data))
  f <- eval(str2lang(formula))
  cl <- eval(str2lang(cluster))
  factors <- paste(attr(stats::terms(stats::as.formula(paste("~", deparse(f[[3]][[3]],
                                                                          width.cutoff = 500)))),
                        "term.labels"), collapse = " + ")
  warned <- character(0)
  tavlo_fit <- function() {
    old <- options(tavlo.threads = 1L)
    on.exit(options(old))
    withCallingHandlers(fit_ols(f, d, cluster = cl), warning = function(w) {
      warned <<- unique(c(warned, conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  }
  fixest_on <- function(nthreads) {
    call <- str2lang(sprintf(fe_bench_fixest, cluster, nthreads))
    function() eval(call)
  }
  default_threads <- fixest::getFixest_nthreads()
  ours <- tryCatch(tavlo_fit(), error = function(e) e)
  ref_fixest <- fixest_on(1)()
  refused <- inherits(ours, "error")
  routes <- list(fixest = fixest_on(1))
  if (threads) routes$fixest_default <- fixest_on(default_threads)
  if (!refused) routes <- c(list(tavlo = tavlo_fit), routes)
  t <- time_routes(routes, reps, warmup = warmup)
  # the reference: the exact factor where "auto" took it, else the iteration
  # to a relative residual of 1e-13
  ref <- if (!refused && ours$fe_solver$method %in% c("direct", "diagonal")) ours
         else tryCatch(fit_ols(f, d, cluster = cl, fe_solver = "iterative", fe_tol = 1e-13),
                       error = function(e) NULL)
  b_ref <- if (!is.null(ref)) coef(ref)
  setup <- sprintf(paste('options(tavlo.bench_dir = "%s"); source(file.path("%s", "bench-fe-solver.R"));',
                         'inputs <- list(d = %s, f = %s)'),
                   normalizePath(bench_dir()), normalizePath(bench_dir()), data, formula)
  mem_routes <- list(fixest = paste("r <-", sprintf(fe_bench_fixest, cluster, 1)))
  if (!refused)
    mem_routes <- c(list(tavlo = sprintf('options(tavlo.threads = 1L); r <- fit_ols(f, d, cluster = %s)',
                                         cluster)), mem_routes)
  mem <- peak_memory_routes(setup, mem_routes)
  diff_to <- function(b) if (is.null(b_ref)) NA else max(abs(b[names(b_ref)] - b_ref))
  note <- if (refused) sub(":.*", "", conditionMessage(ours))
          else paste(c(if (!isTRUE(ours$fe_solver$converged)) "NOT CONVERGED",
                       if (length(warned)) paste("warning:", warned)), collapse = "; ")
  data.frame(design = design, factors = factors, n = nrow(d),
             solver = if (refused) "refused" else ours$fe_solver$method,
             iterations = if (refused) NA else ours$fe_solver$iterations,
             tavlo_s = if (refused) NA else t[["tavlo"]], fixest_s = t[["fixest"]],
             fixest_default_s = if (threads) t[["fixest_default"]] else NA,
             fixest_threads = if (threads) default_threads else NA,
             tavlo_mb = if (refused) NA else mem[["tavlo"]], fixest_mb = mem[["fixest"]],
             tavlo_coef_err = if (refused) NA else diff_to(coef(ours)),
             fixest_coef_err = diff_to(coef(ref_fixest)),
             df_fe_rule = if (refused) NA else as.character(ours$df_fe_rule %||% NA),
             note = note, stringsAsFactors = FALSE)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

fe_bench_case <- function(n, type, factors, reps, threads = FALSE, warmup = TRUE) {
  fe_case(type, sprintf('fe_bench_data(%s, "%s")', format(n, scientific = FALSE), type),
          sprintf('fe_bench_formula(c(%s))', paste0('"', factors, '"', collapse = ", ")),
          reps = reps, threads = threads, warmup = warmup)
}

bench_fe_solver <- function(sizes, reps, one = TRUE, threads = FALSE) {
  # the workers alone (one factor, solved exactly by either) first: what the
  # fit costs besides the solver
  cases <- expand.grid(factors = c(if (one) "one", "two", "three"), type = c("simple", "difficult"),
                       n = sizes, stringsAsFactors = FALSE)
  cases <- cases[!(cases$factors == "one" & cases$type == "difficult"), ]
  do.call(rbind, lapply(seq_len(nrow(cases)), function(i) {
    cs <- cases[i, ]
    factors <- switch(cs$factors, one = "worker", two = c("worker", "firm"),
                      three = c("worker", "firm", "year"))
    message(sprintf("%s, %s, n = %g", cs$type, paste(factors, collapse = " + "), cs$n))
    # routes of a minute or more: no warm-up run
    fe_bench_case(cs$n, cs$type, factors, if (cs$n >= 1e7) 1 else reps, threads = threads,
                  warmup = cs$n < 3e6)
  }))
}

# The low-mobility panel with two and three factors.
bench_fe_lowmob <- function(n, movers, reps, threads = FALSE) {
  do.call(rbind, lapply(list(c("worker", "firm"), c("worker", "firm", "year")), function(factors) {
    message(sprintf("low mobility, %s, n = %g", paste(factors, collapse = " + "), n))
    fe_case(sprintf("low mobility (%g%% move)", 100 * movers),
            sprintf("fe_lowmob_data(%s, %s)", format(n, scientific = FALSE), movers),
            sprintf('fe_bench_formula(c(%s))', paste0('"', factors, '"', collapse = ", ")),
            reps = reps, threads = threads)
  }))
}

bench_fe_trade <- function(reps, threads = FALSE) {
  message("trade, four factors")
  fe_case("trade, log(Euros) ~ log(dist_km)", "fe_trade_data()", "fe_trade_formula()",
          cluster = "~ Origin", reps = reps, threads = threads)
}

fe_solver_table <- function(res, command, title = TRUE, notes = TRUE) {
  f3 <- function(x) ifelse(is.na(x), "-", sprintf("%.3f", x))
  mb <- function(x) ifelse(is.na(x), "-", sprintf("%.0f", x))
  e <- function(x) ifelse(is.na(x), "-", sprintf("%.1e", x))
  threads <- "fixest_default_s" %in% names(res) && any(!is.na(res$fixest_default_s))
  rows <- sprintf("| %s | %s | %s | %s | %s | %s |%s %s |%s %s | %s | %s | %s | %s | %s |",
                  res$design, res$factors, format(res$n, big.mark = ",", scientific = FALSE),
                  ifelse(res$solver == "iterative", sprintf("iterative (%d it.)", res$iterations),
                         res$solver),
                  f3(res$tavlo_s), f3(res$fixest_s),
                  if (threads) sprintf(" %s (%d) |", f3(res$fixest_default_s), res$fixest_threads) else "",
                  ifelse(is.na(res$tavlo_s), "-", sprintf("%.2fx", res$fixest_s / res$tavlo_s)),
                  if (threads) sprintf(" %s |", ifelse(is.na(res$tavlo_s), "-",
                                                       sprintf("%.2fx", res$fixest_default_s / res$tavlo_s)))
                  else "",
                  mb(res$tavlo_mb), mb(res$fixest_mb), e(res$tavlo_coef_err),
                  e(res$fixest_coef_err), if ("df_fe_rule" %in% names(res)) res$df_fe_rule else "",
                  res$note)
  rows <- gsub("\\| NA \\|", "| - |", rows)
  c(if (title) c("# The fixed effects' solver on the worker-firm-year benchmark design", ""),
    sprintf(paste("Command: `%s`, %s, R %s, fixest %s. One thread for both (tavlo.threads = 1,",
                  "fixest nthreads = 1)%s; medians in seconds of interleaved runs in one R process;",
                  "peak heap (MB) above the inputs from one child process per route (one thread).",
                  "Coefficient errors: the largest absolute difference from a reference solved to",
                  "1e-12 (the direct factor where tavlo took it, else tavlo's iteration with",
                  "fe_tol = 1e-13)."),
            command, format(Sys.Date()), paste(R.version$major, R.version$minor, sep = "."),
            as.character(utils::packageVersion("fixest")),
            if (threads) ", and fixest on its default threads" else ""),
    "",
    paste("| design | fixed effects | n | tavlo's solver | tavlo s | fixest s |",
          if (threads) "fixest default s (threads) |", "fixest / tavlo |",
          if (threads) "fixest default / tavlo |",
          "tavlo MB | fixest MB | tavlo coef err | fixest coef err | tavlo df_fe_rule | note |"),
    paste0("|---|---|---:|---|---:|---:|", if (threads) "---:|", "---:|", if (threads) "---:|",
           "---:|---:|---:|---:|---|---|"),
    rows, if (notes) c("", fe_solver_notes[1], "", fe_solver_notes[2]))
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
  opt <- function(name, default) {
    hit <- grep(paste0("^", name, "="), args, value = TRUE)
    if (length(hit)) sub(paste0("^", name, "="), "", hit[1]) else default
  }
  quick <- "quick" %in% args
  threads <- "threads" %in% args
  reps <- as.integer(opt("reps", if (quick) 3 else 5))
  lowmob <- "lowmob" %in% args || any(grepl("^lowmob=", args))
  trade <- "trade" %in% args
  given_sizes <- any(grepl("^sizes=", args))
  sizes <- if (given_sizes) as.numeric(strsplit(opt("sizes", ""), ",")[[1]])
           else if (quick) 1e5 else c(1e5, 1e6, if ("1e7" %in% args) 1e7)
  res <- NULL
  if (given_sizes || !(lowmob || trade))
    res <- bench_fe_solver(sizes, reps, one = !given_sizes || "one" %in% args, threads = threads)
  if (lowmob)
    res <- rbind(res, bench_fe_lowmob(as.numeric(opt("lowmob", 1e6)),
                                      as.numeric(opt("movers", 0.03)), reps, threads))
  if (trade) res <- rbind(res, bench_fe_trade(reps, threads))
  print(res)
  append <- "append" %in% args
  out <- fe_solver_table(res, trimws(paste("Rscript bench/bench-fe-solver.R",
                                           paste(args, collapse = " "))),
                         title = !append, notes = !append)
  writeLines(out)
  file <- file.path(bench_dir(), "results-fe-solver.md")
  if (!quick) {
    if (append) cat(c("", out), file = file, sep = "\n", append = TRUE)
    else writeLines(out, file)
  }
}
