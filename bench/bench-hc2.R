# Clustered HC2 and HC3, and the sparse clustered HC1, against
# sandwich::vcovCL() on the lm fit, side by side in one run.
#
#   leverage: n = 40,000 rows, an intercept, 2 covariates and the 300 dummies
#             of a factor whose levels cross the clusters (k = 303), 200
#             clusters of 200 rows: each cluster touches about 150 columns, so
#             its eigenproblem is nearly as large as sandwich's.
#   HC1:      n = 100,000 rows, an intercept, 20 covariates and 300 dummies
#             (k = 321), 100 clusters of 1,000 rows.
#
# tavlo runs in persistent child R sessions started with OMP_NUM_THREADS =
# 1, 2 and 4 (OpenMP reads it once, when a process starts); sandwich runs in
# this process. Each repetition times every route once, in turn, so that the
# machine's load falls on all of them alike; the table gives medians. Peak
# memory above the inputs is measured for both in fresh child processes
# (common.R's peak_memory_routes(), tavlo on one thread).
#   Rscript bench/bench-hc2.R [quick]
# writes bench/results-hc2.md (not in quick mode, which only prints).
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

hc2_sizes <- function(quick = FALSE) {
  if (quick) {
    list(leverage = list(n = 8000, G = 40, covariates = 2, levels = 301, reps = 3),
         hc1 = list(n = 20000, G = 20, covariates = 20, levels = 301, reps = 3),
         threads = c(1, 2, 4))
  } else {
    list(leverage = list(n = 40000, G = 200, covariates = 2, levels = 301, reps = 5),
         hc1 = list(n = 1e5, G = 100, covariates = 20, levels = 301, reps = 7),
         threads = c(1, 2, 4))
  }
}

# n rows in G clusters of n / G consecutive rows; `covariates` normal
# covariates (the second correlated with a cluster effect) and a factor of
# `levels` levels drawn for every row, so that its levels cross the clusters.
hc2_data <- function(n, G, covariates, levels, seed = 5) {
  set.seed(seed)
  cl <- rep(seq_len(G), each = n %/% G)
  stopifnot(length(cl) == n)
  X <- matrix(rnorm(n * covariates), n, covariates)
  X[, min(2, covariates)] <- X[, min(2, covariates)] + 0.3 * rnorm(G)[cl]
  colnames(X) <- paste0("x", seq_len(covariates))
  f <- factor(sample.int(levels, n, replace = TRUE))
  y <- drop(X %*% rep(1, covariates)) + rnorm(levels)[f] + rnorm(G)[cl] +
    rnorm(n) * (1 + 0.5 * abs(X[, 1]))
  data.frame(y = y, X, f = f, cl = cl)
}

hc2_formula <- function(d) {
  xs <- grep("^x[0-9]+$", names(d), value = TRUE)
  stats::as.formula(paste("y ~", paste(xs, collapse = " + "), "+ f"))
}

# The inputs of one shape: the data, the lm fit, the sparse design in lm's
# column order and the residuals.
hc2_inputs <- function(sh) {
  d <- hc2_data(sh$n, sh$G, sh$covariates, sh$levels)
  fml <- hc2_formula(d)
  fit <- lm(fml, data = d)
  X <- Matrix::sparse.model.matrix(fml, data = d)
  stopifnot(identical(colnames(X), names(stats::coef(fit))))
  list(d = d, fit = fit, X = X, e = unname(residuals(fit)))
}

ours_vcov <- function(X, e, d, type) vcov_robust(X, e, cluster = d$cl, type = type)
sandwich_vcov <- function(fit, type) sandwich::vcovCL(fit, cluster = ~cl, type = type)

# A child R session holding the inputs of `sh`, on `threads` OpenMP threads.
tavlo_session <- function(sh, threads) {
  s <- callr::r_session$new(callr::r_session_options(
    env = c(OMP_NUM_THREADS = as.character(threads)),
    libpath = .libPaths()))
  s$run(function(script, sh) {
    options(tavlo.bench_dir = dirname(script))
    source(script)
    list2env(hc2_inputs(sh), globalenv())
    invisible(NULL)
  }, list(script = normalizePath(file.path(bench_dir(), "bench-hc2.R")), sh = sh))
  s
}

# Seconds of one run of ours_vcov(type) in a session, and its result.
time_in_session <- function(s, type) {
  s$run(function(type) {
    gc(FALSE)
    t0 <- proc.time()[["elapsed"]]
    V <- ours_vcov(X, e, d, type)
    list(seconds = proc.time()[["elapsed"]] - t0, V = V)
  }, list(type = type))
}

# One shape: every type on tavlo's sessions and on sandwich, interleaved.
bench_shape <- function(shape, sh, types, threads) {
  inputs <- hc2_inputs(sh)
  sessions <- lapply(threads, function(t) tavlo_session(sh, t))
  on.exit(for (s in sessions) s$close())
  secs <- list()
  V_ours <- list()
  V_sandwich <- list()
  for (r in seq_len(sh$reps)) {
    for (type in types) {
      for (i in seq_along(threads)) {
        key <- paste(type, threads[i])
        if (r == 1) time_in_session(sessions[[i]], type)        # warm-up
        res <- time_in_session(sessions[[i]], type)
        secs[[key]] <- c(secs[[key]], res$seconds)
        V_ours[[key]] <- res$V
      }
      gc(FALSE)
      t0 <- proc.time()[["elapsed"]]
      V_sandwich[[type]] <- sandwich_vcov(inputs$fit, type)
      secs[[paste(type, "sandwich")]] <- c(secs[[paste(type, "sandwich")]],
                                           proc.time()[["elapsed"]] - t0)
    }
  }
  setup <- sprintf(paste('options(tavlo.bench_dir = "%s"); source(file.path("%s", "bench-hc2.R"));',
                         'inputs <- hc2_inputs(list(n = %.0f, G = %.0f, covariates = %d, levels = %d))'),
                   normalizePath(bench_dir()), normalizePath(bench_dir()), sh$n, sh$G,
                   as.integer(sh$covariates), as.integer(sh$levels))
  prelude <- sprintf('options(tavlo.bench_dir = "%s"); source(file.path("%s", "bench-hc2.R"))',
                     normalizePath(bench_dir()), normalizePath(bench_dir()))
  old <- Sys.getenv("OMP_NUM_THREADS", unset = NA)
  Sys.setenv(OMP_NUM_THREADS = "1")
  on.exit(if (is.na(old)) Sys.unsetenv("OMP_NUM_THREADS") else Sys.setenv(OMP_NUM_THREADS = old),
          add = TRUE)
  rows <- lapply(types, function(type) {
    mem <- peak_memory_routes(setup, list(
      ours = sprintf('V <- ours_vcov(X, e, d, "%s")', type),
      sandwich = sprintf('V <- sandwich_vcov(fit, "%s")', type)), prelude = prelude)
    med <- function(who) median(secs[[paste(type, who)]])
    t_s <- med("sandwich")
    keys <- paste(type, threads)
    same <- all(vapply(keys[-1], function(k) identical(V_ours[[k]], V_ours[[keys[1]]]), logical(1)))
    data.frame(shape = shape, type = type, n = sh$n, k = ncol(inputs$X), G = sh$G,
               reps = sh$reps, sandwich_s = t_s,
               ours_s = I(list(vapply(threads, function(t) med(t), numeric(1)))),
               ours_mb = mem[["ours"]], sandwich_mb = mem[["sandwich"]],
               agree = rel_diff(V_ours[[keys[1]]], V_sandwich[[type]]),
               identical_threads = same)
  })
  do.call(rbind, rows)
}

bench_hc2 <- function(quick = FALSE) {
  sz <- hc2_sizes(quick)
  cat("  leverage shape ...\n")
  a <- bench_shape("leverage", sz$leverage, c("HC2", "HC3"), sz$threads)
  cat("  HC1 shape ...\n")
  b <- bench_shape("HC1", sz$hc1, "HC1", sz$threads)
  list(table = rbind(a, b), threads = sz$threads)
}

hc2_table <- function(res) {
  big <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
  r <- res$table
  th <- res$threads
  head <- paste0("| shape | type | n | k | clusters | runs | sandwich s | ",
                 paste(sprintf("tavlo %d thr s", th), collapse = " | "), " | ",
                 paste(sprintf("speed-up %d thr", th), collapse = " | "),
                 " | tavlo peak MB | sandwich peak MB | max rel. diff | identical across threads |")
  rule <- paste0("|", paste(rep("---", 7 + 2 * length(th) + 4), collapse = "|"), "|")
  lines <- vapply(seq_len(nrow(r)), function(i) {
    t <- r$ours_s[[i]]
    paste0(sprintf("| %s | %s | %s | %d | %d | %d | %.2f | ", r$shape[i], r$type[i], big(r$n[i]),
                   as.integer(r$k[i]), as.integer(r$G[i]), as.integer(r$reps[i]), r$sandwich_s[i]),
           paste(sprintf("%.3f", t), collapse = " | "), " | ",
           paste(sprintf("%.1fx", r$sandwich_s[i] / t), collapse = " | "),
           sprintf(" | %.0f | %.0f | %.1e | %s |", r$ours_mb[i], r$sandwich_mb[i], r$agree[i],
                   if (r$identical_threads[i]) "yes" else "no"))
  }, character(1))
  c(head, rule, lines)
}

if (sys.nframe() == 0L) {
  quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
  res <- bench_hc2(quick)
  tab <- hc2_table(res)
  cat(tab, sep = "\n")
  if (!quick) {
    writeLines(c(
      "# Clustered HC2/HC3 and the sparse clustered HC1 against sandwich::vcovCL()",
      "",
      "Command: `R_LIBS=<library> Rscript bench/bench-hc2.R`",
      "",
      sprintf(paste("sandwich %s on the lm fit, R's reference BLAS; tavlo in child sessions",
                    "with OMP_NUM_THREADS = %s (the leverage pass shares the clusters out among",
                    "the threads; HC1 runs on one thread whatever the setting). Seconds are",
                    "medians of interleaved runs; peak memory is MB above the inputs, on one",
                    "thread. Max rel. diff: max |tavlo - sandwich| / max |sandwich|. The machine",
                    "is shared, so the figures move by a fifth or more from run to run."),
              utils::packageVersion("sandwich"), paste(res$threads, collapse = ", ")),
      "",
      "- leverage: n = 40,000, an intercept, 2 covariates and the 300 dummies of a factor whose",
      "  levels cross the clusters, 200 clusters of 200 rows (each touches about 150 columns).",
      "- HC1: n = 100,000, an intercept, 20 covariates and 300 dummies, 100 clusters of 1,000 rows.",
      "",
      tab), file.path(bench_dir(), "results-hc2.md"))
  }
}
