# Runs the test suite against the installed package and ends with a plain
# summary line ("N passed, N failed, N skipped"); exits with an error when a
# test fails.
Sys.setenv(NOT_CRAN = "true")
res <- testthat::test_dir("tests/testthat", package = "tavlo", load_package = "installed",
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("\nSummary: %d passed, %d failed, %d skipped\n", sum(df$passed), failed,
            sum(df$skipped)))
if (failed > 0) quit(save = "no", status = 1)
