# Many fixed effects: vcov_robust(X, e, cluster, fe = ...) for the
# covariance of 10 covariates against fixest::feols() with the fixed effects
# absorbed and the clustered covariance.
#   A: n = 500,000 rows, 50,000 firm and 20 year fixed effects, clusters = firms
#   B: n = 2,000,000 rows, 100,000 worker and 1,000 week fixed effects,
#      10,000 firm clusters (each worker in one firm)
# fixest cannot give the covariance without fitting, so its time is fit +
# clustered covariance; ours is reported for the covariance step alone
# (vcov_robust with the residuals given) and for the fit with its clustered
# covariance (fit_ols), which is fixest's task.
#   Rscript bench/bench-fe.R [quick]
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

fe_workloads <- function(quick = FALSE) {
  w <- data.frame(
    name = c("A", "B"),
    n = c(5e5, 2e6), L1 = c(5e4, 1e5), L2 = c(20, 1000), G = c(5e4, 1e4),
    reps = c(5, 3), stringsAsFactors = FALSE
  )
  if (quick) {
    w$n <- w$n / 10
    w$L1 <- w$L1 / 10
    w$L2 <- c(20, 100)
    w$G <- w$G / 10
    w$reps <- c(3, 3)
  }
  w
}

# A panel of n rows: fe1 has L1 units of n / L1 rows each, observed in
# consecutive periods of fe2 (L2 periods, every one of them present); the
# G clusters are groups of consecutive fe1 units, so fe1 is nested in them.
# Covariates correlate with both fixed effects; the outcome adds the fixed
# effects, a cluster shock (a level and a slope on x1) and noise.
fe_data <- function(n, L1, L2, G, k = 10, seed = 21) {
  set.seed(seed)
  per <- n %/% L1
  stopifnot(per * L1 == n, L1 %% G == 0, per <= L2)
  fe1 <- rep(seq_len(L1), each = per)
  start <- sample.int(L2 - per + 1, L1, replace = TRUE)
  start[1:2] <- c(1, L2 - per + 1)
  fe2 <- start[fe1] + rep(seq_len(per) - 1L, L1)
  stopifnot(length(unique(fe2)) == L2)
  cl <- (fe1 - 1L) %/% (L1 %/% G) + 1L
  a1 <- rnorm(L1)
  a2 <- rnorm(L2)
  X <- matrix(rnorm(n * k), n, k) + 0.5 * a1[fe1] + 0.3 * a2[fe2]
  colnames(X) <- paste0("x", seq_len(k))
  beta <- seq(0.5, 1.5, length.out = k)
  y <- drop(X %*% beta) + a1[fe1] + a2[fe2] + rnorm(G)[cl] + rnorm(G, sd = 0.5)[cl] * X[, 1] +
    rnorm(n)
  d <- data.frame(y = y, X, fe1 = factor(fe1), fe2 = factor(fe2), cl = cl)
  d
}

# The sparse covariate matrix and the residuals of the least-squares fit on
# the full design [X, all fe1 dummies, fe2 dummies less the first], from a
# sparse Cholesky of its cross-product (one refinement step).
fe_inputs <- function(d) {
  xs <- grep("^x[0-9]+$", names(d), value = TRUE)
  X10 <- as(as.matrix(d[xs]), "CsparseMatrix")
  list(X10 = X10, e = fe_residuals(X10, d), fe = d[c("fe1", "fe2")], cl = d$cl)
}

fe_residuals <- function(X10, d) {
  n <- nrow(d)
  f1 <- as.integer(d$fe1)
  f2 <- as.integer(d$fe2)
  D1 <- sparseMatrix(i = seq_len(n), j = f1, x = 1, dims = c(n, nlevels(d$fe1)))
  keep <- f2 > 1
  D2 <- sparseMatrix(i = which(keep), j = f2[keep] - 1L, x = 1,
                     dims = c(n, nlevels(d$fe2) - 1L))
  Xf <- cbind(X10, D1, D2)
  L <- Cholesky(crossprod(Xf), perm = TRUE, LDL = FALSE)
  b <- solve(L, crossprod(Xf, d$y))
  e <- d$y - as.vector(Xf %*% b)
  b <- b + solve(L, crossprod(Xf, e))
  d$y - as.vector(Xf %*% b)
}

fe_formula <- function(d) {
  xs <- grep("^x[0-9]+$", names(d), value = TRUE)
  stats::as.formula(paste("y ~", paste(xs, collapse = " + "), "| fe1 + fe2"))
}

# fixest's fit with the clustered covariance; `ssc = NULL` is its default.
fixest_vcov <- function(d, fml, nthreads, full = TRUE) {
  fit <- if (full) {
    fixest::feols(fml, d, cluster = ~cl, fixef.rm = "none", nthreads = nthreads,
                  ssc = fixest::ssc(K.fixef = "full"), notes = FALSE)
  } else {
    fixest::feols(fml, d, cluster = ~cl, fixef.rm = "none", nthreads = nthreads,
                  notes = FALSE)
  }
  stats::vcov(fit)
}

bench_fe <- function(quick = FALSE) {
  suppressPackageStartupMessages(library(fixest))
  threads <- fixest::getFixest_nthreads()
  w <- fe_workloads(quick)
  out <- list()
  for (s in seq_len(nrow(w))) {
    sh <- w[s, ]
    cat(sprintf("  workload %s: building data ...\n", sh$name))
    d <- fe_data(sh$n, sh$L1, sh$L2, sh$G)
    fml <- fe_formula(d)
    t_solve <- system.time(inp <- fe_inputs(d))[["elapsed"]]
    routes <- list(
      ours = function() vcov_robust(inp$X10, inp$e, cluster = inp$cl, fe = inp$fe),
      ours_fit = function() vcov(fit_ols(fml, d, cluster = ~ cl)),
      fixest1 = function() fixest_vcov(d, fml, 1),
      fixest_mt = function() fixest_vcov(d, fml, threads),
      ours_nn = function() vcov_robust(inp$X10, inp$e, cluster = inp$cl, fe = inp$fe,
                                       df_fe = "nonnested"),
      fixest1_nn = function() fixest_vcov(d, fml, 1, full = FALSE)
    )
    cat(sprintf("  workload %s: timing ...\n", sh$name))
    t <- time_routes(routes, sh$reps)
    V <- routes$ours()
    V_nn <- routes$ours_nn()
    Vf <- routes$fixest1()
    Vf_nn <- routes$fixest1_nn()
    cat(sprintf("  workload %s: peak memory ...\n", sh$name))
    setup <- sprintf(paste('source(file.path("%s", "bench-fe.R"));',
                           'd <- fe_data(%.0f, %.0f, %.0f, %.0f);',
                           'inputs <- c(fe_inputs(d), list(d = d, fml = fe_formula(d)))'),
                     normalizePath(bench_dir()), sh$n, sh$L1, sh$L2, sh$G)
    mem <- peak_memory_routes(setup, list(
      ours = 'V <- vcov_robust(X10, e, cluster = cl, fe = fe)',
      ours_fit = 'V <- vcov(fit_ols(fml, d, cluster = ~ cl))',
      fixest1 = 'V <- fixest_vcov(d, fml, 1)',
      fixest_mt = sprintf('V <- fixest_vcov(d, fml, %d)', threads)
    ), prelude = sprintf(paste('source(file.path("%s", "bench-fe.R"));',
                               'suppressPackageStartupMessages(library(fixest))'),
                         normalizePath(bench_dir())))
    out[[s]] <- data.frame(
      workload = sh$name, n = sh$n, fe1 = sh$L1, fe2 = sh$L2, G = sh$G,
      solve_s = t_solve, ours_s = t[["ours"]], ours_fit_s = t[["ours_fit"]],
      fixest1_s = t[["fixest1"]], fixest_mt_s = t[["fixest_mt"]], threads = threads,
      ours_nn_s = t[["ours_nn"]], fixest1_nn_s = t[["fixest1_nn"]],
      ours_mb = mem[["ours"]], ours_fit_mb = mem[["ours_fit"]],
      fixest1_mb = mem[["fixest1"]], fixest_mt_mb = mem[["fixest_mt"]],
      agree = rel_diff(V, Vf), agree_fit = rel_diff(routes$ours_fit(), Vf), agree_nn = rel_diff(V_nn, Vf_nn),
      stringsAsFactors = FALSE)
    rm(d, inp, routes)
    invisible(gc(FALSE))
  }
  do.call(rbind, out)
}

fe_table <- function(r) {
  big <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)
  c(
    "| workload | n | fe1 levels | fe2 levels | clusters | ours: covariance s | ours: fit + covariance s | fixest 1 thread s | fixest / ours (covariance) | fixest / ours (fit + covariance) | fixest default threads s (threads) | ours peak MB (covariance) | ours peak MB (fit + covariance) | fixest 1 thread peak MB | fixest default threads peak MB | max rel. diff (covariance, fit) |",
    "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2fx | %.2fx | %.2f (%d) | %.0f | %.0f | %.0f | %.0f | %.1e, %.1e |",
            r$workload, big(r$n), big(r$fe1), big(r$fe2), big(r$G), r$ours_s, r$ours_fit_s,
            r$fixest1_s, r$fixest1_s / r$ours_s, r$fixest1_s / r$ours_fit_s,
            r$fixest_mt_s, as.integer(r$threads), r$ours_mb, r$ours_fit_mb,
            r$fixest1_mb, r$fixest_mt_mb, r$agree, r$agree_fit),
    "",
    "Fixed effects nested in a cluster left out of HC1's k: ours with `df_fe = \"nonnested\"` against fixest's default `ssc()` (1 thread):",
    "",
    "| workload | ours s | fixest s | fixest / ours | max rel. diff |",
    "|---|---:|---:|---:|---:|",
    sprintf("| %s | %.2f | %.2f | %.2fx | %.1e |", r$workload, r$ours_nn_s, r$fixest1_nn_s,
            r$fixest1_nn_s / r$ours_nn_s, r$agree_nn)
  )
}

if (sys.nframe() == 0L) {
  res <- bench_fe("quick" %in% commandArgs(trailingOnly = TRUE))
  cat(fe_table(res), sep = "\n")
}
