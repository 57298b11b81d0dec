# t tests with Satterthwaite degrees of freedom and the HTZ Wald test,
# against clubSandwich's coef_test(test = "Satterthwaite") and
# Wald_test(test = "HTZ") on the lm fit with the dummies (working model of
# independence).

skip_if_not_installed("clubSandwich")

# clubSandwich's t tests of x1 and x2, in test_coefs()'s columns.
club_coefs <- function(lmf, cl, type) {
  b <- clubSandwich::coef_test(lmf, vcov = type, cluster = cl, test = "Satterthwaite")
  b <- b[c("x1", "x2"), ]
  data.frame(df = b$df_Satt, statistic = b$tstat, p.value = b$p_Satt)
}

test_that("Satterthwaite t tests equal clubSandwich's for CR2 and CR1", {
  d <- small_sample_data()
  for (case in small_sample_cases()) {
    lmf <- lm(stats::update(case[[2]], y ~ x1 + x2 + .), d)
    cl <- model.frame(case[[3]], d)[[1]]
    for (type in c("HC2", "HC1")) {
      label <- paste(deparse(case[[1]]), deparse(case[[3]]), type)
      ref <- club_coefs(lmf, cl, sub("HC", "CR", type))
      got <- test_coefs(fit_ols(case[[1]], d, cluster = case[[3]], type = type), type = type)
      if (type == "HC2") {
        expect_lt(rel_diff(got$statistic, ref$statistic, each = TRUE), 1e-8,
                  label = label)
        expect_lt(rel_diff(got$p.value, ref$p.value, each = TRUE), 1e-8, label = label)
      }
      expect_lt(rel_diff(got$df, ref$df, each = TRUE), 1e-8, label = label)
      # the same for the lm fit with the dummies, clustered through 'cluster'
      lm_got <- test_coefs(lmf, parm = c("x1", "x2"), type = type, cluster = cl)
      expect_lt(rel_diff(lm_got$df, ref$df, each = TRUE), 1e-8, label = paste(label, "lm"))
    }
  }
  # the confidence intervals use the same df: clubSandwich's conf_int()
  lmf <- lm(y ~ x1 + x2 + firm + year, d)
  ci <- clubSandwich::conf_int(lmf, vcov = "CR2", cluster = d$state, level = 0.9,
                               test = "Satterthwaite", coefs = c("x1", "x2"))
  got <- test_coefs(fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ state, type = "HC2"),
                    level = 0.9)
  expect_lt(max(abs(c(got$conf.low, got$conf.high) - c(ci$CI_L, ci$CI_U))), 1e-8)
  expect_named(got, c("term", "estimate", "std.error", "df", "statistic", "p.value",
                      "conf.low", "conf.high"))
})

test_that("weighted Satterthwaite t tests are those of the transformed model", {
  # clubSandwich on the lm fit of sqrt(w) y on sqrt(w) X: the convention of
  # HC2 with weights (see vcov_robust)
  d <- small_sample_data(seed = 7)
  lmw <- lm(y ~ x1 + x2 + firm + year, d, weights = w)
  Xt <- model.matrix(lmw) * sqrt(d$w)
  colnames(Xt) <- sub("^\\(Intercept\\)$", "one", colnames(Xt))
  yt <- d$y * sqrt(d$w)
  lmt <- lm(yt ~ 0 + Xt)
  names(lmt$coefficients) <- colnames(Xt)
  for (cl in c("state", "cross")) {
    b <- clubSandwich::coef_test(lmt, vcov = "CR2", cluster = d[[cl]], test = "Satterthwaite")
    got <- test_coefs(fit_ols(y ~ x1 + x2 | firm + year, d, weights = ~ w, cluster = cl,
                              type = "HC2"))
    expect_lt(rel_diff(got$df, b$df_Satt[2:3], each = TRUE), 1e-8, label = cl)
    expect_lt(rel_diff(got$statistic, b$tstat[2:3], each = TRUE), 1e-8, label = cl)
  }
})

test_that("the HTZ Wald test equals clubSandwich's, beside its F and chi-squared forms", {
  d <- small_sample_data(seed = 8)
  cases <- list(
    # hypothesis over (x1, x2), rhs
    list(rbind(c(1, 0), c(1, 1)), c(0.5, 0)),
    list(c("x1", "x2"), 0),
    list(matrix(c(1, -1), 1), 0.3)                # one contrast: its Satterthwaite t test
  )
  for (case in small_sample_cases()) {
    lmf <- lm(stats::update(case[[2]], y ~ x1 + x2 + .), d)
    cl <- model.frame(case[[3]], d)[[1]]
    fit <- fit_ols(case[[1]], d, cluster = case[[3]], type = "HC2")
    for (h in cases) {
      R <- if (is.character(h[[1]])) diag(2) else h[[1]]
      Rfull <- matrix(0, nrow(R), length(coef(lmf)))
      Rfull[, 2:3] <- R
      ref <- clubSandwich::Wald_test(lmf, constraints = Rfull, null_constant = rep_len(h[[2]], nrow(R)),
                                     vcov = "CR2", cluster = cl,
                                     test = c("HTZ", "Naive-F", "chi-sq"))
      label <- paste(deparse(case[[3]]), deparse(h[[1]]))
      for (test in c("HTZ", "F", "chisq")) {
        got <- test_wald(fit, h[[1]], rhs = h[[2]], test = test)
        r <- ref[ref$test == c(HTZ = "HTZ", F = "Naive-F", chisq = "chi-sq")[[test]], ]
        stat <- if (test == "chisq") r$Fstat * nrow(R) else r$Fstat
        expect_lt(rel_diff(got$statistic, stat, each = TRUE), 1e-8, label = paste(label, test))
        expect_lt(rel_diff(got$p.value, r$p_val, each = TRUE), 1e-8, label = paste(label, test))
        expect_equal(got$df1, nrow(R))
        if (is.finite(r$df_denom))
          expect_lt(rel_diff(got$df2, r$df_denom, each = TRUE), 1e-8, label = paste(label, test))
        expect_identical(got$test, test)
      }
    }
    # a single contrast's HTZ is the square of its Satterthwaite t test
    t1 <- test_wald(fit, "x2")
    tc <- test_coefs(fit, "x2")
    expect_equal(c(t1$statistic, t1$df2), c(tc$statistic^2, tc$df), tolerance = 1e-10)
  }
})

test_that("the df choices, HC3, two-way clustering and absorbed coefficients", {
  d <- small_sample_data(seed = 9)
  fit <- fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ cross, type = "HC2")
  lmf <- lm(y ~ x1 + x2 + firm + year, d)
  expect_equal(test_coefs(fit, df = "clusters")$df, rep(9, 2))           # G = 10
  expect_equal(test_coefs(fit, df = "residual")$df, rep(lmf$df.residual, 2))
  expect_equal(test_coefs(fit, type = "HC3")$df, rep(9, 2))
  expect_equal(test_coefs(fit, type = "HC3")$std.error,
               sqrt(diag(vcov(fit, type = "HC3"))), ignore_attr = TRUE)
  # two dimensions: the covariance of both, the df of the one with fewer
  # clusters (year, G = 5)
  two <- test_coefs(fit, cluster = ~ cross + year)
  one <- club_coefs(lmf, d$year, "CR2")
  expect_lt(rel_diff(two$df, one$df, each = TRUE), 1e-8)
  expect_equal(two$std.error, sqrt(diag(vcov(fit, cluster = ~ cross + year))),
               ignore_attr = TRUE)
  # a regressor the fixed effects absorb is not tested, and no hypothesis
  # may involve it
  d$fx <- as.integer(d$firm) %% 2
  fx <- fit_ols(y ~ x1 + fx + x2 | firm, d, cluster = ~ state, type = "HC2")
  expect_identical(test_coefs(fx)$term, c("x1", "x2"))
  expect_error(test_coefs(fx, "fx"), "'parm': the coefficient \"fx\" is not estimated",
               fixed = TRUE)
  expect_error(test_wald(fx, "fx"), "'hypothesis': the coefficient \"fx\" is not estimated",
               fixed = TRUE)
  expect_error(test_wald(fx, matrix(c(0, 1, 0), 1)),
               "'hypothesis' constrains the coefficient \"fx\", which is not estimated",
               fixed = TRUE)
  # over all coefficients, the NA one with a 0
  expect_equal(test_wald(fx, matrix(c(1, 0, 0), 1))$statistic,
               test_wald(fx, "x1")$statistic)
  # without clusters, HC2's Satterthwaite df treat every row as a cluster
  h <- fit_ols(y ~ x1 + x2 | year, d, type = "HC2")
  ref <- club_coefs(lm(y ~ x1 + x2 + year, d), seq_len(nrow(d)), "CR2")
  expect_lt(rel_diff(test_coefs(h)$df, ref$df, each = TRUE), 1e-8)
})

test_that("the small-sample tests refuse bad input clearly", {
  d <- small_sample_data(seed = 10)
  fit <- fit_ols(y ~ x1 + x2 | year, d, cluster = ~ cross, type = "HC2")
  plain <- fit_ols(y ~ x1 + x2 | year, d)
  set.seed(11)
  d$z <- d$x1 + rnorm(nrow(d))
  iv <- fit_2sls(y ~ x2 | year | x1 ~ z, d, cluster = ~ cross)
  cases <- list(
    list(quote(test_coefs(fit, df = "kr")), "'df' must be one of \"satterthwaite\", \"clusters\", \"residual\""),
    list(quote(test_coefs(fit, level = 95)), "'level' must be a number between 0 and 1"),
    list(quote(test_coefs(fit, parm = "x9")), "'parm': the fit has no coefficient \"x9\""),
    list(quote(test_coefs(fit, parm = 7)), "'parm' must be coefficient indices from 1 to 2"),
    list(quote(test_coefs(fit, parm = c("x1", "x1"))), "'parm' names a coefficient twice"),
    list(quote(test_coefs(fit, parm = TRUE)), "'parm' must be coefficient names or indices"),
    list(quote(test_coefs(fit, type = "HC4")), "'type' must be one of"),
    list(quote(test_coefs(plain, df = "clusters")), "df = \"clusters\" needs clusters, and the fit has none"),
    list(quote(test_coefs(list())), "'fit' must be a fit of fit_ols() or fit_2sls(), or an lm fit"),
    list(quote(test_coefs(glm(y ~ x1, data = d))), "not an object of class \"glm\""),
    list(quote(test_coefs(iv)), "the Satterthwaite and HTZ degrees of freedom need a least-squares fit"),
    list(quote(test_coefs(iv, type = "HC2")), "type = \"HC2\" needs the leverages of a least-squares design"),
    list(quote(test_wald(fit, "x1", test = "Wald")), "'test' must be one of \"HTZ\", \"F\", \"chisq\""),
    list(quote(test_wald(fit, matrix(1, 1, 3))), "'hypothesis' has 3 columns, but the fit has 2 coefficients"),
    list(quote(test_wald(fit, list(1))), "'hypothesis' must be a numeric constraint matrix"),
    list(quote(test_wald(fit, character(0))), "'hypothesis' names no coefficient"),
    list(quote(test_wald(fit, diag(2), rhs = 1:3)), "'rhs' must be a number or a numeric vector of 2"),
    list(quote(test_wald(fit, rbind(c(1, 1), c(2, 2)))), "the constraints are linearly dependent"),
    list(quote(test_wald(fit, "x1", type = "HC3")), "test = \"HTZ\" is defined for type = \"HC0\", \"HC1\" and \"HC2\"")
  )
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  # the dense pieces are refused before they exhaust memory
  cross <- fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ cross, type = "HC2")
  with_dense_limit <- function(bytes, expr) {
    old <- options(tavlo.max_dense_bytes = bytes)
    on.exit(options(old))
    expr
  }
  expect_error(with_dense_limit(3000, test_coefs(cross)),
               "the cross-cluster sums of the degrees of freedom would be a dense", fixed = TRUE)
  expect_error(with_dense_limit(100, test_coefs(lm(y ~ x1 + x2, d), cluster = d$cross)),
               "the design would be a dense 120 x 3 matrix", fixed = TRUE)
  # the F form without clusters uses the residual df
  expect_equal(test_wald(plain, "x1", test = "F")$df2, plain$model$n - plain$model$k)
  # 2SLS with clustered HC1 and G - 1 df works
  expect_equal(test_coefs(iv, df = "clusters")$df, rep(9, 2))
})

test_that("summary(fit, df = \"satterthwaite\") prints the Satterthwaite t tests", {
  d <- small_sample_data(seed = 12)
  d$fx <- as.integer(d$firm) %% 2                  # absorbed: an NA row in the table
  fit <- fit_ols(y ~ x1 + fx + x2 | firm + year, d, cluster = ~ state, type = "HC2")
  s <- summary(fit, df = "satterthwaite")
  tc <- test_coefs(fit)
  expect_equal(unname(s$coefficients[c("x1", "x2"), "Pr(>|t|)"]), tc$p.value)
  expect_true(is.na(s$coefficients["fx", "Pr(>|t|)"]))
  out <- capture.output(print(s))
  expect_true(any(grepl("t tests with Satterthwaite's degrees of freedom: x1 ", out, fixed = TRUE)))
  expect_true(any(grepl(format(signif(tc$df[2], 4)), out, fixed = TRUE)))
  # the default is unchanged: clusters - 1
  expect_true(any(grepl("t tests with 3 degrees of freedom (clusters - 1)",
                        capture.output(print(summary(fit))), fixed = TRUE)))
  expect_true(any(grepl("t tests with clusters - 1 degrees of freedom (HC3 has no Satterthwaite approximation): x1 3,",
                        capture.output(print(summary(
                          fit_ols(y ~ x1 + x2 | firm, d, cluster = ~ state, type = "HC3"),
                          df = "satterthwaite"))), fixed = TRUE)))
  expect_error(summary(fit, df = "kenward"), "'df' must be one of \"satterthwaite\"",
               fixed = TRUE)
})

test_that("many crossing levels beside nested firms: the sparse route agrees too", {
  # more crossing dummies (299 weeks) than the dense route takes: Z comes
  # from the sparse partialling out and Cholesky factor
  set.seed(13)
  n <- 1200
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), firm = factor(rep(1:40, each = 30)),
                  week = factor(sample(300, n, replace = TRUE)))
  d$state <- (as.integer(d$firm) - 1) %/% 5 + 1
  d$y <- d$x1 + as.integer(d$firm) / 10 + rnorm(n)
  lmf <- lm(y ~ x1 + x2 + firm + week, d)
  fit <- fit_ols(y ~ x1 + x2 | firm + week, d, cluster = ~ state, type = "HC2")
  cr2 <- as.matrix(clubSandwich::vcovCR(lmf, cluster = d$state, type = "CR2"))
  expect_lt(rel_diff(vcov(fit), cr2[2:3, 2:3]), 1e-10)
  ref <- club_coefs(lmf, d$state, "CR2")
  expect_lt(rel_diff(test_coefs(fit)$df, ref$df, each = TRUE), 1e-8)
  # a crossing part too large for memory is refused before it is formed
  old <- options(tavlo.max_dense_bytes = 1e4)
  on.exit(options(old))
  expect_error(vcov(fit, type = "HC3"), paste("the part of the hat matrix of the fixed",
                                              "effects that cross the clusters would be"),
               fixed = TRUE)
})
