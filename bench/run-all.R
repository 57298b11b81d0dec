# Runs every benchmark and writes bench/results.md and bench/timings.png.
#   Rscript bench/run-all.R [quick]
# "quick" runs only the small and medium shapes, and small sizes of the
# fixed-effect and HC2 benchmarks.
options(tavlo.bench_dir = "bench")
for (f in c("bench-sandwich.R", "bench-V.R", "bench-meat.R", "bench-vcov.R", "bench-fe.R",
            "bench-hc.R", "bench-fit.R", "bench-chunked.R"))
  source(file.path("bench", f))
quick <- "quick" %in% commandArgs(trailingOnly = TRUE)

shapes <- data.frame(
  name = c("small", "medium", "large", "sweep-1", "sweep-2", "sweep-3"),
  n = c(2e4, 2e5, 2e6, 2e5, 2e5, 2e5),
  k = c(50, 200, 50, 200, 200, 200),
  per_row = c(6, 6, 5, 2, 12, 24),
  reps = c(20, 10, 5, 10, 10, 10),
  stringsAsFactors = FALSE
)
if (quick) shapes <- shapes[shapes$name != "large", ]
meat_shapes <- data.frame(name = c("small", "medium"), n = c(1e4, 1e5), k = c(50, 200),
                          per_row = c(6, 6), reps = c(10, 10), stringsAsFactors = FALSE)

cat("timing make_sandwich ...\n"); t_s <- bench_sandwich(shapes)
cat("timing make_V ...\n");        t_v <- bench_V(shapes)
cat("timing make_meat ...\n");     t_m <- bench_meat(meat_shapes)
timings <- rbind(t_s, t_v, t_m)
timings$speedup <- timings$Matrix_ms / timings$tavlo_ms

mem_shape <- shapes[shapes$name == if (quick) "medium" else "large", ]
cat("peak memory ...\n")
mem <- rbind(
  make_sandwich = memory_sandwich(mem_shape),
  make_V = memory_V(mem_shape),
  make_meat = memory_meat(meat_shapes[meat_shapes$name == "medium", ])
)
cat("call overhead ...\n"); ovh <- overhead_meat()

cat("timing vcov_robust ...\n"); t_c <- bench_vcov(quick)
dir.create("bench/out", showWarnings = FALSE)   # raw results, not committed
cat("many fixed effects against fixest ...\n"); t_fe <- bench_fe(quick)
saveRDS(t_fe, "bench/out/fe.rds")
cat("HC2 and two-way clustering against sandwich ...\n"); t_hc <- bench_hc(quick)
saveRDS(t_hc, "bench/out/hc.rds")
cat("fit_ols against feols ...\n"); t_fit <- bench_fit(quick)
saveRDS(t_fit, "bench/out/fit.rds")
cat("chunked fits ...\n"); t_ch <- bench_chunked(quick)
saveRDS(t_ch, "bench/out/chunked.rds")

md <- c(
  "# Benchmarks",
  "",
  sprintf("Run on %s, R %s, %s; BLAS: %s. Medians in milliseconds, all routes in one R process.",
          format(Sys.Date()), getRversion(), R.version$platform,
          basename(extSoftVersion()[["BLAS"]])),
  "",
  "| routine | shape | n | k | stored entries | threads | tavlo ms | Matrix ms | dense ms | Matrix / tavlo | max rel. diff |",
  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %d | %s | %d | %s | %s | %s | %.1fx | %.1e |",
          timings$routine, timings$shape, format(timings$n, big.mark = ",", scientific = FALSE),
          as.integer(timings$k), format(timings$nnz, big.mark = ",", scientific = FALSE),
          as.integer(timings$threads),
          sprintf("%.1f", timings$tavlo_ms), sprintf("%.1f", timings$Matrix_ms),
          ifelse(is.na(timings$dense_ms), "-", sprintf("%.1f", timings$dense_ms)),
          timings$speedup, timings$agree),
  "",
  sprintf("Peak memory above the inputs (MB), %s shape (make_meat: n = m = 10^5, k = j = 200):",
          mem_shape$name),
  "",
  "| routine | tavlo | Matrix route |",
  "|---|---:|---:|",
  sprintf("| %s | %.1f | %.1f |", rownames(mem), mem[, "tavlo"], mem[, "Matrix"]),
  "",
  sprintf(paste("Call overhead on 5 x 3 inputs: make_meat %.2f us per call, a .Call with five arguments",
                "that only enters and leaves the RNG scope %.2f us (ratio %.2f), a no-op .Call %.2f us."),
          ovh[["make_meat"]], ovh[["rng_scope"]], ovh[["ratio"]], ovh[["noop"]]),
  "",
  "vcov_robust against sandwich::vcovCL on an lm fit (the covariance step alone):",
  "",
  "| clusters | vcov_robust ms | vcovCL ms | speed-up | vcov_robust peak MB | vcovCL peak MB | max rel. diff |",
  "|---|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %.1f | %.1f | %.1fx | %.1f | %.1f | %.1e |", t_c$G, t_c$tavlo_ms, t_c$sandwich_ms,
          t_c$sandwich_ms / t_c$tavlo_ms, t_c$tavlo_mb, t_c$sandwich_mb, t_c$agree),
  "",
  "## Many fixed effects against fixest",
  "",
  sprintf(paste("`vcov_robust(X10, e, cluster = cl, fe = data.frame(fe1, fe2))`, the covariance of",
                "10 covariates, against `fixest::feols(y ~ x1 + ... + x10 | fe1 + fe2, cluster = ~cl,",
                "fixef.rm = \"none\", ssc = ssc(K.fixef = \"full\"))` + `vcov()`, fixest %s.",
                "fixest fits as it goes, so its time is fit + covariance; ours is the covariance",
                "step alone (the residuals given), and `fit_ols(y ~ x1 + ... + x10 | fe1 + fe2,",
                "cluster = ~cl)`, the fit with its clustered covariance as fixest computes them.",
                "Seconds are medians of interleaved runs in one R process; peak",
                "memory (MB above the inputs) is measured in child processes. Workload A: firm",
                "and year fixed effects, clusters = firms; B: worker and week fixed effects,",
                "workers nested in 10,000 firm clusters. Rerun alone with `Rscript",
                "bench/bench-fe.R%s`."),
          packageVersion("fixest"), if (quick) " quick" else ""),
  "",
  fe_table(t_fe),
  "",
  "## HC2 and two-way clustering against sandwich",
  "",
  sprintf(paste("`vcov_robust(X, e, cluster = firm, type = \"HC2\")` and `vcov_robust(X, e, cluster",
                "= list(firm, ry))` (HC1) against `sandwich::vcovCL(lm_fit, cluster = ~firm, type =",
                "\"HC2\")` and `vcovCL(lm_fit, cluster = ~ firm + ry, type = \"HC1\")`, sandwich %s.",
                "Rerun alone with `Rscript bench/bench-hc.R%s`."),
          packageVersion("sandwich"), if (quick) " quick" else ""),
  "",
  hc_table(t_hc),
  "",
  "## A fit with 50,000 fixed effects against fixest",
  "",
  sprintf(paste("`fit_ols(y ~ x1 + ... + x10 | firm, cluster = ~ firm)` against `fixest::feols()` with",
                "the same formula, `fixef.rm = \"none\"` and `ssc(K.fixef = \"full\")`, fixest %s; fit",
                "and clustered covariance on both sides. Rerun alone with `Rscript bench/bench-fit.R%s`."),
          packageVersion("fixest"), if (quick) " quick" else ""),
  "",
  "| n | fixed effects | tavlo s | fixest 1 thread s | tavlo / fixest 1 thread | fixest default threads s (threads) | tavlo peak MB | fixest peak MB | max coef. diff | max rel. diff of V |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %.2f | %.2f | %.2fx | %.2f (%d) | %.0f | %.0f | %.1e | %.1e |",
          format(t_fit$n, big.mark = ",", scientific = FALSE),
          format(t_fit$fixed_effects, big.mark = ",", scientific = FALSE), t_fit$tavlo_s,
          t_fit$fixest_1_s, t_fit$tavlo_s / t_fit$fixest_1_s, t_fit$fixest_default_s,
          as.integer(t_fit$fixest_threads), t_fit$tavlo_mb, t_fit$fixest_mb, t_fit$coef_diff,
          t_fit$vcov_diff),
  "",
  "## Chunked fits",
  "",
  sprintf(paste("`fit_ols_chunked(y ~ x1 + ... + x10 | fe, paths, cluster = ~ cl)` on %s rows in %d",
                "files of %.0f MB each (1,000 fixed-effect levels, 10,000 clusters): sequentially",
                "in the main process (`future::plan(sequential)`), and on w background workers",
                "(`plan(cluster, workers = 1)`, `plan(multisession, workers = w)`). The main",
                "process's peak memory is measured above its start, in its own R process.",
                "Rerun alone with `Rscript bench/bench-chunked.R%s`."),
          format(t_ch$rows[1], big.mark = ",", scientific = FALSE), as.integer(t_ch$chunks[1]),
          t_ch$chunk_mb[1], if (quick) " quick" else ""),
  "",
  "| plan | seconds | main process peak MB | two chunks MB | rel. diff to sequential | rel. diff, 2 chunks against fit_ols in memory |",
  "|---|---:|---:|---:|---:|---:|",
  sprintf("| %s | %.1f | %.0f | %.0f | %.1e | %.1e |",
          ifelse(t_ch$workers == 0, "sequential",
                 paste(t_ch$workers, ifelse(t_ch$workers == 1, "worker", "workers"))), t_ch$seconds,
          t_ch$main_mb, 2 * t_ch$chunk_mb, t_ch$same_across_workers, t_ch$in_memory_diff)
)
writeLines(md, "bench/results.md")
cat(md, sep = "\n")

png("bench/timings.png", width = 900, height = 420)
op <- par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
for (r in c("make_sandwich", "make_V")) {
  d <- timings[timings$routine == r & timings$k == 200, ]
  d <- d[order(d$nnz), ]
  yl <- range(c(d$tavlo_ms, d$Matrix_ms, d$dense_ms), na.rm = TRUE)
  plot(d$nnz, d$Matrix_ms, log = "xy", type = "b", pch = 16, col = "grey40", ylim = yl,
       xlab = "stored entries", ylab = "median ms", main = paste(r, "(n = 200,000, k = 200)"))
  lines(d$nnz, d$tavlo_ms, type = "b", pch = 17, col = "firebrick")
  legend("topleft", c("Matrix", "tavlo"), col = c("grey40", "firebrick"), pch = c(16, 17),
         lty = 1, bty = "n")
}
par(op)
invisible(dev.off())
