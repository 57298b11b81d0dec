# Regressors that the fixed effects or the other regressors absorb: a fit
# leaves them out with an NA coefficient, as lm() does for aliased ones,
# and says so; the covariance functions, which estimate nothing, refuse
# them and name the column.

test_that("an absorbed or collinear regressor gets an NA coefficient and the rest equals lm", {
  skip_if_not_installed("sandwich")
  d <- absorbed_data()
  d$za_scaled <- 1e9 * d$za                    # the test is scale invariant
  cases <- list(
    list(f = y ~ x + za | a, ref = y ~ x + a, na = "za", cl = ~ cl),
    list(f = y ~ x + za_scaled | a + firm, ref = y ~ x + a + firm, na = "za_scaled", cl = ~ firm),
    list(f = y ~ x + post | firm, ref = y ~ x + firm, na = "post", cl = NULL),
    list(f = y ~ x + x2 + big | firm, ref = y ~ x + big + firm, na = "x2", cl = ~ cl),
    list(f = y ~ x + x2, ref = y ~ x, na = "x2", cl = ~ cl),
    list(f = y ~ x + za | a, ref = y ~ x + a, na = "za", cl = ~ cl, w = TRUE)
  )
  for (case in cases) {
    label <- deparse(case$f)
    weighted <- isTRUE(case$w)
    # sandwich's counting on the lm fit with dummies
    fit <- fit_ols(case$f, d, cluster = case$cl, weights = if (weighted) ~ w,
                   df_fe = "full", G_df = "conventional")
    ref <- if (weighted) lm(case$ref, d, weights = w) else lm(case$ref, d)
    est <- names(coef(fit))[!is.na(coef(fit))]
    expect_identical(names(coef(fit))[is.na(coef(fit))], case$na, label = label)
    expect_identical(fit$collinear, case$na, label = label)
    expect_lt(max(abs(coef(fit)[est] - coef(ref)[est])), 1e-8, label = label)
    V_ref <- if (is.null(case$cl)) sandwich::vcovHC(ref, type = "HC1")
             else sandwich::vcovCL(ref, cluster = case$cl)
    V <- vcov(fit)
    expect_identical(dimnames(V), list(names(coef(fit)), names(coef(fit))), label = label)
    expect_true(all(is.na(V[case$na, ])) && all(is.na(V[, case$na])), label = label)
    expect_lt(rel_diff(V[est, est], V_ref[est, est]), 1e-8, label = label)
    expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-8, label = label)
    # predictions on new rows leave the absorbed column out, as predict.lm() does
    expect_equal(predict(fit, d[1:7, ]), unname(predict(ref, d[1:7, ])), tolerance = 1e-8,
                 label = label)
    # the print and the summary name it; the rest of the table is as usual
    out <- capture.output(print(fit))
    expect_true(any(grepl(paste0("Not estimated (absorbed by the fixed effects or the ",
                                 "regressors before): ", case$na), out, fixed = TRUE)),
                label = label)
    tab <- summary(fit)$coefficients
    expect_true(all(is.na(tab[case$na, ])), label = label)
    expect_equal(unname(tab[est, "Std. Error"]), unname(sqrt(diag(V_ref))[est]), tolerance = 1e-8,
                 label = label)
  }
})

test_that("2SLS leaves out absorbed regressors and redundant instruments", {
  d <- absorbed_data(seed = 172)
  dense_2sls <- function(X, Z, y) {
    Xhat <- Z %*% solve(crossprod(Z), crossprod(Z, X))
    solve(crossprod(Xhat), crossprod(Xhat, y))
  }
  dummies <- model.matrix(~ 0 + firm, d)
  cases <- list(
    # an exogenous regressor absorbed by the fixed effects
    list(f = y ~ x + post | firm | xe ~ z1 + z2, na = "post",
         X = cbind(x = d$x, xe = d$xe, dummies), Z = cbind(d$x, d$z1, d$z2, dummies)),
    # a collinear endogenous regressor, and a redundant instrument
    list(f = y ~ x | xe + x3 ~ z1 + z2, na = "x3",
         X = cbind(1, x = d$x, xe = d$xe), Z = cbind(1, d$x, d$z1, d$z2)),
    list(f = y ~ x | xe ~ z1 + zc + z2, na = character(0),
         X = cbind(1, x = d$x, xe = d$xe), Z = cbind(1, d$x, d$z1, d$z2))
  )
  for (case in cases) {
    label <- deparse(case$f)
    fit <- fit_2sls(case$f, d, cluster = ~ cl)
    expect_identical(names(coef(fit))[is.na(coef(fit))], case$na, label = label)
    b <- dense_2sls(case$X, case$Z, d$y)
    expect_lt(max(abs(coef(fit)[c("x", "xe")] - b[c("x", "xe"), 1])), 1e-8, label = label)
  }
})

test_that("the covariance functions name a column that the fixed effects absorb", {
  d <- absorbed_data(seed = 173)
  e <- rnorm(nrow(d))
  X <- cbind(x = d$x, za = d$za)
  Z <- cbind(x = d$x, za = d$za, z1 = d$z1)
  cases <- list(
    list(quote(vcov_robust(X, e, fe = d["a"])), "the column of X \"za\" is absorbed"),
    list(quote(vcov_robust(X, e, fe = d[c("firm", "a")], cluster = d$cl)),
         "the column of X \"za\" is absorbed"),
    # a chosen column absorbed by the nuisance columns of X
    list(quote(vcov_robust(cbind(X, Matrix::sparse.model.matrix(~ 0 + a, d)), e,
                           parm = c("x", "za"))), "the column of X \"za\" is absorbed"),
    list(quote(vcov_2sls(X, Z, e, fe = d["a"])), "the regressor \"za\" is absorbed"),
    list(quote(vcov_robust(cbind(x = d$x, nothing = 0), e, fe = d["a"])),
         "the column of X \"nothing\" is empty")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
})
