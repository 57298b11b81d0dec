# An error reaches R as an R condition with its class, message and call, and
# leaves nothing behind: no crash and no leaked memory, whatever the caller
# has masked and whatever raised it. Each case runs in a child R process:
# each once crashed R or leaked every argument converted before the error.

test_that("a masked sys.calls or evalq neither crashes R nor hides the error", {
  # each case in its own R process: the fault was a segfault
  cases <- list(
    masked_sys_calls = "sys.calls <- function() 42",
    failing_sys_calls = "sys.calls <- function() stop(\"not me\")",
    masked_evalq = "evalq <- function(...) list(1, 2)",
    attached_sys_calls = "attach(list(sys.calls = function() 'x'), name = 'tavlo_mask')"
  )
  for (name in names(cases)) {
    res <- run_child(c(
      "suppressPackageStartupMessages(library(tavlo))",
      cases[[name]],
      "f <- function(X, M) tavlo:::`_tavlo_make_sandwich` |> .Call(X, M)",
      "e <- tryCatch(f(Matrix::Diagonal(2), diag(3)), error = identity)",
      "cat('CLASS', class(e)[1], '\\n')",
      "cat('MESSAGE', conditionMessage(e), '\\n')",
      "cat('CALL', deparse(conditionCall(e)), '\\n')"
    ))
    expect_identical(res$status, 0L, label = name)
    out <- paste(res$output, collapse = "\n")
    expect_match(out, "CLASS std::logic_error", fixed = TRUE, label = name)
    expect_match(out, "MESSAGE matrix multiplication: incompatible matrix dimensions: 3x3 and 2x2",
                 fixed = TRUE, label = name)
    expect_match(out, "CALL f(Matrix::Diagonal(2), diag(3))", fixed = TRUE, label = name)
  }
})

test_that("R errors raised during a conversion leave memory flat", {
  # An error raised by R while an argument is converted (a warning made an
  # error by options(warn = 2), a class without a definition) used to jump
  # over the C++ destructors and leak every argument converted before it.
  res <- run_child(c(
    "suppressPackageStartupMessages({library(tavlo); library(Matrix)})",
    "rss <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) / 1024",
    "I2 <- as(as(Diagonal(2), 'CsparseMatrix'), 'generalMatrix')",
    "undefined <- I2; class(undefined) <- structure('tavloNoSuchClass', package = 'tavlo')",
    "cplx_slot <- I2; attr(cplx_slot, 'x') <- c(1 + 0i, 1 + 0i)",
    "M <- matrix(1, 300, 300); M_int <- matrix(1L, 300, 300)",
    "calls <- list(",
    "  undefined_class = function() make_sandwich(undefined, M),",
    "  complex_slot = function() make_sandwich(cplx_slot, M),",
    "  complex_vector = function() make_meat(I2, I2, c(1, 2), c(1 + 0i, 2), M_int),",
    "  complex_sparse_second = function() make_V(I2, cplx_slot, I2))",
    "options(warn = 2)",
    "for (name in names(calls)) {",
    "  for (r in 1:1000) try(calls[[name]](), silent = TRUE)   # R's own heap settles",
    "  invisible(gc()); before <- rss()",
    "  for (r in 1:2000) try(calls[[name]](), silent = TRUE)",
    "  invisible(gc()); cat('GROWTH', name, rss() - before, '\\n')",
    "}",
    "options(warn = 0)",
    "e <- tryCatch(make_sandwich(undefined, M), error = identity)",
    "cat('UNDEFINED', class(e)[1], conditionMessage(e), '\\n')"
  ), timeout = 300)
  expect_identical(res$status, 0L)
  growth <- grep("^GROWTH", res$output, value = TRUE)
  expect_length(growth, 4)
  for (g in strsplit(growth, " ")) {
    # one leaked 300 x 300 copy per call would be 1400 MB over 2000 calls
    expect_lt(as.numeric(g[3]), 20, label = g[2])
  }
  # a class without a definition extends nothing, so it is not supported
  expect_true(any(res$output ==
                    "UNDEFINED Rcpp::exception tavloNoSuchClass is not supported. "))
})
