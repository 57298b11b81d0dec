# Memory follows the inputs and their stored entries, not the number of rows:
# designs of millions of rows, measured in a child R process by its peak
# resident size. Each case once took memory out of proportion.

test_that("each row its own cluster costs no per-row strings", {
  # cluster = NULL once built factor(seq_len(n)): 6.6 times the inputs
  res <- run_child(c(
    "suppressPackageStartupMessages({library(tavlo); library(Matrix)})",
    "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep(paste0('^', key, ':'), readLines('/proc/self/status'), value = TRUE))) / 1024",
    "n <- 2e6; set.seed(1)",
    "X <- sparseMatrix(i = rep(1:n, 2), j = rep(1:2, each = n), x = c(rep(1, n), rnorm(n)))",
    "e <- rnorm(n)",
    "inputs <- as.numeric(object.size(X) + object.size(e)) / 2^20",
    "invisible(gc()); base <- status('VmRSS'); cat('5', file = '/proc/self/clear_refs')",
    "V <- vcov_robust(X, e)",
    "cat('RATIO', (status('VmHWM') - base) / inputs, '\\n')"
  ))
  expect_identical(res$status, 0L)
  ratio <- as.numeric(sub("RATIO ", "", grep("^RATIO", res$output, value = TRUE)))
  # the native side copies X twice (by columns and by rows): about 3 times
  expect_lt(ratio, 4)
})

test_that("buffers follow the stored entries, not the rows", {
  # a tall, almost empty X once made make_sandwich allocate per row
  # (305 MB for 2e7 rows), and a very sparse X3 made make_V gather all of X1
  res <- run_child(c(
    "suppressPackageStartupMessages({library(tavlo); library(Matrix)})",
    "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep(paste0('^', key, ':'), readLines('/proc/self/status'), value = TRUE))) / 1024",
    "peak <- function(f) { invisible(gc()); base <- status('VmRSS')",
    "  cat('5', file = '/proc/self/clear_refs'); f(); status('VmHWM') - base }",
    "n <- 2e7",
    "tall <- sparseMatrix(i = c(1, 5, 1e6, 1e7, n, 3, 7, 9e6, 1.5e7, 1.9e7),",
    "                     j = rep(1:2, each = 5), x = 1:10, dims = c(n, 2))",
    "cat('SANDWICH', peak(function() make_sandwich(tall, diag(2))), '\\n')",
    "m <- 2e6",
    "X1 <- sparseMatrix(i = 1:m, j = rep(1:2, m / 2), x = 1, dims = c(m, 2))",
    "X3 <- sparseMatrix(i = c(1, m), j = 1:2, x = 1, dims = c(m, 2))",
    "cat('V', peak(function() make_V(X1, X1, X3)), '\\n')"
  ))
  expect_identical(res$status, 0L)
  mb <- function(key) as.numeric(sub(paste0("^", key, " "), "",
                                     grep(paste0("^", key, " "), res$output, value = TRUE)))
  expect_lt(mb("SANDWICH"), 20)
  # the one copy of X1 into the native side is 32 MB; gathering it all once
  # more took 64 MB on top
  expect_lt(mb("V"), 50)
})
