# Runs every benchmark and writes bench/results.md and bench/timings.png.
#   Rscript bench/run-all.R [quick]
# "quick" runs only the small and medium shapes.
options(tavlo.bench_dir = "bench")
for (f in c("bench-sandwich.R", "bench-V.R", "bench-meat.R", "bench-vcov.R"))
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
          t_c$sandwich_ms / t_c$tavlo_ms, t_c$tavlo_mb, t_c$sandwich_mb, t_c$agree)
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
