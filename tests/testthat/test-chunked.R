# fit_ols_chunked(): the same coefficients and covariance as the in-memory
# fit, from chunks mapped over the workers of the future framework.

chunked_cases <- list(
  list(formula = y ~ x1 + x2 + region, cluster = NULL, weights = NULL),
  list(formula = y ~ x1 + x2 + region, cluster = ~ firm, weights = NULL),
  list(formula = y ~ x1 + x2 | fe, cluster = ~ firm + year, weights = NULL),
  list(formula = y ~ x1 + x2 + region | fe + year, cluster = ~ firm, weights = ~ w)
)

expect_same_fit <- function(chunks, whole, label) {
  for (case in chunked_cases) {
    got <- fit_ols_chunked(case$formula, chunks, cluster = case$cluster, weights = case$weights)
    ref <- fit_ols(case$formula, whole, cluster = case$cluster, weights = case$weights)
    what <- paste(label, deparse(case$formula), deparse(case$cluster))
    expect_identical(names(coef(got)), names(coef(ref)), label = what)
    expect_lt(max(abs(coef(got) - coef(ref))), 1e-10, label = what)
    expect_lt(rel_diff(vcov(got), vcov(ref)), 1e-10, label = what)
    expect_identical(nobs(got), nobs(ref), label = what)
  }
}

test_that("chunked and in-memory fits agree under plan(sequential)", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- chunk_data()
  expect_same_fit(f$chunks, f$whole, "data frames")
  # chunks as files with their reader, and as a function that returns chunk i
  dir <- tempfile("chunks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  paths <- file.path(dir, sprintf("chunk%d.rds", seq_along(f$chunks)))
  for (i in seq_along(paths)) saveRDS(f$chunks[[i]], paths[i])
  expect_same_fit(paths, f$whole, "files")
  getter <- structure(function(i) f$chunks[[i]], n_chunks = length(f$chunks))
  expect_same_fit(getter, f$whole, "function")
  fit <- fit_ols_chunked(y ~ x1 + x2 | fe, paths, cluster = ~ firm)
  expect_true(any(grepl("t tests with 149 degrees of freedom (clusters - 1)",
                        capture.output(print(fit)), fixed = TRUE)))
})

test_that("chunked and in-memory fits agree on two local worker processes", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  f <- chunk_data(seed = 132)
  expect_same_fit(f$chunks, f$whole, "multisession")
})

test_that("a chunk that disagrees with the first pass or fails is named", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- chunk_data(n = 600, seed = 133)
  # a chunk that changes between passes: a fixed-effect level appears late
  calls <- 0
  changing <- structure(function(i) {
    calls <<- calls + 1
    ch <- f$chunks[[i]]
    if (i == 2 && calls > 5) ch$fe[1] <- 999
    ch
  }, n_chunks = length(f$chunks))
  expect_error(fit_ols_chunked(y ~ x1 + x2 | fe, changing, cluster = ~ firm),
               "chunk 2 (2): the fixed effect \"fe\" has the level \"999\", which the first pass did not see",
               fixed = TRUE)
  bad <- f$chunks
  bad[[5]]$x1 <- NULL
  expect_error(fit_ols_chunked(y ~ x1 + x2, bad), "chunk 5 (5): variable \"x1\" is not in 'data'",
               fixed = TRUE)
  missing_file <- file.path(tempdir(), "tavlo-no-such-chunk.rds")
  expect_error(suppressWarnings(fit_ols_chunked(y ~ x1 + x2, missing_file)),
               sprintf("chunk 1 (%s):", missing_file), fixed = TRUE)
  expect_error(fit_ols_chunked(y ~ x1 + x2, f$chunks, type = "HC2"),
               "chunked fits offer \"HC0\" and \"HC1\"", fixed = TRUE)
  expect_error(fit_ols_chunked(y ~ x1 + x2, list(1, 2)), "'chunks' must be a list of data frames",
               fixed = TRUE)
})

test_that("each chunk and pass signals progress through progressr", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- chunk_data(n = 600, seed = 134)
  # progressr reports only in interactive sessions unless told otherwise
  opts <- options(progressr.enable = TRUE)
  on.exit(options(opts), add = TRUE)
  steps <- 0
  progressr::with_progress(
    withCallingHandlers(fit_ols_chunked(y ~ x1 + x2, f$chunks, cluster = ~ firm),
                        progression = function(p) {
                          if (identical(p$type, "update")) steps <<- steps + 1
                        }),
    handlers = list(progressr::handler_void()))
  expect_identical(steps, 3 * length(f$chunks))
})

test_that("terms computed from the rows they are given are refused, by name", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- chunk_data(n = 600, seed = 135)
  # each chunk would get its own poly() basis, scale() centre or spline
  # knots, and the coefficients would be those of another model
  refused <- list(
    list(formula = y ~ poly(x1, 2) + x2, terms = "poly(x1, 2)"),
    list(formula = y ~ x1 + scale(x2) | fe, terms = "scale(x2)"),
    list(formula = y ~ splines::ns(x1, df = 3) + region + splines::bs(x2, knots = 0),
         terms = "splines::ns(x1, df = 3), splines::bs(x2, knots = 0) are computed"),
    list(formula = scale(y) ~ x1, terms = "scale(y)")
  )
  for (case in refused)
    expect_error(fit_ols_chunked(case$formula, f$chunks, cluster = ~ firm),
                 paste0("'formula': ", case$terms), fixed = TRUE,
                 info = deparse(case$formula))
  # functions of a row alone are the same in every chunk
  for (formula in list(y ~ poly(x1, 2, raw = TRUE) + x2, y ~ I(x1^2) + log(w) + region | fe)) {
    got <- fit_ols_chunked(formula, f$chunks, cluster = ~ firm)
    ref <- fit_ols(formula, f$whole, cluster = ~ firm)
    expect_lt(max(abs(coef(got) - coef(ref))), 1e-10, label = deparse(formula))
    expect_lt(rel_diff(vcov(got), vcov(ref)), 1e-10, label = deparse(formula))
  }
})

test_that("offsets are subtracted from the response, as lm() does", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- chunk_data(n = 900, seed = 136)
  newdata <- f$whole[1:40, ]
  cases <- list(
    list(formula = y ~ x1 + offset(x2), shifted = I(y - x2) ~ x1, cluster = NULL,
         weights = NULL, dummies = y ~ x1 + offset(x2)),
    list(formula = y ~ x1 + region + offset(2 * w) + offset(x2) | fe + year,
         shifted = I(y - 2 * w - x2) ~ x1 + region | fe + year, cluster = ~ firm,
         weights = ~ w,
         dummies = y ~ x1 + region + factor(fe) + factor(year) + offset(2 * w) + offset(x2))
  )
  for (case in cases) {
    what <- deparse(case$formula)
    got <- fit_ols_chunked(case$formula, f$chunks, cluster = case$cluster,
                           weights = case$weights)
    # the in-memory fit of the response less the offsets
    ref <- fit_ols(case$shifted, f$whole, cluster = case$cluster, weights = case$weights)
    expect_lt(max(abs(coef(got) - coef(ref))), 1e-10, label = what)
    expect_lt(rel_diff(vcov(got), vcov(ref)), 1e-10, label = what)
    expect_identical(nobs(got), nobs(ref), label = what)
    # lm() with the same offsets, and its predictions, which add them back
    lm_fit <- lm(case$dummies, f$whole, weights = if (!is.null(case$weights)) w)
    expect_lt(max(abs(coef(got) - coef(lm_fit)[names(coef(got))])), 1e-10, label = what)
    expect_lt(max(abs(predict(got, newdata) - predict(lm_fit, newdata)), na.rm = TRUE), 1e-10,
              label = what)
    expect_identical(is.na(predict(got, newdata)), unname(is.na(predict(lm_fit, newdata))),
                     label = what)
  }
  lm_fit <- lm(y ~ x1 + offset(x2), f$whole)
  got <- fit_ols_chunked(y ~ x1 + offset(x2), f$chunks)
  # the R-squared of the response itself, the offset counted in the fit
  # (summary.lm()'s definition changed between R versions)
  y <- model.response(model.frame(lm_fit))
  expect_lt(abs(summary(got)$r_squared[1] - (1 - sum(residuals(lm_fit)^2) / sum((y - mean(y))^2))),
            1e-10)
  skip_if_not_installed("sandwich")
  expect_lt(rel_diff(vcov(got), sandwich::vcovHC(lm_fit, type = "HC1")), 1e-10)
})

test_that("rows of weight 0 are left out as fit_ols() leaves them out", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- zero_weight_chunks(seed = 137)
  # a chunk that has weight 0 only, with a fixed-effect level of its own,
  # first so that it cannot set the levels' order or the names
  silent <- f$chunks[[1]]
  silent$w <- 0
  silent$fe <- 500
  chunks <- c(list(silent), f$chunks)
  whole <- rbind(silent, f$whole)
  cases <- c(lapply(chunked_cases, function(case) modifyList(case, list(weights = ~ w))),
             list(list(formula = y ~ x1 + x2 | fe, cluster = ~ firm, weights = ~ w,
                       type = "HC0")))
  for (case in cases) {
    what <- paste(deparse(case$formula), deparse(case$cluster), case$type)
    type <- case$type %||% "HC1"
    got <- fit_ols_chunked(case$formula, chunks, cluster = case$cluster, weights = ~ w,
                           type = type)
    ref <- fit_ols(case$formula, whole, cluster = case$cluster, weights = ~ w, type = type)
    expect_lt(max(abs(coef(got) - coef(ref))), 1e-10, label = what)
    expect_lt(rel_diff(vcov(got), vcov(ref)), 1e-10, label = what)
    expect_identical(nobs(got), nobs(ref), label = what)
    expect_equal(summary(got)$df, summary(ref)$df, tolerance = 0, label = what)
    expect_identical(summary(got)$dropped, summary(ref)$dropped, label = what)
  }
})

test_that("empty chunks and chunks without a complete row contribute nothing", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- chunk_data(n = 600, seed = 138)
  no_complete <- f$chunks[[2]]
  no_complete$y <- NA
  extra <- c(list(f$chunks[[1]][0, ], data.frame()), f$chunks[1:2], list(no_complete),
             f$chunks[3:5])
  expect_same_fit(extra, f$whole, "with empty chunks")
  # the same as files: read.csv() gives a header-only file and a column
  # with no value other types (logical) than the other chunks have
  dir <- tempfile("chunks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  no_x1 <- f$chunks[[4]]
  no_x1$x1 <- NA
  files <- c(list(f$chunks[[1]][0, ]), f$chunks[1:3], list(no_x1), f$chunks[4:5])
  paths <- file.path(dir, sprintf("chunk%d.csv", seq_along(files)))
  for (i in seq_along(paths)) utils::write.csv(files[[i]], paths[i], row.names = FALSE)
  expect_same_fit(paths, f$whole, "files with an empty chunk")
  expect_error(fit_ols_chunked(y ~ x1, list(f$chunks[[1]][0, ], no_complete)),
               "no chunk has a complete row", fixed = TRUE)
})

test_that("a variable whose kind differs between chunks is named with both chunks", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- chunk_data(n = 600, seed = 139)
  text <- "text (character or factor)"
  cases <- list(
    list(formula = y ~ x1 + x2, var = "x1", chunk = 3, to = as.character,
         kinds = c(text, "numeric")),
    list(formula = y ~ x1 + region, var = "region", chunk = 2,
         to = function(v) as.integer(factor(v)), kinds = c("numeric", text)),
    list(formula = y ~ x1 | fe, var = "y", chunk = 5, to = as.character,
         kinds = c(text, "numeric")),
    list(formula = y ~ x1 | fe, var = "fe", chunk = 4, to = function(v) sprintf("f%02d", v),
         kinds = c(text, "numeric")),
    # a term that fails on text in the chunk is reported as the variable's kind
    list(formula = y ~ log(abs(x1)) + x2, var = "x1", chunk = 4, to = as.character,
         kinds = c(text, "numeric"))
  )
  for (case in cases) {
    bad <- f$chunks
    bad[[case$chunk]][[case$var]] <- case$to(bad[[case$chunk]][[case$var]])
    expect_error(fit_ols_chunked(case$formula, bad, cluster = ~ firm),
                 sprintf("chunk %d (%d): the variable \"%s\" is %s, but %s in chunk 1 (1)",
                         case$chunk, case$chunk, case$var, case$kinds[1], case$kinds[2]),
                 fixed = TRUE, info = paste(deparse(case$formula), case$var))
  }
  # whole numbers as integers in one chunk and as doubles in another are numbers alike
  mixed <- f$chunks
  mixed[[2]]$year <- as.double(mixed[[2]]$year)
  mixed[[3]]$fe <- as.double(mixed[[3]]$fe)
  expect_same_fit(mixed, f$whole, "integer and double")
})

test_that("every step of every pass reaches a progress handler", {
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- chunk_data(n = 600, seed = 140)
  opts <- options(progressr.enable = TRUE)
  on.exit(options(opts), add = TRUE)
  # with an empty chunk, whose steps of the later passes are signalled at once
  chunks <- c(f$chunks, list(f$chunks[[1]][0, ]))
  step <- 0
  finished <- FALSE
  counter <- progressr::make_progression_handler("counter", reporter = list(
    update = function(config, state, progression, ...) step <<- state$step,
    finish = function(config, state, progression, ...) finished <<- TRUE))
  expect_no_warning(progressr::with_progress(
    fit_ols_chunked(y ~ x1 + x2 | fe, chunks, cluster = ~ firm), handlers = counter))
  expect_identical(as.numeric(step), 3 * length(chunks))
  expect_true(finished)
})

test_that("the user's functions find their globals on background workers", {
  skip_if_not_installed("future.apply")
  skip_on_cran()
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  f <- chunk_data(n = 600, seed = 141)
  dir <- tempfile("chunks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  paths <- file.path(dir, sprintf("chunk%d.rds", seq_along(f$chunks)))
  for (i in seq_along(paths)) saveRDS(f$chunks[[i]], paths[i])
  # functions defined at top level, as a user defines them, whose data and
  # helper live in the global environment, which a worker does not share
  globals <- list(.tavlo_test_chunks = f$chunks, .tavlo_test_columns = names(f$whole),
                  .tavlo_test_select = function(d) d[.tavlo_test_columns])
  list2env(globals, envir = globalenv())
  on.exit(rm(list = names(globals), envir = globalenv()), add = TRUE)
  getter <- structure(eval(quote(function(i) .tavlo_test_chunks[[i]]), globalenv()),
                      n_chunks = length(f$chunks))
  reader <- eval(quote(function(path) .tavlo_test_select(readRDS(path))), globalenv())
  for (case in list(list(chunks = getter, read = NULL, label = "function of i"),
                    list(chunks = paths, read = reader, label = "read"))) {
    got <- fit_ols_chunked(y ~ x1 + x2 + region | fe, case$chunks, cluster = ~ firm,
                           read = case$read)
    ref <- fit_ols(y ~ x1 + x2 + region | fe, f$whole, cluster = ~ firm)
    expect_lt(max(abs(coef(got) - coef(ref))), 1e-10, label = case$label)
    expect_lt(rel_diff(vcov(got), vcov(ref)), 1e-10, label = case$label)
  }
})

test_that("predict() on a chunked fit needs new data and equals the in-memory fit's", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- chunk_data(n = 900, seed = 142)
  newdata <- f$whole[c(1:30, 11), ]                     # row 11 has no x2
  for (case in chunked_cases) {
    what <- deparse(case$formula)
    got <- fit_ols_chunked(case$formula, f$chunks, cluster = case$cluster,
                           weights = case$weights)
    ref <- fit_ols(case$formula, f$whole, cluster = case$cluster, weights = case$weights)
    p_got <- predict(got, newdata)
    p_ref <- predict(ref, newdata)
    expect_identical(is.na(p_got), is.na(p_ref), label = what)
    expect_lt(max(abs(p_got - p_ref), na.rm = TRUE), 1e-10, label = what)
  }
  fit <- fit_ols_chunked(y ~ x1 + x2 | fe, f$chunks)
  expect_error(predict(fit), "a chunked fit keeps no rows, so it has no fitted values",
               fixed = TRUE)
  expect_error(predict(fit, as.matrix(newdata)), "'newdata' must be a data frame", fixed = TRUE)
  expect_error(fitted(fit), "a chunked fit keeps no rows, so it has no fitted values",
               fixed = TRUE)
  expect_error(residuals(fit), "a chunked fit keeps no rows, so it has no residuals",
               fixed = TRUE)
  unseen <- newdata
  unseen$fe[2] <- 999
  expect_error(predict(fit, unseen),
               "level \"999\" of the fixed effect \"fe\" does not occur in the fitted data",
               fixed = TRUE)
})

test_that("bad values of a chunk are named with the chunk", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- chunk_data(n = 600, seed = 143)
  text_x1 <- lapply(f$chunks, function(ch) transform(ch, x1 = as.character(x1)))
  text_y <- lapply(f$chunks, function(ch) transform(ch, y = as.character(y)))
  infinite <- f$chunks
  infinite[[2]]$w[4] <- 0
  negative <- f$chunks
  negative[[3]]$w[2] <- -1
  # chunk 2 has rows in the first pass and none later: it changed meanwhile
  calls <- 0
  emptied <- structure(function(i) {
    if (i == 2) calls <<- calls + 1
    if (i == 2 && calls > 1) f$chunks[[2]][0, ] else f$chunks[[i]]
  }, n_chunks = length(f$chunks))
  cases <- list(
    # the same kind in every chunk, but one the term cannot take
    list(formula = y ~ log(x1) + x2, chunks = text_x1,
         message = "chunk 1 (1): non-numeric argument to mathematical function"),
    list(formula = y ~ x1, chunks = text_y,
         message = "chunk 1 (1): the response must be a numeric vector"),
    list(formula = y ~ x1 + offset(region), chunks = f$chunks,
         message = "chunk 1 (1): the offset offset(region) must be a numeric vector"),
    list(formula = y ~ x1 + offset(log(w)), chunks = infinite,
         message = "chunk 2 (2): the offset offset(log(w)) contains infinite values"),
    list(formula = y ~ x1 | fe + offset(x2), chunks = f$chunks,
         message = "'formula': offset() terms belong with the regressors, before the '|'"),
    list(formula = y ~ x1, chunks = negative, weights = ~ w,
         message = "chunk 3 (3): 'weights' must not be negative"),
    list(formula = y ~ x1, chunks = emptied,
         message = "chunk 2 (2): the chunk has no row to use, but had some in the first pass")
  )
  for (case in cases)
    expect_error(fit_ols_chunked(case$formula, case$chunks, weights = case$weights),
                 case$message, fixed = TRUE, info = deparse(case$formula))
})
