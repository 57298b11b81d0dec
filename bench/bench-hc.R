# Clustered HC2 and two-way clustered HC1 on a sparse design with many
# fixed-effect dummies, against sandwich::vcovCL() on the lm fit.
#
# Firms (the clusters, 1,000 rows each) are observed over 10 years, 10 firms
# in each region; the fixed effects are region x year. Each cluster touches
# 10 fixed-effect levels, and no fixed effect is nested in a cluster (with
# nested ones I - H_gg is singular and sandwich's HC2 is NaN).
#   full size: n = 10^6, 1,000 firms, 100 regions: intercept, 20 covariates
#              and 999 dummies; residuals from a sparse solve
#   ladder:    n = 10^4 and 10^5 (10 and 100 firms, 10 and 100 region-years),
#              where the lm fit and sandwich finish; residuals of the lm fit
# At full size sandwich runs in a child R process with a time limit and a
# cap on its address space, and the table says how it ended.
#   Rscript bench/bench-hc.R [quick]
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

hc_sizes <- function(quick = FALSE) {
  if (quick) {
    # a smoke run: clusters of 500 and 1,000 rows, the peer finishes
    list(full = data.frame(n = 1e4, G = 10, regions = 1, reps = 3),
         ladder = data.frame(n = 5e3, G = 10, regions = 1, reps = 2),
         limit_s = 120, cap_gb = 4)
  } else {
    list(full = data.frame(n = 1e6, G = 1000, regions = 100, reps = 3),
         # sandwich's HC2 takes minutes at n = 10^5: one timed run there
         ladder = data.frame(n = c(1e4, 1e5), G = c(10, 100), regions = c(1, 10),
                             reps = c(3, 1)),
         limit_s = 600, cap_gb = 16)
  }
}

hc_data <- function(n, G, regions, years = 10, k = 20, seed = 31) {
  set.seed(seed)
  per <- n %/% G
  stopifnot(per * G == n, per %% years == 0, G %% regions == 0)
  firm <- rep(seq_len(G), each = per)
  year <- rep(rep(seq_len(years), each = per %/% years), G)
  region <- (firm - 1L) %/% (G %/% regions) + 1L
  ry <- (region - 1L) * years + year
  X <- matrix(rnorm(n * k), n, k) + 0.3 * rnorm(G)[firm]
  colnames(X) <- paste0("x", seq_len(k))
  y <- drop(X %*% seq(0.5, 1.5, length.out = k)) + rnorm(regions * years)[ry] +
    rnorm(G)[firm] + rnorm(n) * (1 + 0.5 * abs(X[, 1]))
  data.frame(y = y, X, ry = factor(ry), firm = firm)
}

hc_formula <- function(d) {
  xs <- grep("^x[0-9]+$", names(d), value = TRUE)
  stats::as.formula(paste("y ~", paste(xs, collapse = " + "), "+ ry"))
}

# The sparse design of hc_formula(), columns in lm's order.
hc_design <- function(d) {
  n <- nrow(d)
  xs <- grep("^x[0-9]+$", names(d), value = TRUE)
  f <- as.integer(d$ry)
  keep <- f > 1
  D <- sparseMatrix(i = which(keep), j = f[keep] - 1L, x = 1, dims = c(n, nlevels(d$ry) - 1L))
  X <- cbind(1, as(as.matrix(d[xs]), "CsparseMatrix"), D)
  colnames(X) <- c("(Intercept)", xs, paste0("ry", levels(d$ry)[-1]))
  X
}

# Least-squares residuals from a sparse Cholesky of X'X (one refinement step).
sparse_residuals <- function(X, y) {
  L <- Cholesky(crossprod(X), perm = TRUE, LDL = FALSE)
  b <- solve(L, crossprod(X, y))
  b <- b + solve(L, crossprod(X, y - as.vector(X %*% b)))
  y - as.vector(X %*% b)
}

ours_hc2 <- function(X, e, d) vcov_robust(X, e, cluster = d$firm, type = "HC2")
ours_2way <- function(X, e, d) vcov_robust(X, e, cluster = list(firm = d$firm, ry = d$ry),
                                           type = "HC1")
sandwich_hc2 <- function(fit) sandwich::vcovCL(fit, cluster = ~firm, type = "HC2")
sandwich_2way <- function(fit) sandwich::vcovCL(fit, cluster = ~ firm + ry, type = "HC1")

# One rung of the ladder: ours on the sparse design and on the lm fit,
# sandwich on the lm fit, side by side.
hc_rung <- function(sh) {
  d <- hc_data(sh$n, sh$G, sh$regions)
  fml <- hc_formula(d)
  t_lm <- system.time(fit <- lm(fml, data = d))[["elapsed"]]
  X <- hc_design(d)
  e <- unname(residuals(fit))
  V_s <- V_s2 <- NULL   # sandwich's results, kept from its last timed run
  routes <- list(
    ours_hc2 = function() ours_hc2(X, e, d),
    ours_hc2_lm = function() vcov_robust(fit, cluster = ~firm, type = "HC2"),
    sandwich_hc2 = function() V_s <<- sandwich_hc2(fit),
    ours_2way = function() ours_2way(X, e, d),
    sandwich_2way = function() V_s2 <<- sandwich_2way(fit)
  )
  t <- time_routes(routes, sh$reps, warmup = FALSE)
  setup <- sprintf(paste('source(file.path("%s", "bench-hc.R"));',
                         'd <- hc_data(%.0f, %.0f, %.0f); fit <- lm(hc_formula(d), data = d);',
                         'inputs <- list(d = d, fit = fit, X = hc_design(d),',
                         'e = unname(residuals(fit)))'),
                   normalizePath(bench_dir()), sh$n, sh$G, sh$regions)
  mem <- peak_memory_routes(setup, list(
    ours_hc2 = 'V <- ours_hc2(X, e, d)',
    sandwich_hc2 = 'V <- sandwich_hc2(fit)',
    ours_2way = 'V <- ours_2way(X, e, d)',
    sandwich_2way = 'V <- sandwich_2way(fit)'
  ), prelude = sprintf('source(file.path("%s", "bench-hc.R"))', normalizePath(bench_dir())))
  data.frame(
    n = sh$n, G = sh$G, k = ncol(X), reps = sh$reps, lm_s = t_lm,
    ours_hc2_s = t[["ours_hc2"]], ours_hc2_lm_s = t[["ours_hc2_lm"]],
    sandwich_hc2_s = t[["sandwich_hc2"]],
    ours_2way_s = t[["ours_2way"]], sandwich_2way_s = t[["sandwich_2way"]],
    ours_hc2_mb = mem[["ours_hc2"]], sandwich_hc2_mb = mem[["sandwich_hc2"]],
    ours_2way_mb = mem[["ours_2way"]], sandwich_2way_mb = mem[["sandwich_2way"]],
    agree_hc2 = rel_diff(routes$ours_hc2(), V_s),
    agree_hc2_lm = rel_diff(routes$ours_hc2_lm(), V_s),
    agree_2way = rel_diff(routes$ours_2way(), V_s2),
    sandwich_nan = anyNA(V_s))
}

# sandwich at full size in a child R process under `ulimit -v` and a time
# limit: lm fit, then the covariance `what`; how it ended, with the times of
# the steps it finished.
peer_full <- function(sh, what, limit_s, cap_gb) {
  out_rds <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(script, out_rds)))
  writeLines(c(
    sprintf('source(file.path("%s", "bench-hc.R"))', normalizePath(bench_dir())),
    sprintf('d <- hc_data(%.0f, %.0f, %.0f)', sh$n, sh$G, sh$regions),
    't0 <- proc.time()[["elapsed"]]',
    'step <- function(s) cat(sprintf("STEP %s %.1f\\n", s, proc.time()[["elapsed"]] - t0))',
    'fit <- lm(hc_formula(d), data = d); step("lm")',
    sprintf('V <- %s(fit); step("vcovCL")', what),
    sprintf('saveRDS(V, "%s")', out_rds)
  ), script)
  cmd <- sprintf('ulimit -v %.0f; exec timeout %d %s --vanilla %s 2>&1', cap_gb * 2^20,
                 as.integer(limit_s), shQuote(file.path(R.home("bin"), "Rscript")),
                 shQuote(script))
  t0 <- proc.time()[["elapsed"]]
  out <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = TRUE))
  wall <- proc.time()[["elapsed"]] - t0
  status <- attr(out, "status")
  steps <- grep("^STEP", out, value = TRUE)
  err <- grep("cannot allocate|Error", out, value = TRUE)
  how <- if (file.exists(out_rds)) "finished"
         else if (identical(status, 124L)) sprintf("did not finish in %.0f min", limit_s / 60)
         else if (length(grep("cannot allocate", out))) sprintf("out of memory (cap %g GB)", cap_gb)
         else sprintf("failed (status %s)", paste(status, collapse = ""))
  list(how = how, wall = wall, steps = paste(sub("^STEP ", "", steps), collapse = ", "),
       error = if (length(err)) trimws(err[1]) else "",
       V = if (file.exists(out_rds)) readRDS(out_rds))
}

hc_full <- function(sh, limit_s, cap_gb) {
  d <- hc_data(sh$n, sh$G, sh$regions)
  X <- hc_design(d)
  t_solve <- system.time(e <- sparse_residuals(X, d$y))[["elapsed"]]
  routes <- list(ours_hc2 = function() ours_hc2(X, e, d),
                 ours_2way = function() ours_2way(X, e, d))
  t <- time_routes(routes, sh$reps)
  V_hc2 <- routes$ours_hc2()
  V_2way <- routes$ours_2way()
  setup <- sprintf(paste('source(file.path("%s", "bench-hc.R"));',
                         'd <- hc_data(%.0f, %.0f, %.0f); X <- hc_design(d);',
                         'inputs <- list(d = d, X = X, e = sparse_residuals(X, d$y))'),
                   normalizePath(bench_dir()), sh$n, sh$G, sh$regions)
  mem <- peak_memory_routes(setup, list(
    ours_hc2 = 'V <- ours_hc2(X, e, d)', ours_2way = 'V <- ours_2way(X, e, d)'
  ), prelude = sprintf('source(file.path("%s", "bench-hc.R"))', normalizePath(bench_dir())))
  rm(d, X, e, routes)
  invisible(gc(FALSE))
  p_hc2 <- peer_full(sh, "sandwich_hc2", limit_s, cap_gb)
  p_2way <- peer_full(sh, "sandwich_2way", limit_s, cap_gb)
  agree <- function(V, p) if (is.null(p$V)) NA_real_ else rel_diff(V, p$V)
  data.frame(
    n = sh$n, G = sh$G, k = ncol(V_hc2) + 0, solve_s = t_solve,
    ours_hc2_s = t[["ours_hc2"]], ours_2way_s = t[["ours_2way"]],
    ours_hc2_mb = mem[["ours_hc2"]], ours_2way_mb = mem[["ours_2way"]],
    peer_hc2 = p_hc2$how, peer_hc2_wall = p_hc2$wall, peer_hc2_steps = p_hc2$steps,
    peer_hc2_error = p_hc2$error, agree_hc2 = agree(V_hc2, p_hc2),
    peer_2way = p_2way$how, peer_2way_wall = p_2way$wall, peer_2way_steps = p_2way$steps,
    peer_2way_error = p_2way$error, agree_2way = agree(V_2way, p_2way),
    limit_s = limit_s, cap_gb = cap_gb, stringsAsFactors = FALSE)
}

bench_hc <- function(quick = FALSE) {
  sz <- hc_sizes(quick)
  ladder <- list()
  for (s in seq_len(nrow(sz$ladder))) {
    cat(sprintf("  ladder n = %.0f ...\n", sz$ladder$n[s]))
    ladder[[s]] <- hc_rung(sz$ladder[s, ])
  }
  cat(sprintf("  full size n = %.0f ...\n", sz$full$n))
  list(ladder = do.call(rbind, ladder), full = hc_full(sz$full, sz$limit_s, sz$cap_gb))
}

hc_table <- function(r) {
  big <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
  f <- r$full
  L <- r$ladder
  top <- L[which.max(L$n), ]
  peer_cell <- function(how, wall, steps) {
    sprintf("%s (child ran %.0f s%s)", how, wall,
            if (nzchar(steps)) sprintf("; s at the end of each step: %s", steps) else "")
  }
  c(
    sprintf(paste("Full size: n = %s, %s firm clusters of %s rows, k = %d columns (intercept,",
                  "20 covariates, %d region-year dummies); residuals from a sparse solve (%.1f s,",
                  "not timed below). sandwich on the lm fit runs in a child R process limited to",
                  "%.0f min and %g GB of address space (lm fit + vcovCL, seconds since the fit",
                  "started)."),
            big(f$n), big(f$G), big(f$n / f$G), as.integer(f$k), as.integer(f$k) - 21L,
            f$solve_s, f$limit_s / 60, f$cap_gb),
    "",
    "| covariance | ours s | ours peak MB | sandwich (lm + vcovCL) | sandwich error | max rel. diff |",
    "|---|---:|---:|---|---|---:|",
    sprintf("| HC2, clusters = firm | %.2f | %.0f | %s | %s | %s |", f$ours_hc2_s, f$ours_hc2_mb,
            peer_cell(f$peer_hc2, f$peer_hc2_wall, f$peer_hc2_steps),
            if (nzchar(f$peer_hc2_error)) paste0("`", f$peer_hc2_error, "`") else "-",
            if (is.na(f$agree_hc2)) "-" else sprintf("%.1e", f$agree_hc2)),
    sprintf("| HC1, clusters = firm and region-year | %.2f | %.0f | %s | %s | %s |", f$ours_2way_s,
            f$ours_2way_mb, peer_cell(f$peer_2way, f$peer_2way_wall, f$peer_2way_steps),
            if (nzchar(f$peer_2way_error)) paste0("`", f$peer_2way_error, "`") else "-",
            if (is.na(f$agree_2way)) "-" else sprintf("%.1e", f$agree_2way)),
    "",
    if (top$n / top$G == f$n / f$G) c(
      sprintf(paste("Lower bounds for sandwich at full size, scaled from the n = %s rung: the lm",
                    "fit's QR %.0f s (n k^2), vcovCL's HC2 %.0f s (per cluster of the same size;",
                    "its X_g (X'X)^-1 X_g' grows with k as well)."),
              big(top$n), top$lm_s * (f$n * f$k^2) / (top$n * top$k^2),
              top$sandwich_hc2_s * f$G / top$G),
      ""),
    sprintf(paste("Ladder (same structure: clusters of %s rows, 10 firms in each region-year),",
                  "the covariance step alone on the fitted model; the lm fit time for reference:"),
            paste(big(unique(L$n / L$G)), collapse = " and ")),
    "",
    "| n | clusters | k | timed runs | lm fit s | covariance | ours (sparse X) s | ours (lm fit) s | sandwich s | sandwich / ours (sparse X) | ours peak MB | sandwich peak MB | max rel. diff (sparse X) | max rel. diff (lm fit) |",
    "|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %s | %d | %d | %.2f | HC2, firm | %.3f | %.3f | %.3f | %.1fx | %.0f | %.0f | %.1e | %.1e |",
            big(L$n), big(L$G), as.integer(L$k), as.integer(L$reps), L$lm_s, L$ours_hc2_s, L$ours_hc2_lm_s,
            L$sandwich_hc2_s, L$sandwich_hc2_s / L$ours_hc2_s, L$ours_hc2_mb,
            L$sandwich_hc2_mb, L$agree_hc2, L$agree_hc2_lm),
    sprintf("| %s | %s | %d | %d | %.2f | HC1, firm + region-year | %.3f | - | %.3f | %.1fx | %.0f | %.0f | %.1e | - |",
            big(L$n), big(L$G), as.integer(L$k), as.integer(L$reps), L$lm_s, L$ours_2way_s, L$sandwich_2way_s,
            L$sandwich_2way_s / L$ours_2way_s, L$ours_2way_mb, L$sandwich_2way_mb, L$agree_2way)
  )
}

if (sys.nframe() == 0L) {
  res <- bench_hc("quick" %in% commandArgs(trailingOnly = TRUE))
  cat(hc_table(res), sep = "\n")
}
