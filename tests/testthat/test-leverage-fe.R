# HC2 and HC3 with absorbed fixed effects (and with the columns that 'parm'
# leaves out): the block of the full-design covariance, against sandwich on
# the lm fit with dummies where sandwich is defined, and against the dense
# pseudo-inverse reference (and clubSandwich's CR2) where a cluster is
# fitted exactly in some direction.

test_that("HC2 and HC3 with fixed effects equal the full design's", {
  d <- small_sample_data()
  d1 <- d[-1, ]                                 # without the row fitted exactly
  cases <- list(
    # formula, dummies, data, cluster, sandwich defined?
    list(y ~ x1 + x2 | year, ~ year, d, ~ cross, TRUE),
    list(y ~ x1 + x2 | year, ~ year, d, NULL, TRUE),
    list(y ~ x1 + x2 | firm, ~ firm, d1, ~ cross, TRUE),
    list(y ~ x1 + x2 | firm + year, ~ firm + year, d1, ~ cross, TRUE),
    list(y ~ x1 + x2 | firm + year, ~ firm + year, d1, NULL, TRUE),
    list(y ~ x1 + x2 | firm, ~ firm, d, ~ state, FALSE),         # nested
    list(y ~ x1 + x2 | firm + year, ~ firm + year, d, ~ state, FALSE),
    list(y ~ x1 + x2 | firm + year, ~ firm + year, d, ~ firm, FALSE),
    list(y ~ x1 + x2 | firm + year, ~ firm + year, d, ~ cross, FALSE),
    list(y ~ x1 + x2 | year + firm, ~ year + firm, d, ~ cross, FALSE)
  )
  for (case in cases) {
    f <- case[[1]]
    lmf <- lm(stats::update(case[[2]], y ~ x1 + x2 + .), case[[3]])
    X <- model.matrix(lmf)
    cl <- if (is.null(case[[4]])) seq_len(nrow(X)) else model.frame(case[[4]], case[[3]])[[1]]
    for (type in c("HC2", "HC3")) {
      label <- paste(deparse(f), deparse(case[[4]]), type)
      got <- vcov(fit_ols(f, case[[3]], cluster = case[[4]], type = type))
      if (case[[5]]) {
        ref <- if (is.null(case[[4]])) sandwich::vcovHC(lmf, type = type)
               else sandwich::vcovCL(lmf, cluster = case[[4]], type = type)
      } else {
        ref <- dense_cr(X, residuals(lmf), cl, if (type == "HC2") 0.5 else 1)
      }
      expect_lt(rel_diff(got, ref[2:3, 2:3]), 1e-10, label = label)
    }
    # clubSandwich's CR2 (pseudo-inverse square root) on the lm fit with dummies
    if (!is.null(case[[4]]) && requireNamespace("clubSandwich", quietly = TRUE)) {
      cr2 <- as.matrix(clubSandwich::vcovCR(lmf, cluster = cl, type = "CR2"))
      got <- vcov(fit_ols(f, case[[3]], cluster = case[[4]], type = "HC2"))
      expect_lt(rel_diff(got, cr2[2:3, 2:3]), 1e-10, label = paste(deparse(f), "CR2"))
    }
  }
})

test_that("weighted HC2 and HC3 are those of the transformed model", {
  # the convention of clubSandwich's and estimatr's CR2: the lm fit of
  # sqrt(w) y on sqrt(w) X, whose HC2/HC3 sandwich::vcovCL() gives
  d <- small_sample_data(seed = 2)[-1, ]
  d$cross[d$cross == 10] <- 1
  lmw <- lm(y ~ x1 + x2 + firm + year, d, weights = w)
  Xt <- model.matrix(lmw) * sqrt(d$w)
  yt <- d$y * sqrt(d$w)
  lmt <- lm(yt ~ 0 + Xt)
  for (type in c("HC2", "HC3")) {
    got <- vcov(fit_ols(y ~ x1 + x2 | firm + year, d, weights = ~ w, cluster = ~ cross,
                        type = type))
    ref <- sandwich::vcovCL(lmt, cluster = d$cross, type = type)[2:3, 2:3]
    expect_lt(rel_diff(got, ref), 1e-10, label = type)
    # nested clusters: the dense reference of the same convention
    got <- vcov(fit_ols(y ~ x1 + x2 | firm + year, d, weights = ~ w, cluster = ~ state,
                        type = type))
    ref <- dense_cr(model.matrix(lmw), residuals(lmw), d$state, if (type == "HC2") 0.5 else 1,
                    d$w)
    expect_lt(rel_diff(got, ref[2:3, 2:3]), 1e-10, label = paste(type, "nested"))
  }
})

test_that("vcov_robust() gives HC2 and HC3 with 'parm' and 'fe', and vcov() on a fit", {
  d <- small_sample_data(seed = 3)
  lmf <- lm(y ~ x1 + x2 + firm + year, d)
  e <- residuals(lmf)
  Xfull <- Matrix::sparse.model.matrix(~ x1 + x2 + firm + year, d)
  Xc <- Matrix::sparse.model.matrix(~ x1 + x2, d)
  for (type in c("HC2", "HC3")) for (cl in list(d$cross, d$state)) {
    ref <- vcov_robust(Xfull, e, cluster = cl, type = type)[2:3, 2:3]
    expect_lt(rel_diff(vcov_robust(Xfull, e, cluster = cl, type = type,
                                      parm = c("x1", "x2")), ref), 1e-10, label = type)
    expect_lt(rel_diff(vcov_robust(lmf, cluster = cl, type = type, parm = c("x1", "x2")),
                          ref), 1e-10, label = paste(type, "lm"))
    # the nuisance columns: fixed effects as factors beside an intercept
    expect_lt(rel_diff(vcov_robust(Xc, e, cluster = cl, type = type, parm = 2:3,
                                      fe = d[c("firm", "year")]), ref), 1e-10, label = type)
    # a mix of sparse nuisance columns and factors, the residuals not least
    # squares ones (the formula holds for any e)
    Xy <- Matrix::sparse.model.matrix(~ x1 + x2 + year, d)
    u <- rnorm(nrow(d))
    expect_lt(rel_diff(vcov_robust(Xy, u, cluster = cl, type = type, parm = 2:3,
                                      fe = d["firm"]),
                          vcov_robust(Xfull, u, cluster = cl, type = type)[2:3, 2:3]),
              1e-10, label = paste(type, "any residuals"))
  }
  # vcov() of a fit for another type and clustering than its own
  fit <- fit_ols(y ~ x1 + x2 | firm + year, d)
  expect_lt(rel_diff(vcov(fit, type = "HC2", cluster = ~ cross),
                        vcov_robust(Xfull, e, cluster = d$cross, type = "HC2")[2:3, 2:3]),
            1e-10)
})

test_that("two-way clustering combines the HC2 terms as sandwich does", {
  # sandwich's sum over the dimensions and their intersection, each term's
  # G/(G - 1) cancelling HC2's (G - 1)/G; some intersections are fitted
  # exactly, so the terms are the dense pseudo-inverse references
  d <- small_sample_data(seed = 4)
  lmf <- lm(y ~ x1 + x2 + year + firm, d)
  X <- model.matrix(lmf)
  both <- interaction(d$cross, d$year)
  for (type in c("HC2", "HC3")) {
    p <- if (type == "HC2") 0.5 else 1
    got <- vcov(fit_ols(y ~ x1 + x2 | year + firm, d, cluster = ~ cross + year, type = type,
                        G_df = "conventional"))
    ref <- dense_cr(X, residuals(lmf), d$cross, p) + dense_cr(X, residuals(lmf), d$year, p) -
      dense_cr(X, residuals(lmf), both, p)
    expect_lt(rel_diff(got, ref[2:3, 2:3]), 1e-10, label = type)
  }
})

test_that("an absorbed regressor is left out and HC2 is still the full design's", {
  d <- small_sample_data(seed = 5)
  d$fx <- as.integer(d$firm) %% 3                  # constant within firm
  fit <- fit_ols(y ~ x1 + fx + x2 | firm, d, cluster = ~ state, type = "HC2")
  V <- vcov(fit)
  expect_true(all(is.na(V["fx", ])))
  lmf <- lm(y ~ x1 + x2 + firm, d)
  ref <- dense_cr(model.matrix(lmf), residuals(lmf), d$state, 0.5)
  expect_lt(rel_diff(V[c("x1", "x2"), c("x1", "x2")], ref[2:3, 2:3]), 1e-10)
})

test_that("HC2 and HC3 are refused where there is no hat matrix of the design", {
  set.seed(6)
  n <- 80
  d <- data.frame(z = rnorm(n), firm = factor(sample(8, n, replace = TRUE)))
  d$x <- d$z + rnorm(n)
  d$y <- d$x + rnorm(n)
  fit <- fit_2sls(y ~ 1 | firm | x ~ z, d)
  expect_error(vcov(fit, type = "HC2"),
               "type = \"HC2\" needs the leverages of a least-squares design; it is not available for 2SLS",
               fixed = TRUE)
})
