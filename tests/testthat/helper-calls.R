# Running code and catching what it raises, writes or does to the process.

# Runs `expr` and returns its value together with what it wrote to R's
# error console.
with_console <- function(expr) {
  err <- capture.output(value <- tryCatch(expr, error = identity),
                        type = "message")
  list(value = value, console = paste(err, collapse = "\n"))
}

# The condition that `expr` raises.
condition_of <- function(expr) tryCatch(expr, error = identity)

# Runs R code in a child R process, so that a crash cannot take the test
# runner down. Returns the exit status and the output.
run_child <- function(code, timeout = 120) {
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  on.exit(unlink(f))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", f), stdout = TRUE,
                                  stderr = TRUE, timeout = timeout))
  list(status = attr(out, "status") %||% 0L, output = out)
}

`%||%` <- function(a, b) if (is.null(a)) b else a
