# Data-dependent terms (scale(), poly(), splines::ns() and bs()) when the
# fit leaves rows out: their basis comes from every row of the data, as lm()
# builds it (its model frame evaluates the terms on all rows before na.omit)
# and as fixest builds it. Oracles: lm() (with `subset` for the rows that
# lm() itself would keep, which evaluates the terms on all rows too),
# predict.lm() on new data, and fixest::feols().

na_rows_data <- function(n = 240, seed = 321) {
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z = rnorm(n), v = rexp(n), fe = sample(8, n, TRUE),
                  cl = sample(30, n, TRUE), w = runif(n, 0.5, 2))
  d$xe <- d$z + d$x / 2 + rnorm(n)
  d$y <- sin(d$x) + d$v / 2 + d$xe + d$fe / 5 + rnorm(n)
  d
}

# new rows beyond the fitted ones, where the knots and centres show
na_rows_new <- data.frame(x = seq(-3, 3, length.out = 9), z = 0.3, v = 1, fe = 2, xe = 0.1)

# The rows of `data` that `fit` used.
model_rows_of <- function(fit, data) data[fit$rows, , drop = FALSE]

test_that("the basis comes from every row of the data, whatever leaves rows out", {
  d <- na_rows_data()
  d$w[d$fe == 3][1:3] <- 0                 # zero weights stay in lm()'s model frame
  terms <- "splines::ns(x, 3) + scale(v) + poly(xe, 2)"
  # which rows each case leaves out, and the lm() call that leaves out the same
  cases <- list(
    list(label = "missing z", na = function(d) { d$z[1:20] <- NA; d },
         formula = "y ~ %s + z", cluster = NULL, weights = NULL, subset = NULL),
    list(label = "missing weights and zero weights",
         na = function(d) { d$w[21:30] <- NA; d },
         formula = "y ~ %s + z", cluster = NULL, weights = ~ w, subset = NULL),
    list(label = "missing cluster ids", na = function(d) { d$cl[31:45] <- NA; d },
         formula = "y ~ %s + z", cluster = ~ cl, weights = NULL,
         subset = function(d) !is.na(d$cl)),
    list(label = "missing fixed effects", na = function(d) { d$fe[46:60] <- NA; d },
         formula = "y ~ %s + z | fe", cluster = ~ cl, weights = ~ w, subset = NULL)
  )
  for (case in cases) {
    dd <- case$na(d)
    formula <- stats::as.formula(sprintf(case$formula, terms))
    fit <- fit_ols(formula, dd, cluster = case$cluster, weights = case$weights)
    lm_formula <- stats::as.formula(sub("| fe", "+ factor(fe)",
                                        sprintf(case$formula, terms), fixed = TRUE))
    keep <- if (is.null(case$subset)) rep(TRUE, nrow(dd)) else case$subset(dd)
    ref <- if (is.null(case$weights)) lm(lm_formula, dd, subset = keep)
           else lm(lm_formula, dd, weights = w, subset = keep)
    expect_lt(max(abs(coef(fit) - coef(ref)[names(coef(fit))])), 1e-9, label = case$label)
    expect_identical(nobs(fit), nobs(ref), label = case$label)
    # predictions on new rows use the fit's knots, centre and coefficients
    expect_lt(max(abs(predict(fit, na_rows_new) - predict(ref, na_rows_new))), 1e-9,
              label = case$label)
    # the rows left out change the basis: the fitted rows alone give another one
    alone <- lm(lm_formula, model_rows_of(fit, dd),
                weights = if (!is.null(case$weights)) w)
    expect_gt(max(abs(coef(alone)[names(coef(fit))] - coef(fit))), 1e-6, label = case$label)
  }
  skip_if_not_installed("fixest")
  dd <- cases[[4]]$na(d)
  formula <- stats::as.formula(sprintf("y ~ %s + z | fe", terms))
  fit <- fit_ols(formula, dd, cluster = ~ cl, weights = ~ w)
  fx <- fixest::feols(formula, dd, cluster = ~ cl, weights = ~ w, notes = FALSE)
  expect_lt(max(abs(coef(fit) - coef(fx)[names(coef(fit))])), 1e-9)
})

test_that("poly() of a variable with missing values takes the rows that have it", {
  d <- na_rows_data(seed = 322)
  d$x[5:8] <- NA
  d$z[9:20] <- NA
  # lm() refuses poly() of a variable with NA; the basis is that of the rows
  # where x is present (those where z is missing among them), as lm() gives
  # it once the rows without x are gone
  fit <- fit_ols(y ~ poly(x, 2) + z, d)
  ref <- lm(y ~ poly(x, 2) + z, d[!is.na(d$x), ])
  expect_lt(max(abs(coef(fit) - coef(ref))), 1e-10)
  expect_lt(max(abs(predict(fit, na_rows_new) - predict(ref, na_rows_new))), 1e-10)
  # ns() and scale() leave missing values out themselves: as lm()
  d$v[10:12] <- NA
  fit <- fit_ols(y ~ splines::ns(x, 3) + scale(v) + z, d)
  ref <- lm(y ~ splines::ns(x, 3) + scale(v) + z, d)
  expect_lt(max(abs(coef(fit) - coef(ref)[names(coef(fit))])), 1e-10)
  expect_lt(max(abs(predict(fit, na_rows_new) - predict(ref, na_rows_new))), 1e-10)
})

test_that("2SLS and the two-step fit take the basis from every row too", {
  d <- na_rows_data(seed = 323)
  d$z[1:25] <- NA
  d$fe[26:35] <- NA
  skip_if_not_installed("fixest")
  # fixest builds the exogenous and endogenous terms on all rows
  cases <- list(
    list(formula = y ~ splines::ns(x, 3) + scale(v) | fe | xe ~ z, has_fe = TRUE),
    list(formula = y ~ poly(v, 2) | scale(xe) ~ z, has_fe = FALSE))
  for (case in cases) {
    label <- deparse(case$formula)
    fit <- fit_2sls(case$formula, d, cluster = ~ cl)
    fx <- fixest::feols(case$formula, d, cluster = ~ cl, notes = FALSE)
    fx_coef <- coef(fx)
    names(fx_coef) <- sub("^fit_", "", names(fx_coef))
    expect_lt(max(abs(coef(fit) - fx_coef[names(coef(fit))])), 1e-9, label = label)
    expect_lt(max(abs(predict(fit, na_rows_new) - predict(fx, na_rows_new))), 1e-9,
              label = label)
  }
  # the two-step fit: the first stage as lm() fits it (the spline's knots
  # from every row, those without z among them), the generated regressor at
  # every row of the data, and the second stage as lm() fits it, scale(v)
  # from every row, those without a generated value among them
  first <- xe ~ splines::ns(x, 3) + z
  second <- y ~ gen + scale(v) + x
  fit <- fit_twostep(first, second, d, "gen")
  d2 <- d
  d2$gen <- predict(lm(first, d), d)
  ref <- lm(second, d2)
  expect_lt(max(abs(coef(fit) - coef(ref))), 1e-9)
  expect_lt(max(abs(coef(fit$first) - coef(lm(first, d))[names(coef(fit$first))])), 1e-9)
})
