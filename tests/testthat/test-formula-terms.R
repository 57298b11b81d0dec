# The terms of the fits' formulas as lm() reads them: data-dependent terms
# (scale(), poly(), splines) in the design and in predict(), matrix-valued
# terms and their column names, offset(), '.', and the sparse designs that
# vcov_robust() rebuilds from an lm or glm fit. Oracles: lm/glm with
# predict.lm, sandwich::vcovCL, fixest::feols and dense base-R algebra.

test_that("fit_ols predicts from data-dependent terms as lm does", {
  s <- train_new()
  cases <- list(
    list(fit = y ~ scale(x1), lm = y ~ scale(x1)),
    list(fit = y ~ poly(x1, 2) + x2, lm = y ~ poly(x1, 2) + x2),
    list(fit = y ~ splines::ns(x1, 3), lm = y ~ splines::ns(x1, 3)),
    list(fit = y ~ fe + splines::bs(x1, df = 4), lm = y ~ fe + splines::bs(x1, df = 4)),
    list(fit = y ~ fe * poly(x1, 2), lm = y ~ fe * poly(x1, 2)),
    list(fit = y ~ scale(x1) + poly(x2 + x1, 2) | fe, lm = y ~ scale(x1) + poly(x2 + x1, 2) + fe)
  )
  for (case in cases) {
    label <- deparse(case$fit)
    fit <- fit_ols(case$fit, s$train)
    ref <- lm(case$lm, s$train)
    keep <- names(coef(fit))
    expect_lt(max(abs(coef(fit) - coef(ref)[keep])), 1e-8, label = label)
    expect_equal(predict(fit, s$new), unname(predict(ref, s$new)), tolerance = 1e-8,
                 label = label)
    expect_equal(predict(fit, s$train[1:5, ]), fitted(fit)[1:5], tolerance = 1e-10,
                 label = label)
  }
  # a row with a missing value, in a number or in a factor, predicts NA as
  # in predict.lm(..., na.action = na.pass)
  new <- s$new[1:4, ]
  new$x1[2] <- NA
  new$fe[3] <- NA
  fit <- fit_ols(y ~ fe + poly(x1, 2), s$train)
  ref <- lm(y ~ fe + poly(x1, 2), s$train)
  expect_equal(predict(fit, new), unname(predict(ref, new, na.action = na.pass)),
               tolerance = 1e-8)
  expect_identical(is.na(predict(fit, new)), c(FALSE, TRUE, TRUE, FALSE))
})

test_that("fit_2sls predicts from data-dependent exogenous and endogenous terms", {
  set.seed(72)
  n <- 300
  d <- data.frame(z1 = rnorm(n), z2 = rnorm(n), w = rnorm(n, 4, 2),
                  firm = factor(sample(6, n, replace = TRUE)))
  d$x <- d$z1 + 0.5 * d$z2 + rnorm(n) + 5
  d$y <- 1 + 2 * d$x - d$w + as.integer(d$firm) / 3 + rnorm(n)
  train <- d[1:250, ]
  new <- d[251:300, ]
  # dense 2SLS on the columns built from the training rows' centre and
  # scale, applied to the new rows with the same centre and scale
  sw <- c(mean(train$w), sd(train$w))
  sx <- c(mean(train$x), sd(train$x))
  columns <- function(data, fe)
    cbind(if (!fe) 1, (data$w - sw[1]) / sw[2],
          if (fe) stats::model.matrix(~ 0 + firm, data), (data$x - sx[1]) / sx[2])
  instruments <- function(data, fe)
    cbind(if (!fe) 1, (data$w - sw[1]) / sw[2],
          if (fe) stats::model.matrix(~ 0 + firm, data), data$z1, data$z2)
  cases <- list(
    list(formula = y ~ scale(w) | scale(x) ~ z1 + z2, fe = FALSE),
    list(formula = y ~ scale(w) | firm | scale(x) ~ z1 + z2, fe = TRUE)
  )
  for (case in cases) {
    label <- deparse(case$formula)
    fit <- fit_2sls(case$formula, train)
    X <- columns(train, case$fe)
    Z <- instruments(train, case$fe)
    Xhat <- Z %*% solve(crossprod(Z), crossprod(Z, X))
    beta <- solve(crossprod(Xhat), crossprod(Xhat, train$y))
    expect_identical(names(coef(fit)), c(if (!case$fe) "(Intercept)", "scale(w)", "scale(x)"),
                     label = label)
    expect_equal(predict(fit, new), as.vector(columns(new, case$fe) %*% beta),
                 tolerance = 1e-8, label = label)
  }
})

test_that("fit_twostep rebuilds data-dependent first-stage terms with the first stage's values", {
  set.seed(73)
  m <- 400
  big <- data.frame(z1 = rnorm(m, 5, 3), z2 = rnorm(m), g = sample(20, m, replace = TRUE),
                    fe = factor(sample(4, m, replace = TRUE)))
  big$wv <- 1 + 0.5 * big$z1 - big$z2 + as.integer(big$fe) / 3 + rnorm(m)
  # the second stage's rows have another centre and spread of z1
  small <- big[order(big$z1)[101:340], ]
  small$x <- rnorm(nrow(small))
  small$y <- 0.5 + small$x + 0.8 * small$wv + rnorm(nrow(small))
  cases <- list(
    list(first = wv ~ scale(z1) + z2 + fe),
    list(first = wv ~ poly(z1, 2) + z2 | fe, lm = wv ~ poly(z1, 2) + z2 + fe)
  )
  for (case in cases) {
    label <- deparse(case$first)
    fit <- fit_twostep(case$first, y ~ x + w_hat, data = small, first_data = big,
                       generated = "w_hat", cluster = ~ g, type = "HC0", cadjust = FALSE)
    # the two stages by lm(): the generated regressor is predict.lm() of the
    # first stage at the second stage's rows
    first <- lm(case$lm %||% case$first, big)
    tt <- delete.response(terms(first))
    Z1 <- model.matrix(first)
    Z2 <- model.matrix(tt, model.frame(tt, small))
    second <- lm(y ~ x + w_hat, cbind(small, w_hat = unname(predict(first, small))))
    expect_lt(max(abs(coef(fit) - coef(second))), 1e-10, label = label)
    oracle <- stacked_block(model.matrix(second), unname(residuals(second)), small$g, Z1,
                            unname(residuals(first)), big$g, Z2, coef(second)[["w_hat"]], 3)
    expect_lt(rel_diff(unname(vcov(fit)), oracle), 1e-8, label = label)
  }
})

test_that("matrix-valued terms get lm's column names and columns, with factors or not", {
  d <- model_data(n = 200, seed = 74)
  d$year <- factor(d$year)
  cases <- list(
    list(fit = y ~ poly(x1, 2), lm = y ~ poly(x1, 2)),
    list(fit = y ~ fe + poly(x1, 2), lm = y ~ fe + poly(x1, 2)),
    list(fit = y ~ fe + splines::ns(x1, 3), lm = y ~ fe + splines::ns(x1, 3)),
    list(fit = y ~ fe:poly(x1, 2) + x2, lm = y ~ fe:poly(x1, 2) + x2),
    list(fit = y ~ poly(x1, 2) * year * w, lm = y ~ poly(x1, 2) * year * w),
    list(fit = y ~ cbind(x1, w) + I(cbind(x2, x1^2)) + year,
         lm = y ~ cbind(x1, w) + I(cbind(x2, x1^2)) + year),
    list(fit = y ~ scale(x1) + year, lm = y ~ scale(x1) + year),
    # without an intercept only the first factor gets a column for every level
    list(fit = y ~ fe:x1 + year:x1 - 1, lm = y ~ fe:x1 + year:x1 - 1),
    list(fit = y ~ year + poly(x1, 2) | fe, lm = y ~ year + poly(x1, 2) + fe)
  )
  for (case in cases) {
    label <- deparse(case$fit)
    fit <- fit_ols(case$fit, d)
    ref <- lm(case$lm, d)
    X_ref <- model.matrix(ref)
    keep <- if (grepl("|", label, fixed = TRUE))
      setdiff(colnames(X_ref), c("(Intercept)", grep("^fe", colnames(X_ref), value = TRUE)))
    else colnames(X_ref)
    expect_identical(names(coef(fit)), keep, label = label)
    expect_equal(unname(as.matrix(model.matrix(fit))), unname(X_ref[, keep]), tolerance = 1e-12,
                 label = label)
    expect_lt(max(abs(coef(fit) - coef(ref)[keep])), 1e-8, label = label)
  }
})

test_that("offset() terms are fitted, predicted and enter the covariance as in lm", {
  skip_if_not_installed("sandwich")
  s <- train_new(seed = 75)
  cases <- list(
    list(formula = y ~ x1 + offset(3 * x2), lm = y ~ x1 + offset(3 * x2), weights = NULL),
    list(formula = y ~ poly(x1, 2) + offset(x2) + offset(log(w)),
         lm = y ~ poly(x1, 2) + offset(x2) + offset(log(w)), weights = NULL),
    list(formula = y ~ x1 + offset(3 * x2), lm = y ~ x1 + offset(3 * x2), weights = ~ w),
    list(formula = y ~ x1 + offset(3 * x2) | fe, lm = y ~ x1 + offset(3 * x2) + fe,
         weights = NULL),
    list(formula = y ~ x1 + offset(-2 * x1) | fe, lm = y ~ x1 + offset(-2 * x1) + fe,
         weights = ~ w)
  )
  for (case in cases) {
    label <- paste(deparse(case$formula), if (!is.null(case$weights)) "weighted")
    fit <- fit_ols(case$formula, s$train, weights = case$weights, cluster = ~ firm)
    ref <- if (is.null(case$weights)) lm(case$lm, s$train) else lm(case$lm, s$train, weights = w)
    keep <- names(coef(fit))
    expect_lt(max(abs(coef(fit) - coef(ref)[keep])), 1e-8, label = label)
    expect_equal(fitted(fit), unname(fitted(ref)), tolerance = 1e-10, label = label)
    expect_equal(residuals(fit), unname(residuals(ref)), tolerance = 1e-10, label = label)
    V_ref <- sandwich::vcovCL(ref, cluster = ~ firm)
    expect_lt(rel_diff(vcov(fit), V_ref[keep, keep]), 1e-8, label = label)
    expect_equal(predict(fit, s$new), unname(predict(ref, s$new)), tolerance = 1e-8,
                 label = label)
  }
  # with absorbed fixed effects, fixest's feols: the same coefficients,
  # covariance, predictions and R-squared of the response less the offset
  skip_if_not_installed("fixest")
  fit <- fit_ols(y ~ x1 + offset(3 * x2) | fe, s$train, cluster = ~ firm)
  ref <- fixest::feols(y ~ x1 + offset(3 * x2) | fe, s$train, cluster = ~ firm,
                       ssc = fixest::ssc(K.fixef = "full"), nthreads = 1)
  expect_lt(max(abs(coef(fit) - coef(ref))), 1e-8)
  expect_lt(rel_diff(vcov(fit), unclass(vcov(ref))), 1e-8)
  expect_equal(predict(fit, s$new), unname(predict(ref, s$new)), tolerance = 1e-8)
  expect_equal(unname(summary(fit)$r_squared),
               unname(fixest::r2(ref, c("r2", "wr2"))), tolerance = 1e-8)
})

test_that("fit_2sls fits an offset in the exogenous part", {
  set.seed(76)
  n <- 300
  d <- data.frame(z1 = rnorm(n), z2 = rnorm(n), w = rnorm(n), o = rnorm(n),
                  firm = factor(sample(8, n, replace = TRUE)), cl = sample(25, n, replace = TRUE))
  d$x <- d$z1 + 0.5 * d$z2 + rnorm(n)
  d$y <- 1 + d$x - d$w + 2 * d$o + as.integer(d$firm) / 4 + rnorm(n)
  # dense 2SLS of y - 2 o, its clustered HC1 covariance and the fitted values
  # with the offset
  cases <- list(list(formula = y ~ w + offset(2 * o) | x ~ z1 + z2, fe = FALSE),
                list(formula = y ~ w + offset(2 * o) | firm | x ~ z1 + z2, fe = TRUE))
  for (case in cases) {
    label <- deparse(case$formula)
    fit <- fit_2sls(case$formula, d, cluster = ~ cl)
    D <- if (case$fe) stats::model.matrix(~ 0 + firm, d) else matrix(1, n, 1)
    X <- cbind(D, d$w, d$x)
    Z <- cbind(D, d$w, d$z1, d$z2)
    Xhat <- Z %*% solve(crossprod(Z), crossprod(Z, X))
    bread <- solve(crossprod(Xhat))
    beta <- as.vector(bread %*% crossprod(Xhat, d$y - 2 * d$o))
    e <- as.vector(d$y - 2 * d$o - X %*% beta)
    scores <- rowsum(Xhat * e, d$cl)
    G <- nrow(scores)
    k <- ncol(X)
    V <- G / (G - 1) * (n - 1) / (n - k) * bread %*% crossprod(scores) %*% bread
    at <- if (case$fe) ncol(D) + 1:2 else 1:3             # the coefficients reported
    expect_lt(max(abs(coef(fit) - beta[at])), 1e-10, label = label)
    expect_lt(rel_diff(unname(vcov(fit)), V[at, at]), 1e-8, label = label)
    expect_equal(residuals(fit), e, tolerance = 1e-10, label = label)
    expect_equal(fitted(fit), d$y - e, tolerance = 1e-10, label = label)
    expect_equal(predict(fit, d[1:20, ]), (d$y - e)[1:20], tolerance = 1e-10, label = label)
  }
})

test_that("'.' stands for the data's other columns, without the fixed effects and instruments", {
  d <- model_data(n = 200, seed = 77)
  d$fe2 <- factor(d$year)
  plain <- d[c("y", "x1", "x2", "w", "fe")]
  cases <- list(
    list(fit = y ~ ., lm = y ~ x1 + x2 + w + fe, data = plain),
    list(fit = log(y + 10) ~ ., lm = log(y + 10) ~ x1 + x2 + w + fe, data = plain),
    list(fit = y ~ . - w, lm = y ~ x1 + x2 + fe, data = plain),
    list(fit = y ~ I(x1^2) + ., lm = y ~ I(x1^2) + x1 + x2 + w + fe, data = plain),
    list(fit = y ~ (. - fe)^2, lm = y ~ (x1 + x2 + w)^2, data = plain),
    # the fixed effects are absorbed, not regressors as well
    list(fit = y ~ . | fe, lm = y ~ x1 + x2 + w + fe, data = plain),
    list(fit = y ~ . | fe + fe2, lm = y ~ x1 + x2 + w + fe + fe2,
         data = d[c("y", "x1", "x2", "w", "fe", "fe2")])
  )
  for (case in cases) {
    label <- deparse(case$fit)
    fit <- fit_ols(case$fit, case$data)
    ref <- lm(case$lm, case$data)
    keep <- names(coef(fit))
    expect_identical(keep, setdiff(names(coef(ref)), if (grepl("|", label, fixed = TRUE))
      c("(Intercept)", grep("^fe", names(coef(ref)), value = TRUE))), label = label)
    expect_lt(max(abs(coef(fit) - coef(ref)[keep])), 1e-8, label = label)
    expect_equal(predict(fit, case$data[1:10, ]), unname(fitted(ref)[1:10]), tolerance = 1e-8,
                 label = label)
  }
  # 2SLS: the endogenous regressors and the instruments are not exogenous
  set.seed(78)
  n <- 200
  iv <- data.frame(w1 = rnorm(n), w2 = rnorm(n), z1 = rnorm(n), z2 = rnorm(n),
                   firm = factor(sample(5, n, replace = TRUE)))
  iv$x <- iv$z1 + iv$z2 + rnorm(n)
  iv$y <- iv$x + iv$w1 - iv$w2 + rnorm(n)
  iv_cases <- list(list(y ~ . | x ~ z1 + z2, y ~ w1 + w2 + firm | x ~ z1 + z2),
                   list(y ~ . | firm | x ~ z1 + z2, y ~ w1 + w2 | firm | x ~ z1 + z2))
  for (case in iv_cases) {
    dotted <- fit_2sls(case[[1]], iv)
    spelled <- fit_2sls(case[[2]], iv)
    expect_identical(coef(dotted), coef(spelled), label = deparse(case[[1]]))
    expect_identical(vcov(dotted), vcov(spelled), label = deparse(case[[1]]))
  }
})

test_that("vcov_robust rebuilds lm and glm designs with factors beside matrix-valued terms", {
  skip_if_not_installed("sandwich")
  d <- model_data(n = 240, seed = 79)
  d$year <- factor(d$year)
  cases <- list(
    list(fit = lm(y ~ fe + poly(x1, 2), d), type = "HC1"),
    list(fit = lm(y ~ fe * splines::ns(x1, 2) + year, d, weights = w), type = "HC1"),
    list(fit = lm(y ~ fe:x1 + year:x1 - 1, d), type = "HC1"),
    list(fit = lm(y ~ poly(x1, 2) * year * x2, d), type = "HC1"),
    list(fit = glm(yb ~ fe + poly(x1, 2), binomial, d), type = "HC0"),
    list(fit = glm(yc ~ year + splines::bs(x1, df = 3) + offset(log(w)), poisson, d),
         type = "HC0")
  )
  for (case in cases) {
    label <- deparse(formula(case$fit))
    V <- vcov_robust(case$fit, cluster = ~ firm, type = case$type)
    V_ref <- sandwich::vcovCL(case$fit, cluster = ~ firm, type = case$type)
    expect_lt(rel_diff(V, V_ref), 1e-8, label = label)
  }
})

test_that("offsets outside the regressors get clear errors", {
  d <- model_data(n = 120, seed = 80)
  d$z <- d$x1 + rnorm(nrow(d))
  cases <- list(
    list(quote(fit_ols(y ~ x1 | fe + offset(x2), d)),
         "'formula': offset() belongs to the regressors, not to the fixed effects after '|'"),
    list(quote(fit_2sls(y ~ x2 | x1 + offset(w) ~ z, d)),
         "'formula': offset() belongs to the exogenous part (before the first '|')"),
    list(quote(fit_2sls(y ~ x2 | x1 ~ z + offset(w), d)),
         "not to the endogenous regressors or the instruments"),
    list(quote(fit_twostep(x1 ~ z + offset(w), y ~ x2 + x_hat, d, generated = "x_hat")),
         "'first': the first stage cannot have an offset()")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   label = deparse(case[[1]])[1])
})
