# What users bring to the fits: fixed effects in several connected groups,
# fixest's firm^year, cluster ids as vectors or column names, missing ids,
# and the mistakes that must get a clear error.

test_that("fixed effects in several connected groups are counted by their rank", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("fixest")
  cases <- list(
    list(d = groups_data(), f = y ~ x | fe1 + fe2, cl = ~ fe1),
    list(d = groups_data(reps = 6, seed = 1), f = y ~ x | fe2 + fe1, cl = ~ cl),
    # four groups, each firm in one: the second factor keeps no column
    # (fixest's K.exact counts this one differently; lm and sandwich agree with us)
    list(d = transform(groups_data(reps = 4, seed = 2), fe2 = fe1 + 10 * (x > 5)),
         f = y ~ x | fe1 + fe2, cl = NULL, fixest = FALSE)
  )
  for (case in cases) {
    d <- case$d
    label <- deparse(case$f)
    fit <- fit_ols(case$f, d, cluster = case$cl, df_fe = "full", G_df = "conventional")
    ref <- lm(y ~ x + factor(fe1) + factor(fe2), d)
    V_ref <- if (is.null(case$cl)) sandwich::vcovHC(ref, type = "HC1")
             else sandwich::vcovCL(ref, cluster = case$cl)
    expect_lt(abs(coef(fit)[["x"]] - coef(ref)[["x"]]), 1e-10, label = label)
    expect_lt(rel_diff(vcov(fit), V_ref["x", "x", drop = FALSE]), 1e-10, label = label)
    expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-10, label = label)
    # the count of fixest's K.exact
    if (!isFALSE(case$fixest)) {
      fx <- fixest::feols(case$f, d, cluster = case$cl, nthreads = 1,
                          ssc = fixest::ssc(K.fixef = "full", K.exact = TRUE))
      expect_lt(rel_diff(vcov(fit), unclass(vcov(fx))), 1e-8, label = label)
    }
    # the same through vcov_robust() with the fixed effects as factors
    e <- residuals(ref)
    V <- vcov_robust(cbind(x = d$x), e, fe = d[c("fe1", "fe2")],
                     cluster = if (!is.null(case$cl)) d[[all.vars(case$cl)]])
    expect_lt(rel_diff(V, V_ref["x", "x", drop = FALSE]), 1e-10, label = label)
  }
})

test_that("firm^year combines two fixed effects, as in fixest", {
  skip_if_not_installed("fixest")
  d <- model_data(n = 300, seed = 181)
  fit <- fit_ols(y ~ x1 + x2 | firm^year, d, cluster = ~ firm, df_fe = "full")
  colon <- fit_ols(y ~ x1 + x2 | firm:year, d, cluster = ~ firm, df_fe = "full")
  expect_equal(coef(fit), coef(colon), tolerance = 1e-12)
  expect_equal(vcov(fit), vcov(colon), tolerance = 1e-12)
  ref <- fixest::feols(y ~ x1 + x2 | firm^year, d, cluster = ~ firm, nthreads = 1,
                       fixef.rm = "none", ssc = fixest::ssc(K.fixef = "full"))
  expect_lt(max(abs(coef(fit) - coef(ref))), 1e-8)
  expect_lt(rel_diff(vcov(fit), unclass(vcov(ref))), 1e-8)
  expect_identical(fit$fe_names, "firm^year")
})

test_that("cluster ids as a vector, column names or a formula give one answer", {
  d <- model_data(n = 120, seed = 182)
  d$state <- c("VA", "MD", "NC", "SC", "GA")[d$year %% 5 + 1]
  ref <- vcov(fit_ols(y ~ x1 + x2, d, cluster = ~ state))
  forms <- list(ids = d$state, name = "state", factor = factor(d$state), list = list(d$state))
  for (label in names(forms))
    expect_equal(vcov(fit_ols(y ~ x1 + x2, d, cluster = forms[[label]])), ref,
                 tolerance = 1e-12, label = label)
  fit <- fit_ols(y ~ x1 + x2, d)
  expect_equal(vcov(fit, cluster = d$state), ref, tolerance = 1e-12)
  # the print names columns, not every id
  out <- capture.output(print(fit_ols(y ~ x1 + x2, d, cluster = d$state)))
  expect_true(any(grepl("clustered by the given clusters (5 clusters)", out, fixed = TRUE)))
  # two names are two dimensions
  expect_equal(vcov(fit_ols(y ~ x1 + x2, d, cluster = c("state", "firm"))),
               vcov(fit_ols(y ~ x1 + x2, d, cluster = ~ state + firm)), tolerance = 1e-12)
})

test_that("missing cluster ids drop their rows, given as a vector or a formula", {
  skip_if_not_installed("future.apply")
  d <- model_data(n = 150, seed = 183)
  ids <- d$firm
  ids[c(5, 40)] <- NA
  d$firm_na <- ids
  ref <- fit_ols(y ~ x1 + x2, d[-c(5, 40), ], cluster = ~ firm)
  for (cl in list(~ firm_na, ids, "firm_na", factor(ids))) {
    fit <- fit_ols(y ~ x1 + x2, d, cluster = cl)
    expect_identical(nobs(fit), 148L)
    expect_identical(fit$dropped, 2L)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-12)
  }
  # the chunked fit drops them too
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  chunked <- fit_ols_chunked(y ~ x1 + x2, split(d, rep(1:3, 50)), cluster = ~ firm_na)
  expect_identical(nobs(chunked), 148L)
  expect_lt(rel_diff(vcov(chunked), vcov(ref)), 1e-10)
})

test_that("the usual mistakes with clusters and formulas get clear errors", {
  d <- model_data(n = 60, seed = 184)
  d$state <- sample(c("VA", "MD"), 60, TRUE)
  tiny <- data.frame(y = rnorm(3), x = rnorm(3), a = 1:3, b = 3:1, c = 1)
  five <- data.frame(lapply(1:5, function(i) d$firm))
  fit <- fit_ols(y ~ x1 + x2, d)
  old <- options(tavlo.max_dense_bytes = 1000)
  on.exit(options(old))
  cases <- list(
    list(quote(fit_ols(y ~ x1, d, cluster = c("state", "nope"))),
         "'cluster': \"nope\" is not a column of 'data'"),
    list(quote(fit_ols(y ~ x1, d, cluster = d$state[-1])),
         "'cluster' has 59 entries but 'data' has 60 rows"),
    list(quote(vcov(fit, cluster = replace(d$firm, 3, NA))),
         "'cluster' contains NA values in rows that the fit uses"),
    # ids that happen to be the names of the columns of a tiny data set
    list(quote(fit_ols(y ~ x, tiny, cluster = c("a", "b", "c"))),
         "'cluster' could be column names or one id per row"),
    list(quote(fit_ols(y ~ x1, d, cluster = ~ firm + year + fe + x2 + w)),
         "'cluster' has 5 clustering dimensions; at most 4 are supported"),
    list(quote(vcov_robust(cbind(1, d$x1), d$y, cluster = five)),
         "'cluster' has 5 clustering dimensions; at most 4 are supported"),
    list(quote(vcov(fit, cluster = ~ nonexistent)),
         "'cluster': variable \"nonexistent\" is not in 'data'"),
    list(quote(fit_ols(y ~ x1 | 1, d)), "'formula': the part after '|' (1) names no fixed effect"),
    list(quote(fit_ols(y ~ x1 | fe, transform(d, y = NA_real_))), "'data' has no complete row"),
    list(quote(fit_ols(y ~ x1 | fe, transform(d, w = 0), weights = ~ w)),
         "'weights' are 0 in every row"),
    list(quote(vcov_robust(cbind(1, d$x1), d$y, weights = rep(0, 60))),
         "'weights' are 0 in every row"),
    # a fit's size error points to what fit_ols() offers
    list(quote(fit_ols(y ~ x1 + factor(firm) + factor(year), d)),
         "absorb factors with many levels as fixed effects after '|'")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})

test_that("the summary counts the fixed-effect levels that the fit uses", {
  d <- model_data(n = 100, seed = 185)
  d$ff <- factor(d$firm, levels = 1:30)           # declares levels that no row has
  d$w0 <- ifelse(d$firm == 20, 0, 1)              # and a level with zero weight only
  fit <- fit_ols(y ~ x1 | ff, d)
  present <- length(unique(d$firm))
  expect_identical(unname(fit$fe_sizes), present)
  expect_true(any(grepl(sprintf("ff (%d)", present), capture.output(print(fit)), fixed = TRUE)))
  weighted <- fit_ols(y ~ x1 | ff, d, weights = ~ w0)
  expect_identical(unname(weighted$fe_sizes), length(unique(d$firm[d$w0 > 0])))
})
