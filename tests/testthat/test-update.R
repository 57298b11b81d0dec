# update() of a fit edits the formula part by part, as fixest's update()
# does, and replaces other arguments; the result equals the fit of the
# edited call.

expect_same_fit <- function(got, ref, label) {
  expect_identical(class(got), class(ref), label = label)
  expect_identical(deparse1(got$formula), deparse1(ref$formula), label = label)
  expect_identical(names(coef(got)), names(coef(ref)), label = label)
  expect_equal(coef(got), coef(ref), tolerance = 1e-12, label = label)
  expect_equal(vcov(got), vcov(ref), tolerance = 1e-12, label = label)
  expect_identical(got$fe_sizes, ref$fe_sizes, label = label)
  expect_identical(deparse(got$cluster), deparse(ref$cluster), label = label)
  expect_identical(got$options, ref$options, label = label)
}

test_that("update() edits the regressors, the fixed effects and the response", {
  d <- model_data(n = 240, seed = 7)
  d$x3 <- rnorm(nrow(d))
  fit <- fit_ols(y ~ x1 + x2 | fe, d, cluster = ~ firm, type = "HC2")
  refit <- function(f) fit_ols(f, d, cluster = ~ firm, type = "HC2")
  cases <- list(
    list(. ~ . + x3, y ~ x1 + x2 + x3 | fe),
    list(. ~ . - x2, y ~ x1 | fe),
    list(. ~ . + x1:x3, y ~ x1 + x2 + x1:x3 | fe),
    list(. ~ . + factor(year), y ~ x1 + x2 + factor(year) | fe),
    list(~ . + x3, y ~ x1 + x2 + x3 | fe),                 # the response kept
    list(log(. + 10) ~ ., log(y + 10) ~ x1 + x2 | fe),
    list(. ~ . | . + year, y ~ x1 + x2 | fe + year),
    list(. ~ . | year, y ~ x1 + x2 | year),
    list(. ~ . | fe^year, y ~ x1 + x2 | fe^year),
    list(. ~ . + x3 | . - fe + year, y ~ x1 + x2 + x3 | year),
    list(. ~ . | 0, y ~ x1 + x2),
    # a regressor that the fixed effects absorb: NA, as in the refit
    list(. ~ . + as.numeric(fe), y ~ x1 + x2 + as.numeric(fe) | fe))
  for (case in cases) {
    label <- deparse1(case[[1]])
    got <- update(fit, case[[1]])
    expect_same_fit(got, refit(case[[2]]), label)
    expect_identical(deparse1(got$call$formula), deparse1(case[[2]]), label = label)
  }
  # without fixed effects, '.' in the fixed-effect part stands for none
  plain <- fit_ols(y ~ x1, d)
  expect_same_fit(update(plain, . ~ . | . + fe), fit_ols(y ~ x1 | fe, d), "plain + fe")
  # a '.' of the fit's formula (the other columns) stays one
  small <- d[c("y", "x1", "x2", "fe")]
  dot <- fit_ols(y ~ . | fe, small)
  expect_same_fit(update(dot, . ~ . - x2), fit_ols(y ~ . - x2 | fe, small), "y ~ . | fe")
})

test_that("update() of a 2SLS fit edits the instruments and can drop or add them", {
  d <- iv_data(n = 300, seed = 17)
  d$z3 <- d$z1 + rnorm(nrow(d))
  d$w2 <- rnorm(nrow(d))
  iv <- fit_2sls(y ~ w | firm | x ~ z1, d, cluster = ~ cl)
  cases <- list(
    list(. ~ . + w2, quote(fit_2sls(y ~ w + w2 | firm | x ~ z1, d, cluster = ~ cl))),
    list(. ~ . | . | . ~ . + z2, quote(fit_2sls(y ~ w | firm | x ~ z1 + z2, d, cluster = ~ cl))),
    list(. ~ . | . | . ~ z2 + z3, quote(fit_2sls(y ~ w | firm | x ~ z2 + z3, d, cluster = ~ cl))),
    list(. ~ . | 0, quote(fit_2sls(y ~ w | x ~ z1, d, cluster = ~ cl))),
    list(. ~ . | . + cl, quote(fit_2sls(y ~ w | firm + cl | x ~ z1, d, cluster = ~ cl))),
    # the instrumenting dropped: least squares on the same regressors
    list(. ~ . + x | 0 ~ 0, quote(fit_ols(y ~ w + x | firm, d, cluster = ~ cl))))
  for (case in cases) {
    label <- deparse1(case[[1]])
    got <- update(iv, case[[1]])
    expect_same_fit(got, eval(case[[2]]), label)
    expect_identical(got$call[[1]], case[[2]][[1]], label = label)
  }
  # a 2SLS fit without fixed effects: its instruments come second
  plain <- fit_2sls(y ~ w | x ~ z1, d)
  expect_same_fit(update(plain, . ~ . | . ~ . + z2), fit_2sls(y ~ w | x ~ z1 + z2, d),
                  "plain iv + z2")
  # least squares instrumented: a 2SLS fit
  ols <- fit_ols(y ~ w + x | firm, d, cluster = ~ cl)
  expect_same_fit(update(ols, . ~ . - x | . | x ~ z1 + z2),
                  fit_2sls(y ~ w | firm | x ~ z1 + z2, d, cluster = ~ cl), "ols to 2sls")
})

test_that("update() replaces the other arguments as a refit takes them", {
  d <- model_data(n = 240, seed = 8)
  w <- d$w
  fit <- fit_ols(y ~ x1 + x2 | fe, d, cluster = ~ firm, weights = w, df_fe = "none")
  cases <- list(
    list(quote(update(fit, cluster = ~ year)),
         quote(fit_ols(y ~ x1 + x2 | fe, d, cluster = ~ year, weights = w, df_fe = "none"))),
    list(quote(update(fit, cluster = NULL)),
         quote(fit_ols(y ~ x1 + x2 | fe, d, weights = w, df_fe = "none"))),
    list(quote(update(fit, type = "HC3", cadjust = FALSE)),
         quote(fit_ols(y ~ x1 + x2 | fe, d, cluster = ~ firm, weights = w, df_fe = "none",
                       type = "HC3", cadjust = FALSE))),
    list(quote(update(fit, weights = NULL, df_fe = "full")),
         quote(fit_ols(y ~ x1 + x2 | fe, d, cluster = ~ firm, df_fe = "full"))),
    list(quote(update(fit, . ~ . - x2, data = d[1:150, ], weights = ~ w)),
         quote(fit_ols(y ~ x1 | fe, d[1:150, ], cluster = ~ firm, weights = ~ w, df_fe = "none"))))
  for (case in cases) {
    got <- eval(case[[1]])
    label <- deparse1(case[[1]])
    expect_same_fit(got, eval(case[[2]]), label)
    expect_equal(got$weights, eval(case[[2]])$weights, label = label)
  }
  # the call says what was refitted
  got <- update(fit, . ~ . - x2, cluster = ~ year)
  expect_identical(deparse1(got$call),
                   deparse1(quote(fit_ols(formula = y ~ x1 | fe, data = d, weights = w,
                                          cluster = ~year, df_fe = "none"))))
  expect_null(update(fit, cluster = NULL)$call$cluster)
})

test_that("update() refuses what it cannot do, naming it", {
  d <- model_data(n = 200, seed = 9)
  fit <- fit_ols(y ~ x1 + x2 | fe, d)
  s <- twostep_samples(200, 150, 10, seed = 3)$second
  tw <- fit_twostep(wv ~ z1 + z2 | r, y ~ x + gen, s, "gen")
  cases <- list(
    list(quote(update(fit, clsuter = ~ firm)), "update(): 'clsuter' is not an argument of fit_ols()"),
    list(quote(update(fit, . ~ ., ~ firm)), "update(): give the arguments to replace by name"),
    list(quote(update(fit, "y ~ x1")), "'formula.' must be a formula"),
    list(quote(update(fit, . ~ . | . ~ z)), "a least-squares fit has none"),
    list(quote(update(fit, . ~ . | a | b | c)), "'formula.' has too many parts separated by '|'"),
    list(quote(update(fit, . ~ . | . - fe)), "the fixed-effect part names no fixed effect; use . ~ . | 0"),
    list(quote(update(fit, type = "HC2", . ~ . | . | x1 ~ x2)), "type = \"HC2\" needs the leverages of a least-squares design"),
    list(quote(update(tw, . ~ . + x)), "a two-step fit has two formulas: call fit_twostep()"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse1(case[[1]]))
  # the fit's weights as the call gave them must still be found
  make <- function() {
    ww <- d$w
    fit_ols(y ~ x1 | fe, d, weights = ww)
  }
  expect_error(update(make(), . ~ . + x2), "update(): the fit's argument 'weights' (ww) cannot be evaluated here",
               fixed = TRUE)
})
