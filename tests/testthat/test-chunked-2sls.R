# fit_2sls_chunked(): 2SLS from summed cross-products and summed cluster
# scores, equal to fit_2sls() on all rows at once.

test_that("chunked 2SLS equals the in-memory fit to 1e-10", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- iv_chunk_data()
  cases <- list(
    list(formula = y ~ x1 | xe ~ z1 + z2, cluster = NULL, weights = NULL, type = "HC1"),
    list(formula = y ~ x1 + region | xe ~ z1, cluster = ~ firm, weights = NULL, type = "HC0"),
    list(formula = y ~ x1 | fe | xe ~ z1 + z2, cluster = ~ firm, weights = ~ w, type = "HC1"),
    list(formula = y ~ x1 | fe + year | xe ~ z1 + z2, cluster = ~ firm + year, weights = NULL,
         type = "HC1"),
    list(formula = y ~ 1 | fe | xe ~ z1, cluster = ~ firm, weights = NULL, type = "HC1"))
  for (case in cases) {
    what <- paste(deparse(case$formula), deparse(case$cluster), deparse(case$weights))
    got <- fit_2sls_chunked(case$formula, f$chunks, cluster = case$cluster,
                            weights = case$weights, type = case$type)
    ref <- fit_2sls(case$formula, f$whole, cluster = case$cluster, weights = case$weights,
                    type = case$type)
    expect_identical(names(coef(got)), names(coef(ref)), label = what)
    expect_lt(max(abs(coef(got) - coef(ref))), 1e-10, label = what)
    expect_lt(rel_diff(vcov(got), vcov(ref)), 1e-10, label = what)
    expect_identical(nobs(got), nobs(ref), label = what)
    expect_identical(summary(got)$G, summary(ref)$G, label = what)
    new <- f$whole[1:20, ]
    expect_lt(max(abs(predict(got, new) - predict(ref, new)), na.rm = TRUE), 1e-9, label = what)
  }
  # multi0 and two-way clustering on the same fit
  got <- fit_2sls_chunked(y ~ x1 | fe | xe ~ z1, f$chunks, cluster = ~ firm + year,
                          multi0 = TRUE)
  ref <- fit_2sls(y ~ x1 | fe | xe ~ z1, f$whole, cluster = ~ firm + year, multi0 = TRUE)
  expect_lt(rel_diff(vcov(got), vcov(ref)), 1e-10)
  out <- capture.output(print(got))
  expect_match(out[1], "Two-stage least squares from data in chunks", fixed = TRUE)
})

test_that("chunked 2SLS refuses what it cannot fit, with a clear error", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old))
  f <- iv_chunk_data(n = 600)
  cases <- list(
    list(quote(fit_2sls_chunked(y ~ x1 | xe ~ z1, f$chunks, cluster = ~ firm, type = "HC2")),
         "type = \"HC2\" needs each cluster's rows together; chunked fits offer \"HC0\" and \"HC1\""),
    list(quote(fit_2sls_chunked(y ~ x1 + xe, f$chunks)),
         "'formula' must name the endogenous regressors and the instruments"),
    list(quote(fit_2sls_chunked(y ~ x1 | xe ~ offset(z1) + z2, f$chunks)),
         "offset() belongs to the exogenous part"),
    list(quote(fit_2sls_chunked(y ~ x1 | xe + z2 ~ z1, f$chunks)),
         "the instruments do not identify the model: 2 endogenous regressor(s) but 1 excluded instrument(s)"),
    # the fixed effects absorb the only instrument: left out, as fit_2sls()
    # leaves it out, which leaves the model unidentified, as there
    list(quote(fit_2sls_chunked(y ~ x1 | fe | xe ~ I(fe * 2), f$chunks)),
         paste("the instruments do not identify the model: 2 regressor(s) but 1 instrument(s)",
               "that the fixed effects and the other instruments do not absorb")))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   label = deparse(case[[1]]))
})
