# The conventions of the small-sample tests: a feols fit's own clustering,
# one default type for every fit, clubSandwich's type names, sampling
# weights, and the covariance each result says it used. Oracles:
# clubSandwich (vcovCR, coef_test, Wald_test) on lm fits with dummies, and
# the tests with the clustering given explicitly.

skip_if_not_installed("clubSandwich")

test_that("a feols fit is tested with the clustering it was estimated with", {
  skip_if_not_installed("fixest")
  data(trade, package = "fixest", envir = environment())
  f <- log(Euros) ~ log(dist_km) | Origin + Destination + Product + Year
  feols <- function(...) suppressMessages(fixest::feols(f, trade, nthreads = 1, ...))
  cases <- list(
    # feols' arguments, the same clustering given to the tests, its label
    list(list(cluster = ~ Origin), ~ Origin, c(Origin = 15)),
    list(list(vcov = "cluster"), ~ Origin, c(Origin = 15)),
    list(list(cluster = ~ Origin + Product), ~ Origin + Product, c(Origin = 15, Product = 20)),
    list(list(vcov = "twoway"), ~ Origin + Destination, c(Origin = 15, Destination = 15)),
    list(list(vcov = ~ Product), ~ Product, c(Product = 20)),
    list(list(cluster = ~ Product, ssc = fixest::ssc(K.fixef = "full")), ~ Product,
         c(Product = 20)),
    list(list(vcov = "hetero"), NULL, NULL),
    list(list(vcov = "iid"), NULL, NULL))
  for (case in cases) {
    fx <- do.call(feols, case[[1]])
    label <- deparse1(case[[1]])
    own <- test_coefs(fx)
    expect_equal(own, test_coefs(fx, cluster = case[[2]]), tolerance = 1e-12,
                 ignore_attr = TRUE, label = label)
    info <- attr(own, "vcov")
    expect_identical(info$clusters, case[[3]], label = label)
    expect_identical(info$type, "HC2", label = label)
    if (!is.null(case[[2]])) {
      expect_identical(info$name, "CR2", label = label)
      expect_identical(info$clusters_from, "the feols fit's", label = label)
      # CR1S with the fit's ssc() is the covariance of summary(fx)
      expect_lt(rel_diff(test_coefs(fx, type = "CR1S")$std.error, unname(fixest::se(fx))), 1e-8,
                label = label)
      expect_equal(test_coefs(fx, type = "CR1S", df = "clusters")$df,
                   unname(fixest::degrees_freedom(fx, "t")), label = label)
      expect_equal(test_wald(fx, "log(dist_km)"),
                   test_wald(fx, "log(dist_km)", cluster = case[[2]]), tolerance = 1e-12,
                   ignore_attr = TRUE, label = label)
    }
  }
  # the clustered fit of the example: the SE clustered by Origin, far from
  # the heteroskedasticity-robust one, with few df; the header says so
  fx <- feols(cluster = ~ Origin)
  own <- test_coefs(fx)
  expect_gt(own$std.error, 5 * sqrt(vcov_robust(fx, type = "HC2")[1, 1]))
  expect_lt(own$df, 14)
  out <- capture.output(print(own))
  expect_true(any(grepl("CR2 (HC2 with G/(G - 1)), clustered by Origin (G = 15), the feols fit's clustering",
                        out, fixed = TRUE)))
  expect_true(any(grepl("Degrees of freedom: Satterthwaite, of the clustering by Origin", out,
                        fixed = TRUE)))
  # ids given as a vector to feols
  fv <- feols(cluster = trade$Product)
  expect_equal(test_coefs(fv), test_coefs(fv, cluster = ~ Product), tolerance = 1e-12,
               ignore_attr = TRUE)
  # a covariance that is not a clustering cannot be rebuilt: ask for 'cluster'
  fn <- feols(vcov = function(x) stats::vcov(x, vcov = "hetero"))
  expect_error(test_coefs(fn), "'cluster' is needed: the feols fit's covariance is", fixed = TRUE)
  # the bootstrap takes the fit's clustering too
  w1 <- test_wild(fx, "log(dist_km)", B = 99, conf_int = FALSE)
  w2 <- test_wild(fx, "log(dist_km)", B = 99, conf_int = FALSE, cluster = ~ Origin)
  expect_equal(w1$G, 15)
  expect_equal(w1$statistic, w2$statistic)
  expect_equal(w1$std.error, w2$std.error)
})

test_that("one default type for one model, whichever package fitted it", {
  d <- small_sample_data(seed = 21)
  lmf <- lm(y ~ x1 + x2 + firm + year, d)
  ref <- clubSandwich::coef_test(lmf, vcov = "CR2", cluster = d$state,
                                 test = "Satterthwaite")[c("x1", "x2"), ]
  fits <- list(hc1 = fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ state),
               hc0 = fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ state, type = "HC0",
                             cadjust = FALSE))
  for (nm in names(fits)) {
    got <- test_coefs(fits[[nm]])
    expect_lt(rel_diff(got$std.error, ref$SE, each = TRUE), 1e-10, label = nm)
    expect_lt(rel_diff(got$df, ref$df_Satt, each = TRUE), 1e-8, label = nm)
    expect_identical(attr(got, "vcov")$name, "CR2", label = nm)
  }
  lm_got <- test_coefs(lmf, c("x1", "x2"), cluster = d$state)
  expect_lt(rel_diff(lm_got$std.error, ref$SE, each = TRUE), 1e-10)
  if (requireNamespace("fixest", quietly = TRUE)) {
    fx <- suppressMessages(fixest::feols(y ~ x1 + x2 | firm + year, d, cluster = ~ state,
                                         nthreads = 1))
    # feols' coefficients converge to its fixef.tol
    expect_lt(rel_diff(test_coefs(fx)$std.error, ref$SE, each = TRUE), 1e-7)
  }
  # an IV fit has no HC2: CR1S
  set.seed(22)
  d$z <- d$x1 + rnorm(nrow(d))
  iv <- fit_2sls(y ~ x2 | year | x1 ~ z, d, cluster = ~ cross, type = "HC0")
  got <- test_coefs(iv, df = "clusters")
  expect_identical(attr(got, "vcov")$name, "CR1S")
  expect_equal(got$std.error, unname(sqrt(diag(vcov(iv, type = "HC1")))), tolerance = 1e-12)
})

test_that("clubSandwich's type names have clubSandwich's meaning", {
  d <- small_sample_data(seed = 23)
  lmf <- lm(y ~ x1 + x2 + firm + year, d)
  fit <- fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ cross, df_fe = "full")
  for (type in c("CR0", "CR1", "CR1S", "CR2", "CR3")) {
    ref <- as.matrix(clubSandwich::vcovCR(lmf, cluster = d$cross, type = type))[2:3, 2:3]
    # vcov_robust() of the lm fit, vcov() of a fit, and fit_ols() itself
    expect_lt(rel_diff(vcov_robust(lmf, cluster = d$cross, type = type)[2:3, 2:3], ref), 1e-10,
              label = type)
    expect_lt(rel_diff(vcov(fit, type = type), ref), 1e-10, label = type)
    own <- fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ cross, type = type, df_fe = "full")
    expect_lt(rel_diff(vcov(own), ref), 1e-10, label = type)
    # the tests: clubSandwich's coef_test() and Wald_test()
    got <- test_coefs(fit, type = type)
    expect_lt(rel_diff(got$std.error, sqrt(diag(ref)), each = TRUE), 1e-10, label = type)
    if (type != "CR3") {
      ct <- clubSandwich::coef_test(lmf, vcov = type, cluster = d$cross,
                                    test = "Satterthwaite")[c("x1", "x2"), ]
      expect_lt(rel_diff(got$df, ct$df_Satt, each = TRUE), 1e-8, label = type)
      R <- matrix(0, 2, length(coef(lmf)))
      R[1, 2] <- R[2, 3] <- 1
      wt <- clubSandwich::Wald_test(lmf, constraints = R, vcov = type, cluster = d$cross,
                                    test = "HTZ")
      h <- test_wald(fit, c("x1", "x2"), type = type)
      expect_lt(rel_diff(c(h$statistic, h$df2), c(wt$Fstat, wt$df_denom), each = TRUE), 1e-8,
                label = type)
    }
  }
  expect_error(vcov_robust(lmf, cluster = d$cross, type = "CR2", cadjust = FALSE),
               "type = \"CR2\" is clubSandwich's CR2, with the factor G/(G - 1); cadjust = FALSE",
               fixed = TRUE)
  expect_error(test_coefs(fit, type = "CR4"),
               "'type' must be one of \"HC0\", \"HC1\", \"HC2\", \"HC3\", not \"CR4\" (clubSandwich's \"CR0\"",
               fixed = TRUE)
  # the stored options are the table's: CR1 is HC0 with G/(G - 1)
  expect_identical(fit_ols(y ~ x1 | year, d, type = "CR1")$options[c("type", "cadjust")],
                   list(type = "HC0", cadjust = TRUE))
})

test_that("sampling weights give clubSandwich's default for weighted least squares", {
  data(MortalityRates, package = "clubSandwich", envir = environment())
  MV <- subset(MortalityRates, cause == "Motor Vehicle" & year <= 1983 & !is.na(beertaxa))
  # clubSandwich's population-weighted vignette model; its HTZ takes the
  # weights on the scale of millions, since on the raw scale clubSandwich's
  # absolute eigenvalue tolerance drops a direction of the constraints'
  # Omega (its Omega has eigenvalues near 1e-12 there)
  MV$popm <- MV$pop / 1e6
  lmw <- lm(mrate ~ 0 + legal + beertaxa + factor(state) + factor(year), weights = popm,
            data = MV)
  fit <- fit_ols(mrate ~ legal + beertaxa | state + year, MV, weights = ~ pop, cluster = ~ state)
  ref <- clubSandwich::coef_test(lmw, vcov = "CR2", cluster = MV$state,
                                 test = "Satterthwaite")[c("legal", "beertaxa"), ]
  for (got in list(test_coefs(fit, weights_are = "sampling"),
                   test_coefs(lmw, c("legal", "beertaxa"), cluster = MV$state,
                              weights_are = "sampling"))) {
    expect_lt(rel_diff(got$std.error, ref$SE, each = TRUE), 1e-8)
    expect_lt(rel_diff(got$df, ref$df_Satt, each = TRUE), 1e-8)
    expect_lt(rel_diff(got$p.value, ref$p_Satt, each = TRUE), 1e-8)
    expect_identical(attr(got, "vcov")$weights_are, "sampling")
  }
  wt <- clubSandwich::Wald_test(lmw, constraints = clubSandwich::constrain_zero(1:2),
                                vcov = "CR2", cluster = MV$state, test = "HTZ")
  h <- test_wald(fit, c("legal", "beertaxa"), weights_are = "sampling")
  expect_lt(rel_diff(c(h$statistic, h$df2, h$p.value), c(wt$Fstat, wt$df_denom, wt$p_val),
                     each = TRUE), 1e-8)
  # CR1 has no adjustment: the same SE, other df
  c1 <- test_coefs(fit, type = "CR1", weights_are = "sampling")
  r1 <- clubSandwich::coef_test(lmw, vcov = "CR1", cluster = MV$state,
                                test = "Satterthwaite")[c("legal", "beertaxa"), ]
  expect_lt(rel_diff(c1$df, r1$df_Satt, each = TRUE), 1e-8)
  expect_equal(c1$std.error, test_coefs(fit, type = "CR1")$std.error, tolerance = 1e-12)
  # the default stays the inverse-variance model: clubSandwich on the lm fit
  # of the transformed rows (sqrt(w) y on sqrt(w) X)
  Xt <- model.matrix(lmw) * sqrt(MV$popm)
  yt <- MV$mrate * sqrt(MV$popm)
  lmt <- lm(yt ~ 0 + Xt)
  iv <- clubSandwich::coef_test(lmt, vcov = "CR2", cluster = MV$state,
                                test = "Satterthwaite")[1:2, ]
  def <- test_coefs(fit)
  expect_lt(rel_diff(def$df, iv$df_Satt, each = TRUE), 1e-8)
  expect_gt(min(abs(def$df - ref$df_Satt)), 1)
  expect_identical(attr(def, "vcov")$weights_are, "inverse_variance")
  # without weights the two readings agree
  un <- fit_ols(mrate ~ legal + beertaxa | state + year, MV, cluster = ~ state)
  expect_equal(test_wald(un, c("legal", "beertaxa"), weights_are = "sampling"),
               test_wald(un, c("legal", "beertaxa")), ignore_attr = TRUE)
  expect_error(test_coefs(fit, weights_are = "frequency"), "'weights_are' must be one of",
               fixed = TRUE)
  expect_error(test_coefs(fit, cluster = ~ state + year, weights_are = "sampling"),
               "is defined for one clustering dimension", fixed = TRUE)
})

test_that("Wald tests name the rank of a clustered covariance and refuse a bad rhs", {
  set.seed(24)
  n <- 80
  d <- data.frame(matrix(rnorm(n * 5), n, 5), cl = rep(1:4, each = 20))
  d$y <- rnorm(n)
  fit <- fit_ols(y ~ X1 + X2 + X3 + X4 + X5, d, cluster = ~ cl)
  expect_error(test_wald(fit, paste0("X", 1:5), test = "chisq"),
               paste("'hypothesis' has 5 independent constraints, but the covariance clustered",
                     "by cl has rank at most G - 1 = 3 (G = 4 clusters)"), fixed = TRUE)
  # dependent constraints keep their message
  expect_error(test_wald(fit, rbind(c(0, 1, 0, 0, 0, 0), c(0, 2, 0, 0, 0, 0))),
               "the constraints are linearly dependent", fixed = TRUE)
  for (rhs in list(Inf, -Inf, NA_real_, c(0, NaN), "0"))
    expect_error(test_wald(fit, c("X1", "X2"), rhs = rhs), "'rhs'", label = deparse1(rhs))
  expect_error(test_wald(fit, "X1", rhs = Inf), "'rhs' must be finite", fixed = TRUE)
  # HTZ's df do not depend on the scale of the outcome (a covariance near
  # 1e-14 keeps every direction of Omega)
  small <- fit_ols(I(y * 1e-7) ~ X1 + X2 + X3 + X4 + X5, d, cluster = ~ cl)
  expect_equal(test_wald(small, c("X1", "X2"))$df2, test_wald(fit, c("X1", "X2"))$df2,
               tolerance = 1e-8)
  expect_error(test_wald(fit, "X1", rhs = NA), "'rhs'", fixed = TRUE)
  out <- capture.output(print(test_wald(fit, c("X1", "X2"), test = "F")))
  expect_true(any(grepl("Covariance: CR2 (HC2 with G/(G - 1)), clustered by cl (G = 4), the fit's clustering",
                        out, fixed = TRUE)))
  expect_true(any(grepl("Degrees of freedom: F on q and clusters - 1", out, fixed = TRUE)))
})
