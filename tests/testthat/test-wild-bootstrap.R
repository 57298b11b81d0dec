# The wild cluster bootstrap against a brute-force oracle: for each draw v,
# the bootstrap response y* = X b~ + v_g u_g is refitted by lm() with the
# fixed effects as dummies and its clustered t is computed by
# sandwich::vcovCL() (same type, cadjust = TRUE), the definition of the
# test in Cameron, Gelbach and Miller (2008) and MacKinnon and Webb (2017).

# The oracle's t* for the draws of `res` (columns of res$draws, rows in the
# order of res$clusters), and its p-value by the same counting rule.
wild_oracle <- function(res, d, rhs, parm, boot, cov, w = NULL) {
  form <- stats::as.formula(paste("y ~", rhs))
  d$wt <- if (is.null(w)) rep(1, nrow(d)) else w
  fit <- stats::lm(form, d, weights = wt)
  X <- stats::model.matrix(fit)
  if (res$bootstrap == "WCR") {
    others <- X[, colnames(X) != parm, drop = FALSE]
    r <- stats::lm.wfit(others, d$y - res$value * X[, parm], d$wt)
    u <- r$residuals
    b0 <- res$value
  } else {
    u <- stats::residuals(fit)
    b0 <- stats::coef(fit)[[parm]]
  }
  dgp <- d$y - u
  g <- match(d[[boot]], res$clusters)
  t_boot <- apply(res$draws, 2, function(v) {
    d$y <- dgp + v[g] * u
    f <- stats::lm(form, d, weights = wt)
    V <- sandwich::vcovCL(f, cluster = d[cov], type = res$type, cadjust = TRUE)
    (stats::coef(f)[[parm]] - b0) / sqrt(V[parm, parm])
  })
  V <- sandwich::vcovCL(fit, cluster = d[cov], type = res$type, cadjust = TRUE)
  t_obs <- (stats::coef(fit)[[parm]] - res$value) / sqrt(V[parm, parm])
  list(t_boot = t_boot, t_obs = t_obs,
       p = mean(abs(t_boot) >= abs(t_obs) * (1 - 1e-9)))
}

test_that("the bootstrap t statistics equal those of refitting every draw", {
  skip_if_not_installed("sandwich")
  d <- wild_data()
  cases <- list(
    list(label = "WCR rademacher, firm + year, state", rhs = "x1 + x2 | firm + year",
         fit_cl = "state", boot = NULL, bootstrap = "WCR", weights = "rademacher",
         type = "HC1", parm = "x1", value = 0.2),
    list(label = "WCU mammen, firm + year, covariance by firm", rhs = "x1 + x2 | firm + year",
         fit_cl = "firm", boot = "state", bootstrap = "WCU", weights = "mammen",
         type = "HC1", parm = "x2", value = -1),
    list(label = "WCR webb, firm, covariance by firm", rhs = "x1 + x2 | firm",
         fit_cl = "firm", boot = "state", bootstrap = "WCR", weights = "webb",
         type = "HC0", parm = "x1", value = 0),
    list(label = "WCU normal, year (not nested)", rhs = "x1 + x2 | year",
         fit_cl = "state", boot = NULL, bootstrap = "WCU", weights = "normal",
         type = "HC1", parm = "x1", value = 0),
    list(label = "WCR normal, year, covariance by firm", rhs = "x1 + x2 | year",
         fit_cl = "firm", boot = "state", bootstrap = "WCR", weights = "normal",
         type = "HC1", parm = "x2", value = -0.5),
    list(label = "WCR rademacher, weighted, firm + year", rhs = "x1 + x2 | firm + year",
         fit_cl = "state", boot = NULL, bootstrap = "WCR", weights = "rademacher",
         type = "HC1", parm = "x1", value = 0, w = TRUE),
    list(label = "WCU rademacher, covariance by firm and year", rhs = "x1 + x2 | firm",
         fit_cl = c("firm", "year"), boot = "state", bootstrap = "WCU",
         weights = "rademacher", type = "HC1", parm = "x2", value = 0),
    list(label = "WCU webb, fit without clusters", rhs = "x1 + x2 | firm + year",
         fit_cl = NULL, boot = "state", bootstrap = "WCU", weights = "webb",
         type = "HC1", parm = "x1", value = 0),
    list(label = "WCR mammen, bootstrap by firm, covariance by state",
         rhs = "x1 + x2 | firm + year", fit_cl = "state", boot = "firm", bootstrap = "WCR",
         weights = "mammen", type = "HC1", parm = "x2", value = 0),
    list(label = "WCR webb, lm fit", rhs = NULL, fit_cl = NULL, boot = "state",
         bootstrap = "WCR", weights = "webb", type = "HC1", parm = "x1", value = 0.5))
  for (cs in cases) {
    w <- if (isTRUE(cs$w)) d$w
    if (is.null(cs$rhs)) {
      fit <- stats::lm(y ~ x1 + x2, d)
      rhs <- "x1 + x2"
      cl <- d$state
    } else {
      # the refits' lm with dummies counts every level in k, and sandwich
      # adjusts each dimension by its own G: the fit states that convention
      fit <- fit_ols(stats::as.formula(paste("y ~", cs$rhs)), d, weights = w,
                     cluster = if (!is.null(cs$fit_cl)) stats::reformulate(cs$fit_cl),
                     df_fe = "full", G_df = "conventional")
      rhs <- sub(" | ", " + ", cs$rhs, fixed = TRUE)
      cl <- if (is.null(cs$boot)) NULL else stats::as.formula(paste("~", cs$boot))
    }
    # both forms of the quadratic forms (G x G, and per draw from the
    # cluster sums) against the same refits
    # (in R, and natively where the design allows it, which keeps no draws)
    ref <- NULL
    for (form in c("gram", "draws", "native")) {
      label <- paste(cs$label, form)
      old <- options(tavlo.wild_form = form)
      set.seed(11)
      res <- test_wild(fit, cs$parm, value = cs$value, B = 15, cluster = cl,
                       bootstrap = cs$bootstrap, weights = cs$weights, type = cs$type,
                       conf_int = FALSE, keep_draws = form != "native")
      options(old)
      if (form == "native") {
        if (res$form == "native") {
          expect_null(res$draws)
          expect_equal(res$t_boot, unname(ref$t_boot), tolerance = 1e-10, label = label)
          expect_equal(res$statistic, ref$t_obs, tolerance = 1e-10, label = label)
        }
        next
      }
      expect_identical(res$form, form, label = label)
      expect_false(res$enumerated, label = label)
      # without the fit's clustering, the t statistics are clustered by the
      # bootstrap's
      cov <- if (is.null(cs$fit_cl)) cs$boot else cs$fit_cl
      boot <- if (is.null(cs$boot)) cs$fit_cl else cs$boot
      expect_identical(dim(res$draws), c(length(unique(d[[boot]])), 15L), label = label)
      if (is.null(ref)) ref <- wild_oracle(res, d, rhs, cs$parm, boot, cov, w)
      expect_equal(res$t_boot, unname(ref$t_boot), tolerance = 1e-10, label = label)
      expect_equal(res$statistic, ref$t_obs, tolerance = 1e-10, label = label)
    }
    expect_equal(res$G_cov[seq_along(cov)],
                 vapply(cov, function(v) length(unique(d[[v]])), integer(1)),
                 ignore_attr = TRUE, label = cs$label)
  }
})

test_that("the draws have each weight kind's distribution", {
  d <- wild_data()
  fit <- fit_ols(y ~ x1 + x2 | firm, d, cluster = ~ state)
  support <- list(rademacher = c(-1, 1),
                  mammen = c(-(sqrt(5) - 1) / 2, (sqrt(5) + 1) / 2),
                  webb = c(-sqrt(1.5), -1, -sqrt(0.5), sqrt(0.5), 1, sqrt(1.5)))
  for (kind in c(names(support), "normal")) {
    set.seed(5)
    v <- test_wild(fit, "x1", B = 4000, weights = kind, conf_int = FALSE,
                   keep_draws = TRUE)$draws
    # every kind has mean 0 and variance 1 (Mammen also third moment 1)
    expect_equal(mean(v), 0, tolerance = 0.02, label = kind)
    expect_equal(mean(v^2), 1, tolerance = 0.04, label = kind)
    if (kind %in% names(support)) {
      expect_setequal(unique(as.vector(v)), support[[kind]])
      expect_equal(as.vector(table(v)) / length(v),
                   if (kind == "mammen") c((sqrt(5) + 1) / (2 * sqrt(5)),
                                           (sqrt(5) - 1) / (2 * sqrt(5)))
                   else rep(1 / length(support[[kind]]), length(support[[kind]])),
                   tolerance = 0.03, label = kind)
    }
    set.seed(5)
    again <- test_wild(fit, "x1", B = 4000, weights = kind, conf_int = FALSE,
                       keep_draws = TRUE)$draws
    expect_identical(v, again, label = paste(kind, "with the same seed"))
  }
})

test_that("with 2^G <= B every Rademacher draw is enumerated and the p-value is exact", {
  skip_if_not_installed("sandwich")
  d <- wild_data()
  # every level counted in k, as in the refits' lm with dummies
  fit <- fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ state, df_fe = "full")
  for (bootstrap in c("WCR", "WCU")) {
    set.seed(1)
    res <- test_wild(fit, "x1", value = 0.1, bootstrap = bootstrap, conf_int = FALSE,
                     keep_draws = TRUE)
    set.seed(2)
    other <- test_wild(fit, "x1", value = 0.1, bootstrap = bootstrap, conf_int = FALSE)
    expect_true(res$enumerated)
    expect_identical(res$B, 256L)
    expect_identical(other$p.value, res$p.value)
    expect_identical(anyDuplicated(t(res$draws)), 0L)
    ref <- wild_oracle(res, d, "x1 + x2 + firm + year", "x1", "state", "state")
    expect_equal(res$t_boot, unname(ref$t_boot), tolerance = 1e-10, label = bootstrap)
    expect_identical(res$p.value, ref$p, label = bootstrap)
    if (bootstrap == "WCR") {
      # v = 1 and v = -1 give back the data: t* = t and -t
      ends <- c(which(colSums(res$draws) == 8), which(colSums(res$draws) == -8))
      expect_equal(res$t_boot[ends], c(1, -1) * res$statistic, tolerance = 1e-10)
    }
    p <- vapply(c("two.sided", "equal-tailed", "greater", "less"), function(alt)
      test_wild(fit, "x1", value = 0.1, bootstrap = bootstrap, alternative = alt,
                conf_int = FALSE)$p.value, numeric(1))
    t <- ref$t_obs
    tb <- ref$t_boot
    upper <- mean(tb >= t - 1e-9 * abs(t))
    lower <- mean(tb <= t + 1e-9 * abs(t))
    expect_identical(unname(p), c(ref$p, min(1, 2 * min(upper, lower)), upper, lower),
                     label = paste(bootstrap, "alternatives"))
  }
})

test_that("the interval's ends are where the p-value crosses 1 - level", {
  d <- wild_data()
  fit <- fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ firm)
  cases <- list(list(bootstrap = "WCR", alternative = "two.sided", weights = "webb"),
                list(bootstrap = "WCU", alternative = "equal-tailed", weights = "mammen"),
                list(bootstrap = "WCR", alternative = "greater", weights = "normal"),
                list(bootstrap = "WCR", alternative = "less", weights = "rademacher"))
  for (cs in cases) {
    label <- paste(cs$bootstrap, cs$alternative)
    run <- function(value, conf_int = FALSE) {
      set.seed(8)
      test_wild(fit, "x2", value = value, B = 499, cluster = ~ state,
                bootstrap = cs$bootstrap, weights = cs$weights,
                alternative = cs$alternative, conf_int = conf_int, level = 0.9)
    }
    res <- run(0, conf_int = TRUE)
    ci <- res$conf.int
    expect_true(ci[1] < res$estimate && res$estimate < ci[2], label = label)
    for (side in 1:2) {
      if (!is.finite(ci[side])) {
        expect_identical(ci[side], c(-Inf, Inf)[side], label = label)
        expect_identical(side, if (cs$alternative == "greater") 2L else 1L, label = label)
        next
      }
      # p(value) is a step function: within the search's tolerance (1e-8 se)
      # of the end, it is >= 1 - level inside and below it outside
      step <- c(-1, 1)[side] * 1e-7 * res$std.error
      inside <- run(ci[side] - step)$p.value
      outside <- run(ci[side] + step)$p.value
      expect_gte(inside, 0.1 - 1e-12)
      expect_lt(outside, 0.1)
    }
  }
})

test_that("print, tidy and plot show the test", {
  d <- wild_data()
  fit <- fit_ols(y ~ x1 + x2 | firm, d, cluster = ~ state)
  res <- test_wild(fit, "x1", B = 999)
  out <- utils::capture.output(print(res))
  expect_match(out[1], "WCR, Rademacher weights, 256 draws, all 2^G enumerated", fixed = TRUE)
  expect_true(any(grepl("exact", out)))
  expect_true(any(grepl(format(res$conf.int[1], digits = 4), out, fixed = TRUE)))
  tab <- tidy.tavlo_wild(res)
  expect_identical(names(tab), c("term", "estimate", "statistic", "p.value", "conf.low",
                                 "conf.high", "B", "bootstrap", "weights"))
  expect_identical(nrow(tab), 1L)
  expect_equal(unlist(tab[c("estimate", "statistic", "p.value", "conf.low", "conf.high")]),
               c(estimate = res$estimate, statistic = res$statistic, p.value = res$p.value,
                 conf.low = res$conf.int[1], conf.high = res$conf.int[2]))
  if (requireNamespace("generics", quietly = TRUE))
    expect_identical(generics::tidy(res), tab)
  # a p-value of 0 is shown as below the resolution 1/B, not as a number
  strong <- test_wild(fit_ols(y ~ x2 | firm, d, cluster = ~ state), "x2", value = 5, B = 999,
                      bootstrap = "WCU", weights = "webb", conf_int = FALSE)
  expect_identical(strong$p.value, 0)
  expect_true(any(grepl("p-value < 0.001 (two.sided)", utils::capture.output(print(strong)),
                        fixed = TRUE)))
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  expect_identical(plot(res), res)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  unlink(file)
})

test_that("bad input is refused with an error that names the argument", {
  d <- wild_data()
  d$fz <- as.numeric(d$firm) %% 3                    # constant within firm: absorbed
  fit <- suppressWarnings(fit_ols(y ~ x1 + fz + x2 | firm, d, cluster = ~ state))
  exact <- d
  exact$y <- 2 * exact$x1 + as.numeric(exact$firm)
  fit_exact <- fit_ols(y ~ x1 + x2 | firm, exact, cluster = ~ state)
  fit_lm <- stats::lm(y ~ x1, d)
  cases <- list(
    list(quote(test_wild(fit, "nope")), "'parm': the fit has no coefficient \"nope\""),
    list(quote(test_wild(fit, "fz")), "'parm': the coefficient \"fz\" is not estimated"),
    list(quote(test_wild(fit, c("x1", "x2"))), "'parm' must name one coefficient"),
    list(quote(test_wild(fit)), "'parm' must name the coefficient"),
    list(quote(test_wild(fit, "x1", cluster = rep(1, nrow(d)))), "'cluster' has a single cluster"),
    list(quote(test_wild(fit, "x1", cluster = list(d$state, d$year))),
         "'cluster' must be one clustering dimension"),
    list(quote(test_wild(fit_lm, "x1")), "'cluster' is needed"),
    list(quote(test_wild(fit, "x1", B = 0)), "'B' must be a whole number"),
    list(quote(test_wild(fit, "x1", B = 2.5)), "'B' must be a whole number"),
    list(quote(test_wild(fit, "x1", value = NA)), "'value' must be one finite number"),
    list(quote(test_wild(fit, "x1", value = Inf)), "'value' must be one finite number"),
    list(quote(test_wild(fit, "x1", value = -Inf)), "'value' must be one finite number"),
    list(quote(test_wild(fit, "x1", value = NaN)), "'value' must be one finite number"),
    list(quote(test_wild(fit, "x1", value = c(0, 1))), "'value' must be one finite number"),
    list(quote(test_wild(fit, "x1", keep_draws = NA)), "'keep_draws' must be TRUE or FALSE"),
    list(quote(test_wild(fit, "x1", bootstrap = "pairs")), "'bootstrap' must be one of"),
    list(quote(test_wild(fit, "x1", weights = "uniform")), "'weights' must be one of"),
    list(quote(test_wild(fit, "x1", type = "HC2")), "'type' must be one of"),
    list(quote(test_wild(fit, "x1", alternative = "both")), "'alternative' must be one of"),
    list(quote(test_wild(fit, "x1", conf_int = NA)), "'conf_int' must be TRUE or FALSE"),
    list(quote(test_wild(fit, "x1", level = 1)), "'level' must be a number between 0 and 1"),
    list(quote(test_wild(stats::glm(y ~ x1, data = d), "x1")), "'fit' must be a least-squares"),
    list(quote(test_wild(fit_exact, "x1", value = 2)),
         "'parm': the model with \"x1\" fixed at 'value' fits the response exactly"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = deparse(cs[[1]]))
  # the same exact fit, with the null not at the truth, is tested
  expect_s3_class(test_wild(fit_exact, "x1", value = 0, B = 9, conf_int = FALSE), "tavlo_wild")
})

test_that("a feols fit is bootstrapped as the same fit of fit_ols()", {
  skip_if_not_installed("fixest")
  d <- wild_data(seed = 11)
  cases <- list(
    list(feols = y ~ x1 + x2 | firm + year, ols = y ~ x1 + x2 | firm + year),
    list(feols = y ~ x1 + x2, ols = y ~ x1 + x2)
  )
  for (case in cases) {
    label <- deparse(case$feols)
    est <- fixest::feols(case$feols, d, nthreads = 1, notes = FALSE)
    # a feols fit's HC1 counts k as its ssc() does (fixest's default)
    ref <- fit_ols(case$ols, d, cluster = ~ state, df_fe = "nonnested", G_df = "min")
    for (bootstrap in c("WCR", "WCU")) {
      set.seed(5)
      got <- test_wild(est, "x1", B = 99, cluster = ~ state, bootstrap = bootstrap,
                       weights = "webb", conf_int = FALSE)
      set.seed(5)
      want <- test_wild(ref, "x1", B = 99, bootstrap = bootstrap, weights = "webb",
                        conf_int = FALSE)
      what <- paste(label, bootstrap)
      expect_lt(max(abs(got$t_boot - want$t_boot)), 1e-8, label = what)
      expect_equal(got$p.value, want$p.value, label = what)
    }
  }
  iv <- fixest::feols(y ~ x2 | firm | x1 ~ w, d, nthreads = 1, notes = FALSE)
  # an IV fit is bootstrapped by WRE (test-wild-iv.R), never by WCR
  expect_error(test_wild(iv, "fit_x1", cluster = ~ state, bootstrap = "WCR"),
               "is for least squares; a 2SLS fit is bootstrapped by \"WRE\"", fixed = TRUE)
})

# A small design of G clusters of `size` rows (no fixed effects) for the
# extremes below.
few_clusters <- function(G, size = 12, seed = 2) {
  set.seed(seed)
  d <- data.frame(g = rep(seq_len(G), each = size), x1 = rnorm(G * size), x2 = rnorm(G * size))
  d$y <- 0.5 * d$x1 - d$x2 + rnorm(G * size) * (1 + d$g / G)
  d
}

# p(value) is a step function: within a small distance of a finite end it
# is >= alpha inside and below it outside.
expect_interval_ends <- function(run, res, alpha, label) {
  for (side in 1:2) {
    end <- res$conf.int[side]
    if (!is.finite(end)) next
    step <- c(-1, 1)[side] * 1e-6 * max(res$std.error, abs(end - res$estimate))
    expect_gte(run(end - step)$p.value, alpha - 1e-12, label = paste(label, "inside", side))
    expect_lt(run(end + step)$p.value, alpha, label = paste(label, "outside", side))
  }
}

test_that("with very few clusters no value is rejected, and the interval says so", {
  skip_if_not_installed("sandwich")
  # with G = 3 the 8 draws include v = 1 and v = -1, which give back t and
  # -t at every value: the two-sided p-value is at least 2/8 and the
  # one-sided ones at least 1/8, so at 95% the interval is the whole line
  d <- few_clusters(3)
  fit <- fit_ols(y ~ x1 + x2, d, cluster = ~ g)
  floors <- c(two.sided = 2 / 8, `equal-tailed` = 2 / 8, greater = 1 / 8, less = 1 / 8)
  for (alt in names(floors)) {
    res <- test_wild(fit, "x1", alternative = alt, keep_draws = TRUE)
    expect_identical(res$conf.int, c(-Inf, Inf), label = alt)
    expect_identical(res$p_floor, floors[[alt]], label = alt)
  }
  expect_true(any(grepl("[-Inf, Inf]", utils::capture.output(print(res)), fixed = TRUE)))
  expect_true(any(grepl("unbounded", utils::capture.output(print(res)))))
  # the refits agree: far from the estimate on both sides, p stays at 2/8
  for (value in res$estimate + c(-1e4, -30, 30, 1e4) * res$std.error) {
    got <- test_wild(fit, "x1", value = value, keep_draws = TRUE, conf_int = FALSE)
    ref <- wild_oracle(got, d, "x1 + x2", "x1", "g", "g")
    expect_identical(got$p.value, ref$p, label = format(value))
    expect_gte(got$p.value, 2 / 8)
  }
  # two clusters: the search ends (it once never did), unbounded where the
  # constant draws keep p above alpha, at the crossing otherwise
  d2 <- few_clusters(2, size = 15)
  fit2 <- fit_ols(y ~ x1 + x2, d2, cluster = ~ g)
  cases <- list(list(bootstrap = "WCR", weights = "rademacher"),
                list(bootstrap = "WCR", weights = "mammen"),
                list(bootstrap = "WCR", weights = "normal"),
                list(bootstrap = "WCU", weights = "rademacher"))
  for (cs in cases) {
    label <- paste(cs$bootstrap, cs$weights)
    run <- function(value, conf_int = FALSE) {
      set.seed(4)
      test_wild(fit2, "x1", value = value, B = 99, bootstrap = cs$bootstrap,
                weights = cs$weights, conf_int = conf_int, keep_draws = TRUE)
    }
    res <- run(0, conf_int = TRUE)
    const <- colSums(res$draws != res$draws[rep(1, 2), ]) == 0
    expect_identical(res$p_floor, if (cs$bootstrap == "WCU") 0 else mean(const), label = label)
    expect_identical(all(is.infinite(res$conf.int)), res$p_floor >= 0.05, label = label)
    expect_interval_ends(run, res, 0.05, label)
  }
  # WCU does not impose the null: its t* do not follow the value, so
  # values far enough away are rejected even with 3 clusters
  wcu <- test_wild(fit, "x1", bootstrap = "WCU")
  expect_true(all(is.finite(wcu$conf.int)))
})

test_that("far from the estimate the enumerated p-value keeps its floor of 2/2^G", {
  skip_if_not_installed("sandwich")
  d <- wild_data()
  # every level counted in k, as in the refits' lm with dummies
  fit <- fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ state, df_fe = "full")
  base <- test_wild(fit, "x1", conf_int = FALSE)
  for (form in c("gram", "draws")) {
    old <- options(tavlo.wild_form = form)
    for (t in c(-1e6, -1e5, 1e3, 1e5, 1e6)) {
      label <- paste(form, "t =", t)
      value <- base$estimate - t * base$std.error
      res <- test_wild(fit, "x1", value = value, conf_int = FALSE, keep_draws = TRUE)
      expect_equal(res$statistic, t, tolerance = 1e-9, label = label)
      # v = 1 and v = -1 give back the data: t* = t and -t
      ends <- c(which(colSums(res$draws) == 8), which(colSums(res$draws) == -8))
      expect_equal(res$t_boot[ends], c(1, -1) * t, tolerance = 1e-10, label = label)
      ref <- wild_oracle(res, d, "x1 + x2 + firm + year", "x1", "state", "state")
      expect_identical(res$p.value, ref$p, label = label)
      expect_gte(res$p.value, 2 / 256)
    }
    options(old)
  }
})

test_that("many clusters use the per-draw form, with no G x G matrix", {
  d <- few_clusters(600, size = 2, seed = 7)
  fit <- fit_ols(y ~ x1 + x2, d, cluster = ~ g)
  run <- function(...) {
    set.seed(9)
    test_wild(fit, "x1", B = 499, conf_int = FALSE, ...)
  }
  old <- options(tavlo.wild_form = "gram")
  gram <- run()
  options(tavlo.wild_form = "draws")
  in_r <- run()
  options(old)
  # with too little memory for the 600 x 600 matrices, the per-draw form is
  # chosen (natively), and gives the same statistics, as it does in R;
  # 2,000 clusters and 99 draws choose it by its cost alone
  old <- options(tavlo.max_dense_bytes = 2e6)
  small <- run()
  expect_error(run(keep_draws = TRUE), "use keep_draws = FALSE", fixed = TRUE)
  options(old)
  expect_identical(c(gram$form, in_r$form, small$form), c("gram", "draws", "native"))
  expect_equal(small$t_boot, gram$t_boot, tolerance = 1e-10)
  expect_equal(in_r$t_boot, gram$t_boot, tolerance = 1e-10)
  expect_identical(small$p.value, gram$p.value)
  big <- fit_ols(y ~ x1 + x2, few_clusters(2000, size = 2), cluster = ~ g)
  expect_identical(test_wild(big, "x1", B = 99, conf_int = FALSE)$form, "native")
  # a fixed effect nested in the bootstrap clusters drops out of the pieces;
  # one that crosses them stays (against the G x G form)
  d$pair <- factor((d$g - 1) %/% 2)
  d$half <- factor(rep(1:2, 600))
  for (f in list(y ~ x1 + x2 | pair, y ~ x1 + x2 | pair + half)) {
    fe_fit <- fit_ols(f, d, cluster = ~ g)
    res <- lapply(c("gram", "draws"), function(form) {
      old <- options(tavlo.wild_form = form)
      on.exit(options(old))
      set.seed(3)
      test_wild(fe_fit, "x2", B = 99, cluster = ~ pair, conf_int = FALSE)
    })
    expect_equal(res[[2]]$t_boot, res[[1]]$t_boot, tolerance = 1e-10, label = deparse(f))
  }
})

test_that("the draws are made in blocks and kept only when asked", {
  d <- wild_data()
  fit <- fit_ols(y ~ x1 + x2 | firm, d, cluster = ~ firm)
  for (kind in wild_weight_kinds_all <- c("rademacher", "mammen", "webb", "normal")) {
    run <- function(block = NULL, keep = TRUE) {
      old <- options(tavlo.wild_block = block)
      on.exit(options(old))
      set.seed(6)
      test_wild(fit, "x1", B = 301, cluster = ~ state, weights = kind, conf_int = FALSE,
                keep_draws = keep)
    }
    whole <- run()
    blocks <- run(block = 8 * 7)                      # 7 draws a block
    lean <- run(keep = FALSE)
    expect_identical(blocks$draws, whole$draws, label = kind)
    expect_identical(blocks$t_boot, whole$t_boot, label = kind)
    expect_identical(lean$t_boot, whole$t_boot, label = kind)
    expect_null(lean$draws)
  }
  # the kept result holds the B statistics, not the G x B draws
  big <- fit_ols(y ~ x1 + x2, few_clusters(500, size = 2), cluster = ~ g)
  res <- test_wild(big, "x1", B = 2000, conf_int = FALSE)
  expect_lt(as.numeric(utils::object.size(res)), 8 * 500 * 2000 / 20)
})

test_that("plot() draws the p-value by value and the histogram, on any device", {
  d <- wild_data()
  fit <- fit_ols(y ~ x1 + x2 | firm, d, cluster = ~ state)
  set.seed(1)
  res <- test_wild(fit, "x1", value = 3, B = 999, weights = "webb", bootstrap = "WCU")
  expect_identical(res$p.value, 0)
  cv <- res$p_curve
  expect_true(all(c(res$conf.int, res$value, res$estimate) >= min(cv$value)) &&
                all(c(res$conf.int, res$value, res$estimate) <= max(cv$value)))
  # the curve is the test at each value
  at <- cv$value[c(5, 100, 200)]
  expect_identical(cv$p.value[c(5, 100, 200)], vapply(at, function(v) {
    set.seed(1)
    test_wild(fit, "x1", value = v, B = 999, weights = "webb", bootstrap = "WCU",
              conf_int = FALSE)$p.value
  }, numeric(1)))
  expect_identical(tavlo:::wild_p_is(0, 999), "p < 0.001")
  expect_identical(tavlo:::wild_p_is(0.25, 8), "p = 0.25")
  for (which in c("both", "p_value", "histogram")) {
    file <- tempfile(fileext = ".png")
    grDevices::png(file, width = 900, height = 450)
    expect_identical(plot(res, which = which), res)
    grDevices::dev.off()
    expect_gt(file.size(file), 1000)
    unlink(file)
  }
  expect_error(plot(res, which = "qq"), "'which' must be one of", fixed = TRUE)
})

test_that("the native replications refuse malformed input with an R error", {
  call <- function(...) .Call(tavlo:::`_tavlo_wild_replications`, ...)
  num <- matrix(1, 4, 1)
  W <- list(matrix(1, 2, 4))
  P <- matrix(1, 4, 1)
  Q <- list(matrix(1, 4, 2))
  good <- call(num, W, P, Q, list(NULL), 1, c(16, 0, 1))
  expect_identical(dim(good), c(16L, 6L))
  cases <- list(
    list(list(1:4, W, P, Q, list(NULL), 1, c(16, 0, 1)), "num must be a double matrix"),
    list(list(num, list(matrix(1, 2, 3)), P, Q, list(NULL), 1, c(16, 0, 1)), "W must be k x G"),
    list(list(num, W, P, list(matrix(1, 3, 2)), list(NULL), 1, c(16, 0, 1)),
         "Q must be G x k"),
    list(list(num, W, P, Q, list(c(1L, 2L, 9L, 1L)), 1, c(16, 0, 1)), "outside 1..H"),
    list(list(num, W, P, Q, list(NULL), 1:2, c(16, 0, 1)), "one factor per term"),
    list(list(num, W, P, Q, list(NULL), 1, c(15, 0, 1)), "B = 2^G"),
    list(list(num, W, P, Q, list(NULL), 1, c(16, 7, 0)), "control must be"))
  for (cs in cases)
    expect_error(do.call(call, cs[[1]]), cs[[2]], fixed = TRUE, label = cs[[2]])
})
