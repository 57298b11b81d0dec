# The wild restricted efficient bootstrap of a 2SLS fit against a brute-force
# oracle that builds y* and x* of every draw from its definition (the
# restricted structural residuals, the efficient reduced form with them
# added, the same cluster weight for both) and refits 2SLS with fit_2sls().

wre_data <- function(n = 240, G = 8, seed = 2) {
  set.seed(seed)
  d <- data.frame(cl = rep(seq_len(G), length.out = n), fe = sample(6, n, TRUE))
  d$st <- (d$cl - 1) %/% 2 + 1                     # 4 groups of 2 clusters
  d$nest <- d$cl * 10 + sample(2, n, TRUE)         # nested in the clusters
  d$z1 <- rnorm(n)
  d$z2 <- rnorm(n)
  d$w <- rnorm(n)
  u <- rnorm(n)
  d$x <- 0.5 * d$z1 + 0.3 * d$z2 + 0.5 * u + rnorm(n)
  d$y <- 1 + 0.4 * d$x + d$w + u + d$fe / 3
  d$wt <- runif(n, 0.5, 2)
  d
}

# t* of each draw (columns of V, one weight per bootstrap cluster `boot`)
wre_brute <- function(d, fml, value, V, boot, weights, cluster, opts) {
  with_w <- function(f, data) if (is.null(weights)) stats::lm(f, data)
                              else stats::lm(f, data, weights = wt)
  fe_part <- if (grepl("\\| fe \\|", fml)) "+ factor(fe)" else if (grepl("\\| nest \\|", fml))
    "+ factor(nest)" else ""
  d$yr <- d$y - value * d$x
  r1 <- with_w(stats::as.formula(paste("yr ~ w", fe_part)), d)
  d$ut <- stats::residuals(r1)
  fy <- d$yr - d$ut
  r2 <- with_w(stats::as.formula(paste("x ~ w + z1 + z2 + ut", fe_part)), d)
  vt <- stats::residuals(r2) + stats::coef(r2)[["ut"]] * d$ut
  star <- sub("y ~", "ys ~", sub("x ~", "xs ~", fml))
  apply(V, 2, function(v) {
    vg <- v[boot]
    d$xs <- d$x - vt + vg * vt
    d$ys <- value * d$xs + fy + vg * d$ut
    f <- fit_2sls(stats::as.formula(star), d, weights = weights, cluster = cluster,
                  df_fe = opts$df_fe, G_df = opts$G_df)
    (stats::coef(f)[["xs"]] - value) / sqrt(stats::vcov(f)["xs", "xs"])
  })
}

test_that("WRE's t* of every enumerated draw equals a brute-force refit", {
  cases <- list(
    list(label = "fixed effects across clusters", fml = "y ~ w | fe | x ~ z1 + z2",
         weights = NULL, cluster = ~ cl, boot = NULL),
    list(label = "weighted", fml = "y ~ w | fe | x ~ z1 + z2", weights = ~ wt,
         cluster = ~ cl, boot = NULL),
    list(label = "no fixed effects", fml = "y ~ w | x ~ z1 + z2", weights = NULL,
         cluster = ~ cl, boot = NULL),
    list(label = "fixed effects nested in the clusters", fml = "y ~ w | nest | x ~ z1 + z2",
         weights = NULL, cluster = ~ cl, boot = NULL),
    list(label = "bootstrap by groups of covariance clusters",
         fml = "y ~ w | fe | x ~ z1 + z2", weights = NULL, cluster = ~ cl, boot = ~ st),
    list(label = "no clusters in the fit", fml = "y ~ w | fe | x ~ z1 + z2",
         weights = NULL, cluster = NULL, boot = ~ cl))
  d <- wre_data()
  for (case in cases) {
    fit <- fit_2sls(stats::as.formula(case$fml), d, weights = case$weights,
                    cluster = case$cluster, df_fe = "full", G_df = "conventional")
    res <- test_wild(fit, "x", value = 0.4, B = 999, cluster = case$boot, conf_int = FALSE,
                     keep_draws = TRUE)
    expect_identical(res$bootstrap, "WRE")
    boot_var <- all.vars(case$boot %||% case$cluster)
    G <- length(unique(d[[boot_var]]))
    expect_true(res$enumerated)
    expect_equal(res$B, 2^G)
    cov_cluster <- case$cluster %||% case$boot
    brute <- wre_brute(d, case$fml, 0.4, res$draws, as.integer(factor(d[[boot_var]])),
                       case$weights, cov_cluster, fit$options)
    expect_equal(res$t_boot, brute, tolerance = 1e-10, label = case$label)
    # v = +1 gives back the observed t
    expect_equal(res$t_boot[1], res$statistic, tolerance = 1e-10, label = case$label)
    expect_equal(res$p.value, mean(abs(brute) >= abs(res$statistic) * (1 - 1e-9)),
                 tolerance = 1e-12, label = case$label)
  }
})

test_that("WRE's interval holds the values its test does not reject", {
  d <- wre_data(n = 400, G = 12, seed = 5)
  fit <- fit_2sls(y ~ w | fe | x ~ z1 + z2, d, cluster = ~ cl)
  set.seed(1)
  res <- test_wild(fit, "x", B = 999)
  ci <- res$conf.int
  expect_true(all(is.finite(ci)))
  expect_true(ci[1] < res$estimate && res$estimate < ci[2])
  p_at <- function(b) {
    set.seed(1)
    test_wild(fit, "x", value = b, B = 999, conf_int = FALSE)$p.value
  }
  width <- diff(ci)
  expect_gte(p_at(ci[1] + 1e-3 * width), 0.05)
  expect_lt(p_at(ci[1] - 1e-2 * width), 0.05)
  expect_gte(p_at(ci[2] - 1e-3 * width), 0.05)
  expect_lt(p_at(ci[2] + 1e-2 * width), 0.05)
})

test_that("WRE with very few clusters: the draw v = +1 bounds the p-value from below", {
  # with G = 4 the 16 enumerated draws give p >= 1/16 at every value, as the
  # draw v = +1 reproduces t: no value is rejected at 5%, however far
  d <- wre_data(n = 200, G = 4, seed = 9)
  fit <- fit_2sls(y ~ w | fe | x ~ z1 + z2, d, cluster = ~ cl)
  res <- test_wild(fit, "x", B = 999)
  expect_equal(res$B, 16L)
  expect_equal(res$p_floor, 1 / 16)
  expect_identical(res$conf.int, c(-Inf, Inf))
  expect_match(paste(utils::capture.output(print(res)), collapse = "\n"),
               "unbounded: the draw v = \\+1 gives back t")
  far <- test_wild(fit, "x", value = res$estimate + 1e6 * res$std.error, B = 999,
                   conf_int = FALSE)
  expect_gte(far$p.value, 1 / 16)
  expect_null(far$draws)
  # with G = 8 an interval is found and its ends are where p crosses 5%
  d <- wre_data(n = 400, G = 8, seed = 9)
  fit <- fit_2sls(y ~ w | fe | x ~ z1 + z2, d, cluster = ~ cl)
  res <- test_wild(fit, "x", B = 999)
  expect_true(all(is.finite(res$conf.int)))
  p_at <- function(b) test_wild(fit, "x", value = b, B = 999, conf_int = FALSE)$p.value
  w <- diff(res$conf.int)
  expect_gte(p_at(res$conf.int[2] - 1e-3 * w), 0.05)
  expect_lt(p_at(res$conf.int[2] + 1e-2 * w), 0.05)
})

test_that("the bootstrap of a 2SLS fit refuses what it cannot do", {
  d <- wre_data()
  d$x2 <- d$z2 + rnorm(nrow(d))
  fit <- fit_2sls(y ~ w | fe | x ~ z1 + z2, d, cluster = ~ cl)
  two <- fit_2sls(y ~ w | fe | x + x2 ~ z1 + z2, d, cluster = ~ cl)
  ols <- fit_ols(y ~ x + w | fe, d, cluster = ~ cl)
  cases <- list(
    list(quote(test_wild(fit, "x", bootstrap = "WCR")), "is for least squares"),
    list(quote(test_wild(ols, "x", bootstrap = "WRE")), "is for 2SLS fits"),
    list(quote(test_wild(fit, "w")), "tests the coefficient of the endogenous regressor"),
    list(quote(test_wild(two, "x")), "has 2 endogenous regressors"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("WRE on an IV fit of feols() equals WRE on the same fit of fit_2sls()", {
  skip_if_not_installed("fixest")
  d <- wre_data()
  cases <- list(
    list(label = "clustered in the fit", f = y ~ w | fe | x ~ z1 + z2, cluster = ~ cl,
         boot = NULL),
    list(label = "no fixed effects, bootstrap clusters given",
         f = y ~ w | x ~ z1 + z2, cluster = NULL, boot = ~ cl))
  for (case in cases) {
    est <- if (is.null(case$cluster)) fixest::feols(case$f, d, nthreads = 1, notes = FALSE)
           else fixest::feols(case$f, d, cluster = case$cluster, nthreads = 1, notes = FALSE)
    # the feols fit counts k as its ssc() does, fixest's default
    fit <- fit_2sls(case$f, d, cluster = case$cluster, df_fe = "nonnested", G_df = "min")
    got <- test_wild(est, "fit_x", value = 0.4, B = 999, cluster = case$boot, conf_int = FALSE)
    want <- test_wild(fit, "x", value = 0.4, B = 999, cluster = case$boot, conf_int = FALSE)
    expect_identical(got$bootstrap, "WRE")
    expect_equal(got$t_boot, want$t_boot, tolerance = 1e-10, label = case$label)
    expect_equal(got$statistic, want$statistic, tolerance = 1e-10, label = case$label)
    expect_equal(got$p.value, want$p.value, label = case$label)
  }
})
