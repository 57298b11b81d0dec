# make_meat(X, Z, u, e, C) against the Matrix route written as the formula says
#   tcrossprod(crossprod(X, e) - (C %*% t(Z)) %*% u)
# on 1, 2, 4 and 8 OpenMP threads, and the per-call overhead on tiny inputs
# against a no-op .Call and one that only enters and leaves the RNG scope.
source(file.path(getOption("tavlo.bench_dir", "bench"), "common.R"))

meat_inputs <- function(n, m, k, j, per_row) {
  X <- sparse_design(n, k, per_row, seed = 5)
  Z <- sparse_design(m, j, per_row, seed = 6)
  set.seed(7)
  list(X = X, Z = Z, u = rnorm(m), e = rnorm(n), C = matrix(rnorm(k * j), k, j))
}

# Both routes side by side in this R process, on as many threads as OpenMP
# gives it.
bench_meat_here <- function(shapes, threads) {
  rows <- list()
  for (s in seq_len(nrow(shapes))) {
    sh <- shapes[s, ]
    f <- meat_inputs(sh$n, sh$n, sh$k, sh$k, sh$per_row)
    routes <- list(
      tavlo = function() make_meat(f$X, f$Z, f$u, f$e, f$C),
      Matrix = function() tcrossprod(crossprod(f$X, f$e) - (f$C %*% t(f$Z)) %*% f$u)
    )
    t <- time_routes(routes, sh$reps)
    agree <- rel_diff(routes$tavlo(), routes$Matrix())
    rows[[s]] <- timing_row("make_meat", sh, length(f$X@x) + length(f$Z@x), t, agree,
                            threads = threads)
  }
  do.call(rbind, rows)
}

# One child R process per thread count, with OMP_NUM_THREADS set, each
# timing both routes side by side.
bench_meat <- function(shapes, threads = c(1, 2, 4, 8)) {
  rows <- lapply(threads, function(t) {
    shapes_file <- tempfile(fileext = ".rds")
    out <- tempfile(fileext = ".rds")
    code <- tempfile(fileext = ".R")
    on.exit(unlink(c(shapes_file, out, code)))
    saveRDS(shapes, shapes_file)
    writeLines(c(
      sprintf('options(tavlo.bench_dir = "%s")', normalizePath(bench_dir())),
      sprintf('source(file.path("%s", "bench-meat.R"))', normalizePath(bench_dir())),
      sprintf('saveRDS(bench_meat_here(readRDS("%s"), %d), "%s")', shapes_file, t, out)
    ), code)
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", code),
            env = sprintf("OMP_NUM_THREADS=%d", t), stdout = FALSE, stderr = FALSE)
    readRDS(out)
  })
  do.call(rbind, rows)
}

memory_meat <- function(sh) {
  setup <- sprintf(paste('source(file.path("%s", "bench-meat.R"));',
                         'inputs <- list(f = meat_inputs(%d, %d, %d, %d, %d))'),
                   normalizePath(bench_dir()), sh$n, sh$n, sh$k, sh$k, sh$per_row)
  c(tavlo = peak_memory_mb(setup, 'r <- make_meat(f$X, f$Z, f$u, f$e, f$C)'),
    Matrix = peak_memory_mb(setup,
                            'r <- tcrossprod(crossprod(f$X, f$e) - (f$C %*% t(f$Z)) %*% f$u)'))
}

# A .Call routine with five arguments built on the fly from C `body`, which
# may use the routine's arguments; returns its native symbol.
native5_symbol <- function(name, body, headers = character(0)) {
  dir <- tempfile(name)
  dir.create(dir)
  src <- file.path(dir, paste0(name, ".c"))
  writeLines(c("#include <Rinternals.h>", headers,
               sprintf("SEXP %s(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {", name), body,
               "  return R_NilValue;", "}"),
             src)
  system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(src)),
          stdout = FALSE, stderr = FALSE)
  dll <- dyn.load(file.path(dir, paste0(name, .Platform$dynlib.ext)))
  getNativeSymbolInfo(name, dll)
}

# A .Call routine with five arguments that returns at once.
noop5_symbol <- function() native5_symbol("noop5", character(0))

# A .Call routine with five arguments that only enters and leaves the
# random-number scope, through the same callables of Rcpp as Rcpp::RNGScope:
# the floor for a routine that must keep that scope.
rng5_symbol <- function() {
  loadNamespace("Rcpp")
  native5_symbol("rng5", c(
    "  static unsigned long (*enter)(void) = NULL, (*leave)(void) = NULL;",
    "  if (!enter) {",
    "    enter = (unsigned long (*)(void)) R_GetCCallable(\"Rcpp\", \"enterRNGScope\");",
    "    leave = (unsigned long (*)(void)) R_GetCCallable(\"Rcpp\", \"exitRNGScope\");",
    "  }",
    "  enter();",
    "  leave();"
  ), headers = "#include <R_ext/Rdynload.h>")
}

# Microseconds per call on 5 x 3 inputs, beside a no-op .Call with five
# arguments and one that only enters and leaves the random-number scope.
# The three take turns in short batches, `rounds` times, so that each round
# sees the same load on the machine; reported are the medians of the batch
# times and of the ratio of make_meat to the RNG scope within each round.
overhead_meat <- function(calls = 2000, rounds = 101) {
  f <- meat_inputs(5, 5, 3, 3, 2)
  noop <- noop5_symbol()
  rng <- rng5_symbol()
  per_call <- function(g) {
    t0 <- Sys.time()
    for (r in seq_len(calls)) g()
    1e6 * as.numeric(Sys.time() - t0, units = "secs") / calls
  }
  routine <- tavlo:::`_tavlo_make_meat`
  routes <- list(
    make_meat = function() .Call(routine, f$X, f$Z, f$u, f$e, f$C),
    noop = function() .Call(noop, f$X, f$Z, f$u, f$e, f$C),
    rng_scope = function() .Call(rng, f$X, f$Z, f$u, f$e, f$C)
  )
  for (g in routes) g()
  t <- sapply(seq_len(rounds), function(i) vapply(routes, per_call, numeric(1)))
  c(apply(t, 1, median), ratio = median(t["make_meat", ] / t["rng_scope", ]))
}
