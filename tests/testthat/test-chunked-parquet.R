# fit_ols_chunked() over Parquet files: read with nanoparquet, only the
# columns that the model uses, the same fit as in memory.

parquet_cases <- list(
  list(formula = y ~ x1 + x2 + region, cluster = ~ firm, weights = NULL),
  list(formula = y ~ x1 + x2 | fe, cluster = ~ firm + year, weights = NULL),
  list(formula = y ~ x1 + x2 + region | fe + year, cluster = ~ firm, weights = ~ w))

# the chunked fit over the files against fit_ols() on the rows in memory
expect_parquet_fit <- function(f, label) {
  for (case in parquet_cases) {
    what <- paste(label, deparse(case$formula), deparse(case$cluster))
    got <- fit_ols_chunked(case$formula, f$paths, cluster = case$cluster, weights = case$weights)
    ref <- fit_ols(case$formula, f$whole, cluster = case$cluster, weights = case$weights)
    expect_identical(names(coef(got)), names(coef(ref)), label = what)
    expect_lt(max(abs(coef(got) - coef(ref))), 1e-10, label = what)
    expect_lt(rel_diff(vcov(got), vcov(ref)), 1e-10, label = what)
    expect_identical(nobs(got), nobs(ref), label = what)
  }
}

test_that("a chunked fit over Parquet files equals the in-memory fit, sequentially", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("nanoparquet")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- parquet_chunks()
  on.exit(unlink(f$dir, recursive = TRUE), add = TRUE)
  expect_parquet_fit(f, "sequential")
})

test_that("a chunked fit over Parquet files equals the in-memory fit on two workers", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("nanoparquet")
  skip_on_cran()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  f <- parquet_chunks(seed = 142)
  on.exit(unlink(f$dir, recursive = TRUE), add = TRUE)
  expect_parquet_fit(f, "multisession")
})

test_that("only the columns the model uses are read from a Parquet file", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("nanoparquet")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- parquet_chunks(seed = 143)
  on.exit(unlink(f$dir, recursive = TRUE), add = TRUE)
  schema <- nanoparquet::read_parquet_schema(f$paths[1])
  expect_true(all(c("unused", "region", "x1") %in% schema$name))
  # a spy on nanoparquet's reader records what each read asks for
  spy <- new.env()
  suppressMessages(trace("read_parquet", where = asNamespace("nanoparquet"), print = FALSE,
                         tracer = bquote(assign("asked", c(get("asked", .(spy)), list(col_select)),
                                                envir = .(spy)))))
  on.exit(suppressMessages(untrace("read_parquet", where = asNamespace("nanoparquet"))),
          add = TRUE)
  cases <- list(
    list(formula = y ~ x1 + log(w) | fe, cluster = ~ firm, weights = NULL,
         used = c("y", "x1", "w", "fe", "firm")),
    list(formula = y ~ x1, cluster = ~ firm + year, weights = ~ w,
         used = c("y", "x1", "firm", "year", "w")))
  for (case in cases) {
    spy$asked <- list()
    got <- fit_ols_chunked(case$formula, f$paths, cluster = case$cluster, weights = case$weights)
    ref <- fit_ols(case$formula, f$whole, cluster = case$cluster, weights = case$weights)
    label <- deparse(case$formula)
    expect_lt(rel_diff(vcov(got), vcov(ref)), 1e-10, label = label)
    # three passes over four files, each asking for the used columns only
    expect_length(spy$asked, 3 * length(f$paths))
    for (cols in spy$asked) expect_setequal(cols, case$used)
  }
})

test_that("Parquet files without nanoparquet are an error that says what to install", {
  skip_if_not_installed("future.apply")
  # as if nanoparquet were not installed: has_package() asks for a package
  # that does not exist
  suppressMessages(trace("has_package", where = asNamespace("tavlo"), print = FALSE,
                         tracer = quote(pkg <- "tavlo.no.such.package")))
  on.exit(suppressMessages(untrace("has_package", where = asNamespace("tavlo"))))
  err <- condition_of(fit_ols_chunked(y ~ x, c("a.parquet", "b.parquet")))
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "reading Parquet files needs the nanoparquet package",
               fixed = TRUE)
})
