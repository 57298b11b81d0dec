# fit_ols(), fit_2sls() and fit_twostep(): coefficients and covariances
# against lm + sandwich, a dense base-R 2SLS, fixest and the stacked
# two-step oracle; the methods of the fit objects; the usual mistakes.

test_that("fit_ols equals lm with sandwich::vcovCL, with and without absorbed fixed effects", {
  skip_if_not_installed("sandwich")
  d <- model_data(n = 300, seed = 111)
  d$x1[c(4, 9)] <- NA
  cases <- list(
    list(formula = y ~ x1 + x2 + fe, lm = y ~ x1 + x2 + fe, cluster = ~ firm, weights = NULL),
    list(formula = y ~ x1 + x2 | fe, lm = y ~ x1 + x2 + fe, cluster = ~ firm + year, weights = NULL),
    list(formula = y ~ x1 + x2 | fe, lm = y ~ x1 + x2 + fe, cluster = ~ firm, weights = ~ w),
    list(formula = y ~ x1 * x2 | fe, lm = y ~ x1 * x2 + fe, cluster = NULL, weights = NULL)
  )
  for (case in cases) {
    label <- deparse(case$formula)
    # sandwich's counting on the lm fit with dummies
    fit <- fit_ols(case$formula, d, cluster = case$cluster, weights = case$weights,
                   df_fe = "full", G_df = "conventional")
    ref <- if (is.null(case$weights)) lm(case$lm, d) else lm(case$lm, d, weights = w)
    keep <- names(coef(fit))
    expect_lt(max(abs(coef(fit) - coef(ref)[keep])), 1e-10, label = label)
    V_ref <- if (is.null(case$cluster)) sandwich::vcovCL(ref, type = "HC1")
             else sandwich::vcovCL(ref, cluster = case$cluster)
    expect_lt(rel_diff(vcov(fit), V_ref[keep, keep]), 1e-10, label = label)
    expect_equal(unname(fitted(fit)), unname(fitted(ref)), tolerance = 1e-10)
    expect_equal(unname(residuals(fit)), unname(residuals(ref)), tolerance = 1e-10)
    expect_identical(nobs(fit), 298L)
  }
})

test_that("fit_ols equals fixest's feols with matching small-sample settings", {
  skip_if_not_installed("fixest")
  d <- model_data(n = 300, seed = 112)
  d$firm <- factor(d$firm)
  fit <- fit_ols(y ~ x1 + x2 | fe + firm, d, cluster = ~ year, df_fe = "full")
  ref <- fixest::feols(y ~ x1 + x2 | fe + firm, d, cluster = ~ year, fixef.rm = "none",
                       ssc = fixest::ssc(K.fixef = "full"), nthreads = 1)
  expect_lt(max(abs(coef(fit) - coef(ref))), 1e-8)
  expect_lt(rel_diff(vcov(fit), unclass(vcov(ref))), 1e-8)
  # the fixest default leaves out the fixed effects nested in the clusters
  nested <- fit_ols(y ~ x1 + x2 | fe + firm, d, cluster = ~ firm, df_fe = "nonnested")
  ref_nested <- fixest::feols(y ~ x1 + x2 | fe + firm, d, cluster = ~ firm, fixef.rm = "none",
                              nthreads = 1)
  expect_lt(rel_diff(vcov(nested), unclass(vcov(ref_nested))), 1e-8)
  # predictions, fixed effects included
  expect_equal(predict(fit, d), unname(predict(ref, d)), tolerance = 1e-8)
})

test_that("fit_2sls equals a dense base-R 2SLS and fixest's IV estimator", {
  d <- iv_data()
  fit <- fit_2sls(y ~ w | x ~ z1 + z2, d, cluster = ~ cl)
  X <- cbind(1, d$w, d$x)
  Z <- cbind(1, d$w, d$z1, d$z2)
  Xhat <- Z %*% solve(crossprod(Z), crossprod(Z, X))
  bread <- solve(crossprod(Xhat))
  beta <- as.vector(bread %*% crossprod(Xhat, d$y))
  e <- as.vector(d$y - X %*% beta)
  scores <- rowsum(Xhat * e, d$cl)
  G <- nrow(scores)
  V <- G / (G - 1) * (nrow(X) - 1) / (nrow(X) - 3) * bread %*% crossprod(scores) %*% bread
  expect_identical(names(coef(fit)), c("(Intercept)", "w", "x"))
  expect_lt(max(abs(coef(fit) - beta)), 1e-10)
  expect_lt(rel_diff(unname(vcov(fit)), V), 1e-10)
  expect_equal(unname(residuals(fit)), e, tolerance = 1e-10)
  skip_if_not_installed("fixest")
  with_fe <- fit_2sls(y ~ w | firm | x ~ z1 + z2, d, cluster = ~ cl)
  ref <- fixest::feols(y ~ w | firm | x ~ z1 + z2, d, cluster = ~ cl, fixef.rm = "none",
                       ssc = fixest::ssc(K.fixef = "full"), nthreads = 1)
  ref_coef <- stats::setNames(coef(ref), sub("^fit_", "", names(coef(ref))))
  ref_V <- unclass(vcov(ref))
  dimnames(ref_V) <- list(names(ref_coef), names(ref_coef))
  expect_lt(max(abs(coef(with_fe) - ref_coef[names(coef(with_fe))])), 1e-8)
  expect_lt(rel_diff(vcov(with_fe), ref_V[names(coef(with_fe)), names(coef(with_fe))]), 1e-8)
})

test_that("fit_twostep equals the stacked oracle, same sample or a larger first stage", {
  set.seed(123)
  m <- 500
  big <- data.frame(id = seq_len(m), z1 = rnorm(m), z2 = rnorm(m), g = sample(25, m, replace = TRUE),
                    fe = factor(sample(4, m, replace = TRUE)))
  big$wv <- 1 + 2 * big$z1 - big$z2 + as.integer(big$fe) / 3 + rnorm(25)[big$g] + rnorm(m)
  small <- big[sort(sample(m, 320)), ]
  small$x <- rnorm(320)
  small$y <- 0.5 + small$x + 0.8 * small$wv + rnorm(25)[small$g] + rnorm(320)
  # both stages solved densely: the first on `first_data`, the second on `small`
  dense_twostep <- function(first_data) {
    Z1 <- Matrix::sparse.model.matrix(~ z1 + z2 + fe, first_data)
    Z2 <- Matrix::sparse.model.matrix(~ z1 + z2 + fe, small)
    gamma <- solve(crossprod(as.matrix(Z1)), crossprod(as.matrix(Z1), first_data$wv))
    X <- cbind(1, small$x, w_hat = as.vector(Z2 %*% gamma))
    beta <- solve(crossprod(X), crossprod(X, small$y))
    list(Z1 = Z1, Z2 = Z2, u = as.vector(first_data$wv - Z1 %*% gamma), X = X, beta = beta,
         e = as.vector(small$y - X %*% beta))
  }
  for (larger in c(FALSE, TRUE)) {
    first_data <- if (larger) big else small
    fit <- fit_twostep(wv ~ z1 + z2 + fe, y ~ x + w_hat, data = small, first_data = first_data,
                       generated = "w_hat", cluster = ~ g, type = "HC0", cadjust = FALSE)
    ref <- dense_twostep(first_data)
    X <- ref$X
    beta <- ref$beta
    e <- ref$e
    oracle <- stacked_block(X, e, small$g, ref$Z1, ref$u, first_data$g, ref$Z2, beta[3], 3)
    label <- if (larger) "larger first stage" else "same sample"
    expect_lt(max(abs(coef(fit) - beta)), 1e-10, label = label)
    expect_lt(rel_diff(unname(vcov(fit)), oracle), 1e-8, label = label)
    # the correction matters here, and the uncorrected covariance is OLS's
    expect_gt(rel_diff(vcov(fit), vcov(fit, corrected = FALSE)), 1e-3)
    expect_lt(rel_diff(vcov(fit, corrected = FALSE),
                          vcov_robust(X, e, cluster = small$g, type = "HC0", cadjust = FALSE)),
              1e-10)
  }
  # without clusters on one sample, every row is its own cluster in both stages
  rowwise <- fit_twostep(wv ~ z1 + z2 + fe, y ~ x + w_hat, data = small, generated = "w_hat",
                         type = "HC0", cadjust = FALSE)
  ref <- dense_twostep(small)
  ids <- seq_len(nrow(small))
  expect_lt(rel_diff(unname(vcov(rowwise)), stacked_block(ref$X, ref$e, ids, ref$Z1, ref$u, ids,
                                                             ref$Z2, ref$beta[3], 3)), 1e-8)
  expect_error(fit_twostep(wv ~ z1 + z2 + fe, y ~ x + w_hat, data = small, first_data = big,
                           generated = "w_hat"),
               "the two stages use different data")
  # linked by a key, the larger first stage gives the same answer
  by_key <- fit_twostep(wv ~ z1 + z2 + fe, y ~ x + w_hat, data = small[c("id", "x", "y", "g")],
                        first_data = big, key = "id", generated = "w_hat", cluster = ~ g,
                        type = "HC0", cadjust = FALSE)
  expect_equal(vcov(by_key), vcov(fit), tolerance = 1e-12)
})

test_that("the design of a fit has lm's columns, plain variables or not", {
  d <- model_data(n = 120, seed = 5)
  d$n_int <- sample(10L, nrow(d), replace = TRUE)
  d$flag <- d$x2 == 1
  cases <- list(
    list(y ~ x1 + n_int, y ~ x1 + n_int),                     # plain, one integer column
    list(y ~ 0 + n_int + x1, y ~ 0 + n_int + x1),
    list(y ~ x1 + log(n_int) + flag, y ~ x1 + log(n_int) + flag),
    list(y ~ x1 + x1:n_int, y ~ x1 + x1:n_int),
    list(y ~ n_int + x1 | fe, y ~ 0 + n_int + x1 + fe)        # fixed effects absorb the intercept
  )
  for (case in cases) {
    fit <- fit_ols(case[[1]], d)
    ref <- lm(case[[2]], d)
    X <- as.matrix(model.matrix(fit))
    label <- deparse(case[[1]])
    expect_identical(colnames(X), names(coef(fit)), label = label)
    expect_equal(unname(X), unname(model.matrix(ref)[, colnames(X), drop = FALSE]),
                 label = label)
    expect_lt(max(abs(coef(fit) - coef(ref)[names(coef(fit))])), 1e-10, label = label)
  }
})

test_that("the methods of a fit object", {
  d <- model_data(n = 300, seed = 113)
  fit <- fit_ols(y ~ x1 + x2 | fe, d, cluster = ~ firm)
  s <- summary(fit)
  expect_identical(s$df, 19)                       # 20 clusters - 1
  printed <- capture.output(print(fit))
  expect_true(any(grepl("clustered by firm (20 clusters)", printed, fixed = TRUE)))
  expect_true(any(grepl("t tests with 19 degrees of freedom (clusters - 1)", printed, fixed = TRUE)))
  expect_true(any(grepl("Fixed effects (absorbed): fe (8)", printed, fixed = TRUE)))
  se <- sqrt(diag(vcov(fit)))
  expect_equal(unname(s$coefficients[, "Pr(>|t|)"]),
               unname(2 * pt(abs(coef(fit) / se), 19, lower.tail = FALSE)))
  expect_equal(unname(confint(fit)[, 1]), unname(coef(fit) - qt(0.975, 19) * se))
  # vcov without refitting, for other clusters and types
  X <- Matrix::sparse.model.matrix(~ 0 + x1 + x2, d)
  expect_equal(vcov(fit, cluster = ~ year, type = "HC0"),
               vcov_robust(X, residuals(fit), cluster = d$year, fe = d["fe"], type = "HC0"),
               tolerance = 1e-12)
  expect_identical(vcov(fit), fit$vcov)
  expect_s4_class(model.matrix(fit), "sparseMatrix")
  new <- d[1:5, ]
  expect_equal(predict(fit, new), fitted(fit)[1:5], tolerance = 1e-12)
  new$fe <- factor("99")
  expect_error(predict(fit, new), "level \"99\" of the fixed effect \"fe\" does not occur",
               fixed = TRUE)
  skip_if_not_installed("generics")
  tidied <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(names(tidied), c("term", "estimate", "std.error", "statistic", "p.value",
                                    "conf.low", "conf.high"))
  expect_equal(tidied$std.error, unname(se))
  glanced <- generics::glance(fit)
  expect_identical(glanced$nobs, 300L)
  expect_identical(glanced$nclusters, 20)
})

test_that("the usual mistakes get clear errors", {
  d <- iv_data(n = 120, seed = 124)
  d$zc <- 2 * d$z1
  d$x4 <- rnorm(nrow(d))
  outside <- rnorm(nrow(d))
  cases <- list(
    list(quote(fit_2sls(y ~ w | x ~ 1, d)), "the instruments do not identify the model: 1 endogenous regressor(s) but 0"),
    # zc is dropped as collinear with z1, which leaves one instrument for two
    list(quote(fit_2sls(y ~ w | x + x4 ~ z1 + zc, d)),
         "the instruments do not identify the model: 4 regressor(s) but 3 instrument(s)"),
    list(quote(fit_2sls(y ~ w + x, d)), "'formula' must name the endogenous regressors and the instruments"),
    list(quote(fit_ols(y ~ w | x ~ z1, d)), "instruments belong to fit_2sls()"),
    list(quote(fit_ols(y ~ nope, d)), "variable \"nope\" is not in 'data'"),
    # a vector outside the data would not follow the rows the fit uses
    list(quote(fit_ols(y ~ w + outside, d)), "variable \"outside\" is not in 'data'"),
    list(quote(fit_ols(y ~ w, d, cluster = ~ nope)), "variable \"nope\" is not in 'data'"),
    list(quote(fit_ols(~ w, d)), "'formula' must be a two-sided formula"),
    list(quote(fit_twostep(x ~ z1, y ~ w + x_hat, d, generated = "other")),
         "'generated': \"other\" does not occur in the second-stage formula"),
    list(quote(fit_twostep(x ~ z1, y ~ w + log(x_hat + 10), d, generated = "x_hat")),
         "must enter the second stage as a column of its own"),
    list(quote(fit_twostep(x ~ z1 | firm, y ~ w + x_hat, d[d$firm != "3", ], first_data = d[d$firm != "2", ],
                           generated = "x_hat", cluster = ~ cl)),
         "level \"2\" of the fixed effect \"firm\" is in the second stage's data but not in the first stage's"),
    list(quote(fit_twostep(x ~ z1 + firm, y ~ w + x_hat, d[d$firm != "3", ], first_data = d[d$firm != "2", ],
                           generated = "x_hat", cluster = ~ cl)),
         "the new data do not fit the design: factor firm has new levels 2")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   label = deparse(case[[1]])[1])
})

test_that("rows with missing values are dropped and counted, missing cluster ids too", {
  d <- model_data(n = 100, seed = 114)
  d$x1[c(2, 3)] <- NA
  d$w[9] <- NA
  fit <- fit_ols(y ~ x1 + x2, d, cluster = ~ firm, weights = ~ w)
  expect_identical(nobs(fit), 97L)
  expect_true(any(grepl("97 (3 deleted for missing values)", capture.output(print(fit)),
                        fixed = TRUE)))
  expect_equal(coef(fit), coef(lm(y ~ x1 + x2, d[-c(2, 3, 9), ], weights = w)),
               tolerance = 1e-12)
  # a row without a cluster id is dropped and counted, as fixest does
  d$firm[7] <- NA
  fit <- fit_ols(y ~ x1 + x2, d, cluster = ~ firm)
  expect_identical(nobs(fit), 97L)
  expect_true(any(grepl("97 (3 deleted for missing values)", capture.output(print(fit)),
                        fixed = TRUE)))
  expect_equal(vcov(fit), vcov(fit_ols(y ~ x1 + x2, d[-c(2, 3, 7), ], cluster = ~ firm)),
               tolerance = 1e-12)
  # but vcov() of a fit cannot drop rows the fit used
  fit <- fit_ols(y ~ x1 + x2, d[-7, ], cluster = ~ firm)
  expect_error(vcov(fit, cluster = ~ year + firm2),
               "'cluster': variable \"firm2\" is not in 'data'", fixed = TRUE)
})
