# fit_ols_chunked() on data in chunks on disk: n = 2e7 rows in 20 files of
# 1e6 rows, 10 covariates, 1,000 fixed-effect levels, 10,000 clusters, with
# sequentially in the main process and on 1, 2 and 4 local worker processes
# (future's cluster plan for one worker, multisession for more: multisession
# with one worker runs in the main process). Reported:
# the time, the peak memory of the main process (it must stay below the
# size of two chunks) and the agreement with the in-memory fit on a subset
# small enough to hold (the first two chunks).
#   Rscript bench/bench-chunked.R [quick]
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

chunk_formula <- y ~ x1 + x2 + x3 + x4 + x5 + x6 + x7 + x8 + x9 + x10 | fe

write_chunks <- function(dir, n_chunks, rows, seed = 17) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  set.seed(seed)
  fe_effect <- rnorm(1000)
  cluster_effect <- rnorm(10000)
  paths <- file.path(dir, sprintf("chunk%02d.rds", seq_len(n_chunks)))
  for (i in seq_len(n_chunks)) {
    d <- data.frame(fe = sample(1000, rows, replace = TRUE),
                    cl = sample(10000, rows, replace = TRUE))
    for (j in 1:10) d[[paste0("x", j)]] <- rnorm(rows)
    d$y <- rowSums(d[paste0("x", 1:10)]) / 5 + fe_effect[d$fe] + cluster_effect[d$cl] +
      rnorm(rows)
    saveRDS(d, paths[i], compress = FALSE)
  }
  paths
}

# The future plan for `workers` background workers (0: sequential, in the
# main process).
chunk_plan <- function(workers) {
  if (workers == 0) "plan(sequential)"
  else if (workers == 1) "plan(cluster, workers = 1)"
  else sprintf("plan(multisession, workers = %d)", workers)
}

# One chunked fit in a child R process under chunk_plan(workers): seconds
# and the main process's peak memory above its start (MB).
run_chunked <- function(paths, workers) {
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, result)))
  writeLines(c(
    'suppressPackageStartupMessages({library(tavlo); library(future)})',
    sprintf('paths <- c(%s)', paste0('"', paths, '"', collapse = ", ")),
    chunk_plan(workers),
    'invisible(future::value(future::future(1)))',          # workers started
    'status <- function(key) as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1",',
    '  grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE))) / 1024',
    'invisible(gc(full = TRUE)); base <- status("VmRSS"); cat("5", file = "/proc/self/clear_refs")',
    sprintf('t <- system.time(fit <- fit_ols_chunked(%s, paths, cluster = ~ cl))[["elapsed"]]',
            deparse(chunk_formula)),
    'cat(sprintf("RESULT %.3f %.1f\\n", t, status("VmHWM") - base))',
    sprintf('saveRDS(list(coef = coef(fit), vcov = vcov(fit)), "%s")', result)
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE,
                 stderr = FALSE)
  res <- as.numeric(strsplit(sub("RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1]])
  list(seconds = res[1], main_mb = res[2], fit = readRDS(result))
}

bench_chunked <- function(quick = FALSE) {
  n_chunks <- 20
  rows <- if (quick) 1e5 else 1e6
  dir <- file.path(tempdir(), "tavlo-chunks")
  on.exit(unlink(dir, recursive = TRUE))
  paths <- write_chunks(dir, n_chunks, rows)
  chunk_mb <- mean(file.size(paths)) / 2^20
  workers <- c(0, 1, 2, 4)
  runs <- lapply(workers, function(w) run_chunked(paths, w))
  # the in-memory fit of the first two chunks, beside the chunked one
  two <- do.call(rbind, lapply(paths[1:2], readRDS))
  small <- fit_ols_chunked(chunk_formula, paths[1:2], cluster = ~ cl)
  whole <- fit_ols(chunk_formula, two, cluster = ~ cl)
  data.frame(rows = n_chunks * rows, chunks = n_chunks, chunk_mb = chunk_mb,
             workers = workers, seconds = vapply(runs, `[[`, numeric(1), "seconds"),
             main_mb = vapply(runs, `[[`, numeric(1), "main_mb"),
             same_across_workers = vapply(runs, function(r)
               rel_diff(r$fit$vcov, runs[[1]]$fit$vcov), numeric(1)),
             in_memory_diff = rel_diff(vcov(small), vcov(whole)))
}

if (sys.nframe() == 0) print(bench_chunked("quick" %in% commandArgs(trailingOnly = TRUE)))
