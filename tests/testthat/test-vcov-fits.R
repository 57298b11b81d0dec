# vcov_robust() on fitted lm and glm models against sandwich::vcovCL() and
# sandwich::vcovHC(), over the cluster forms, HC0 to HC3, cadjust and multi0.

test_that("the fit methods equal sandwich over models, clusters, types and options", {
  skip_if_not_installed("sandwich")
  d <- model_data()
  # the glm fits converge tightly, so that the least-squares fit on their
  # square-root weighted rows reproduces their working residuals
  tight <- glm.control(epsilon = 1e-14, maxit = 50)
  fits <- list(
    lm = lm(y ~ x1 + x2 + fe, d),
    weighted_lm = lm(y ~ x1 + x2 + fe, d, weights = w),
    logit = glm(yb ~ x1 + x2 + fe, binomial, d, control = tight),
    poisson = glm(yc ~ x1 + x2 + fe, poisson, d, control = tight)
  )
  clusters <- list(none = NULL, one_way = ~ firm, two_way_formula = ~ firm + year,
                   two_way_frame = d[c("firm", "year")])
  # clustered HC2 and HC3 of a fit with (working) weights are those of its
  # square-root weighted model, not sandwich's form (see test-hc-leverage.R):
  # sandwich on that model, unweighted, is the reference for them
  cluster_data <- lapply(clusters, function(cl)
    if (inherits(cl, "formula")) d[all.vars(cl)] else cl)
  grid <- expand.grid(model = names(fits), cluster = names(clusters),
                      type = c("HC0", "HC1", "HC2", "HC3"), cadjust = c(TRUE, FALSE),
                      multi0 = c(FALSE, TRUE), stringsAsFactors = FALSE)
  # multi0 only changes multiway clustering; one-way it drops the adjustment
  grid <- grid[!(grid$cluster == "none" & grid$multi0), ]
  for (r in seq_len(nrow(grid))) {
    g <- grid[r, ]
    fit <- fits[[g$model]]
    cl <- clusters[[g$cluster]]
    # sandwich gives the same matrix when it is not positive semi-definite
    got <- quiet_psd(vcov_robust(fit, cluster = cl, type = g$type, cadjust = g$cadjust,
                                 multi0 = g$multi0))
    ref <- if (is.null(cl)) sandwich::vcovCL(fit, type = g$type, cadjust = g$cadjust)
           else if (g$model != "lm" && g$type %in% c("HC2", "HC3"))
             sandwich::vcovCL(sqrt_weighted_lm(fit), cluster = cluster_data[[g$cluster]],
                              type = g$type, cadjust = g$cadjust, multi0 = g$multi0)
           else sandwich::vcovCL(fit, cluster = cl, type = g$type, cadjust = g$cadjust,
                                 multi0 = g$multi0)
    expect_lt(rel_diff(got, unname(ref)), 1e-10, label = paste(g, collapse = "/"))
    expect_identical(dimnames(got), dimnames(vcov(fit)), label = paste(g, collapse = "/"))
  }
  # without clusters, HC0-HC3 are sandwich::vcovHC's; vcovHC's HC0 has no
  # n/(n - 1), which vcovCL's cadjust adds
  for (type in c("HC0", "HC1", "HC2", "HC3"))
    expect_lt(rel_diff(vcov_robust(fits$lm, type = type, cadjust = type != "HC0"),
                          sandwich::vcovHC(fits$lm, type = type)), 1e-10, label = type)
})

test_that("each method has its own default type, and fix clips negative eigenvalues", {
  skip_if_not_installed("sandwich")
  d <- model_data(seed = 62)
  fit <- lm(y ~ x1 + x2 + fe, d)
  logit <- glm(yb ~ x1 + x2 + fe, binomial, d)
  expect_identical(vcov_robust(fit, cluster = ~ firm),
                   vcov_robust(fit, cluster = ~ firm, type = "HC1"))
  expect_identical(vcov_robust(logit, cluster = ~ firm),
                   vcov_robust(logit, cluster = ~ firm, type = "HC0"))
  expect_lt(rel_diff(vcov_robust(logit, cluster = ~ firm),
                        sandwich::vcovCL(logit, cluster = ~ firm)), 1e-10)
  # two-way clustering can lose positive semi-definiteness; fix = TRUE
  # repairs it as sandwich does
  expect_warning(V <- vcov_robust(fit, cluster = ~ firm + year, multi0 = FALSE),
                 "not positive semi-definite.*use fix = TRUE")
  fixed <- vcov_robust(fit, cluster = ~ firm + year, fix = TRUE)
  expect_lt(rel_diff(fixed, sandwich::vcovCL(fit, cluster = ~ firm + year, fix = TRUE)),
            1e-10)
  expect_lt(min(eigen(V, symmetric = TRUE)$values), 0)      # this fixture needs the fix
  expect_gte(min(eigen(fixed, symmetric = TRUE)$values), -1e-12 * max(abs(fixed)))
})

test_that("the matrix form with weights is the weighted lm fit", {
  skip_if_not_installed("sandwich")
  d <- model_data(seed = 63)
  fit <- lm(y ~ x1 + x2 + fe, d, weights = w)
  X <- Matrix::sparse.model.matrix(~ x1 + x2 + fe, d)
  for (type in c("HC0", "HC1", "HC2", "HC3")) {
    got <- vcov_robust(X, residuals(fit), cluster = d$firm, weights = d$w, type = type)
    expect_lt(rel_diff(got, vcov_robust(fit, cluster = ~ firm, type = type)), 1e-12,
              label = type)
    # HC2 and HC3 are those of the square-root weighted model (sandwich
    # adjusts the weighted residuals otherwise, test-hc-leverage.R)
    ref <- if (type %in% c("HC2", "HC3"))
      sandwich::vcovCL(sqrt_weighted_lm(fit), cluster = d$firm, type = type)
    else sandwich::vcovCL(fit, cluster = ~ firm, type = type)
    expect_lt(rel_diff(got, unname(ref)), 1e-10, label = type)
  }
  # a formula cluster is looked up in `data`
  expect_identical(quiet_psd(vcov_robust(X, residuals(fit), cluster = ~ firm + year,
                                         data = d, weights = d$w)),
                   quiet_psd(vcov_robust(X, residuals(fit), cluster = d[c("firm", "year")],
                                         weights = d$w)))
  expect_error(vcov_robust(X, residuals(fit), cluster = ~ firm),
               "'cluster' is a formula, so 'data' must hold its variables", fixed = TRUE)
  expect_error(vcov_robust(X, residuals(fit), cluster = y ~ firm, data = d),
               "'cluster' must be a one-sided formula", fixed = TRUE)
})

test_that("rows dropped for missing values are matched as sandwich matches them", {
  skip_if_not_installed("sandwich")
  d <- model_data(seed = 64)
  d$x1[c(3, 50, 77)] <- NA
  fit <- lm(y ~ x1 + x2 + fe, d)
  ref <- sandwich::vcovCL(fit, cluster = ~ firm)
  expect_lt(rel_diff(vcov_robust(fit, cluster = ~ firm), ref), 1e-10)
  # a vector for every row of the data is matched to the rows the fit kept
  expect_lt(rel_diff(vcov_robust(fit, cluster = d$firm), ref), 1e-10)
  expect_error(vcov_robust(fit, cluster = d$firm[-1]),
               "'cluster' has 239 entries but the fit has 237 rows", fixed = TRUE)
})

test_that("aliased coefficients are left out as sandwich leaves them out", {
  skip_if_not_installed("sandwich")
  d <- model_data(seed = 65)
  d$x3 <- 2 * d$x1
  fit <- lm(y ~ x1 + x3 + x2 + fe, d)
  got <- vcov_robust(fit, cluster = ~ firm)
  expect_false("x3" %in% rownames(got))
  expect_lt(rel_diff(got, sandwich::vcovCL(fit, cluster = ~ firm)), 1e-10)
})

test_that("the result plugs into lmtest::coeftest", {
  skip_if_not_installed("lmtest")
  d <- model_data(seed = 66)
  fit <- lm(y ~ x1 + x2 + fe, d)
  V <- vcov_robust(fit, cluster = ~ firm)
  ct <- lmtest::coeftest(fit, vcov. = V, df = 19)
  expect_equal(unname(ct[, "Std. Error"]), unname(sqrt(diag(V))), tolerance = 1e-14)
  expect_equal(unname(ct[, "Pr(>|t|)"]),
               unname(2 * pt(abs(coef(fit) / sqrt(diag(V))), 19, lower.tail = FALSE)),
               tolerance = 1e-12)
})
