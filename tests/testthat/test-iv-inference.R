# first_stage() and test_ar(): the first-stage Wald F against fixest, the
# effective F against Montiel Olea and Pflueger's formula computed
# directly, and the Anderson-Rubin test and set against direct Wald tests
# of the reduced form (feols of y - b x on the instruments).

iv_data <- function(n = 1500, G = 30, strength = c(0.4, 0.3), direct = 0, seed = 1) {
  set.seed(seed)
  d <- data.frame(cl = sample(G, n, TRUE), fe = sample(25, n, TRUE))
  d$z1 <- rnorm(n)
  d$z2 <- rnorm(n)
  d$w <- rnorm(n)
  u <- rnorm(n)
  d$x <- strength[1] * d$z1 + strength[2] * d$z2 + 0.6 * u + rnorm(n) + d$fe / 10
  d$y <- 1 + 0.5 * d$x + d$w + u + d$fe / 5 + direct * d$z2
  d$wt <- runif(n, 0.5, 2)
  d
}

ssc_full <- function() fixest::ssc(K.fixef = "full", G.df = "conventional")

# feols clustered by cl with tavlo's full counting; fixest refuses a NULL
# `weights`, so it is passed only when given
feols_cl <- function(f, d, weights = NULL) {
  if (is.null(weights)) fixest::feols(f, d, cluster = ~ cl, ssc = ssc_full())
  else fixest::feols(f, d, weights = weights, cluster = ~ cl, ssc = ssc_full())
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# the cluster-robust Wald F of the instruments' coefficients in the
# regression of y - b x on w and the instruments with the fixed effects
# absorbed, from fixest
direct_ar <- function(d, b, inst, weights = NULL) {
  d$yt <- d$y - b * d$x
  f <- stats::as.formula(paste("yt ~ w +", paste(inst, collapse = " + "), "| fe"))
  r <- feols_cl(f, d, weights)
  fixest::wald(r, keep = paste0("^(", paste(inst, collapse = "|"), ")$"), print = FALSE)$stat
}

test_that("the first-stage F equals fixest's ivwald and the effective F its formula", {
  skip_if_not_installed("fixest")
  cases <- list(list(w = NULL, inst = "z1 + z2"), list(w = ~ wt, inst = "z1 + z2"),
                list(w = NULL, inst = "z1"))
  for (case in cases) {
    d <- iv_data()
    f <- stats::as.formula(paste("y ~ w | fe | x ~", case$inst))
    fit <- fit_2sls(f, d, weights = case$w, cluster = ~ cl, df_fe = "full",
                    G_df = "conventional")
    fs <- first_stage(fit)
    est <- feols_cl(f, d, case$w)
    iv <- fixest::fitstat(est, "ivwald", simplify = TRUE)
    label <- paste(case$inst, if (!is.null(case$w)) "weighted")
    expect_equal(fs$value[fs$statistic == "F"], unname(iv$stat), tolerance = 1e-8,
                 label = label)
    expect_equal(fs$df2[fs$statistic == "F"], 29)
    # the effective F: Z~ the instruments with w and the fixed effects
    # partialled out on the sqrt(w)-scaled rows, Sigma the clustered HC1
    # covariance of the first stage's instrument coefficients
    sw <- if (is.null(case$w)) rep(1, nrow(d)) else sqrt(d$wt)
    inst <- strsplit(case$inst, " \\+ ")[[1]]
    W <- sw * stats::model.matrix(~ w + factor(fe), d)
    Z <- sw * as.matrix(d[inst])
    Zt <- stats::lm.fit(W, Z)$residuals
    fs_fit <- feols_cl(stats::as.formula(paste("x ~ w +", case$inst, "| fe")), d, case$w)
    pi <- stats::coef(fs_fit)[inst]
    Sigma <- stats::vcov(fs_fit)[inst, inst, drop = FALSE]
    Q <- crossprod(as.matrix(Zt))
    eff <- as.numeric(t(pi) %*% Q %*% pi) / sum(diag(Sigma %*% Q))
    expect_equal(fs$value[fs$statistic == "effective_F"], eff, tolerance = 1e-8, label = label)
  }
})

test_that("the Anderson-Rubin test and set agree with direct Wald tests of the reduced form", {
  skip_if_not_installed("fixest")
  # strong instruments: a bounded interval; an irrelevant instrument: the
  # whole line or two rays; an instrument with a direct effect on y and
  # strong instruments: the empty set
  cases <- list(
    list(label = "strong", strength = c(0.4, 0.3), direct = 0, inst = c("z1", "z2"),
         kind = "bounded"),
    list(label = "weak, one instrument", strength = c(0.02, 0), direct = 0, inst = "z1",
         kind = "unbounded"),
    list(label = "weak, two instruments", strength = c(0.03, 0.01), direct = 0,
         inst = c("z1", "z2"), kind = "unbounded"),
    list(label = "weaker, two instruments", strength = c(0.08, 0), direct = 0,
         inst = c("z1", "z2"), kind = "two rays", seed = 1),
    list(label = "rejected model", strength = c(1, 1), direct = 2, inst = c("z1", "z2"),
         kind = "empty"))
  for (case in cases) {
    d <- iv_data(strength = case$strength, direct = case$direct, seed = case$seed %||% 3)
    f <- stats::as.formula(paste("y ~ w | fe | x ~", paste(case$inst, collapse = " + ")))
    fit <- fit_2sls(f, d, cluster = ~ cl, df_fe = "full", G_df = "conventional")
    ar <- test_ar(fit, value = 0.5)
    q <- length(case$inst)
    expect_equal(ar$statistic, direct_ar(d, 0.5, case$inst), tolerance = 1e-8,
                 label = case$label)
    expect_equal(c(ar$df1, ar$df2), c(q, 29))
    expect_equal(ar$p.value, stats::pf(ar$statistic, q, 29, lower.tail = FALSE))
    crit <- stats::qf(0.95, q, 29)
    set <- ar$set
    if (case$kind == "empty") {
      expect_equal(nrow(set), 0L, label = case$label)
    } else if (case$kind == "two rays") {
      expect_equal(nrow(set), 2L, label = case$label)
      expect_equal(c(set$conf.low[1], set$conf.high[2]), c(-Inf, Inf))
      expect_true(all(is.finite(c(set$conf.high[1], set$conf.low[2]))))
    } else if (case$kind == "bounded") {
      expect_equal(nrow(set), 1L)
      expect_true(all(is.finite(unlist(set))))
    } else {
      expect_true(any(is.infinite(unlist(set))), label = case$label)
    }
    # every finite end is where F crosses the critical value
    for (b in unlist(set)[is.finite(unlist(set))])
      expect_equal(direct_ar(d, b, case$inst), crit, tolerance = 1e-6, label = case$label)
    # membership on a grid matches F <= crit
    grid <- c(-1e4, -50, -5, seq(-2, 3, by = 0.25), 5, 50, 1e4)
    inside <- vapply(grid, function(b)
      any(set$conf.low <= b & b <= set$conf.high), logical(1))
    F_grid <- vapply(grid, function(b) direct_ar(d, b, case$inst), numeric(1))
    expect_equal(inside, F_grid <= crit, label = case$label)
    td <- generics::tidy(ar)
    expect_named(td, c("term", "statistic", "df1", "df2", "p.value", "conf.low", "conf.high"))
    expect_equal(nrow(td), max(1L, nrow(set)))
    out <- paste(utils::capture.output(print(ar)), collapse = "\n")
    expect_match(out, "clustered by cl \\(30 clusters\\)")
    if (case$kind == "empty") {
      expect_true(all(is.na(td$conf.low)))
      expect_match(out, "empty")
    }
  }
})

test_that("the Anderson-Rubin test of two endogenous regressors is the joint test", {
  skip_if_not_installed("fixest")
  d <- iv_data()
  d$x2 <- d$z2 + rnorm(nrow(d))
  d$y <- d$y + 0.2 * d$x2
  d$z3 <- rnorm(nrow(d))
  fit <- fit_2sls(y ~ w | fe | x + x2 ~ z1 + z2 + z3, d, cluster = ~ cl, df_fe = "full",
                  G_df = "conventional")
  ar <- test_ar(fit, value = c(0.5, 0.2))
  d$yt <- d$y - 0.5 * d$x - 0.2 * d$x2
  r <- feols_cl(yt ~ w + z1 + z2 + z3 | fe, d)
  expect_equal(ar$statistic, fixest::wald(r, keep = "^z", print = FALSE)$stat,
               tolerance = 1e-8)
  expect_null(ar$set)
  fs <- first_stage(fit)
  expect_equal(fs$statistic, c("F", "F"))
  expect_equal(fs$term, c("x", "x2"))
})

test_that("first_stage() and test_ar() refuse what they cannot use", {
  d <- iv_data(n = 300)
  fit <- fit_2sls(y ~ w | fe | x ~ z1 + z2, d, cluster = ~ cl)
  ols <- fit_ols(y ~ w | fe, d)
  cases <- list(
    list(quote(first_stage(ols)), "needs a fit of fit_2sls\\(\\)"),
    list(quote(test_ar(ols)), "needs a fit of fit_2sls\\(\\)"),
    list(quote(test_ar(fit, "w")), "'parm' must name endogenous regressors"),
    list(quote(test_ar(fit, value = Inf)), "'value' must be 1 finite"),
    list(quote(test_ar(fit, value = NA_real_)), "'value' must be 1 finite"),
    list(quote(test_ar(fit, level = 1.5)), "'level' must be a number between 0 and 1"),
    list(quote(test_ar(fit, type = "HC9")), "'type'"),
    list(quote(print(first_stage(fit), foo = 1)), "has no argument 'foo'"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("the summary of a 2SLS fit prints its first stage and glance() its R-squared", {
  skip_if_not_installed("fixest")
  d <- iv_data()
  fit <- fit_2sls(y ~ w | fe | x ~ z1 + z2, d, cluster = ~ cl)
  cases <- list(list(args = list(), cluster = ~ cl), list(args = list(vcov = "hetero"),
                                                          cluster = NULL))
  for (case in cases) {
    out <- paste(utils::capture.output(print(do.call(summary, c(list(fit), case$args)))),
                 collapse = "\n")
    fs <- if (is.null(case$cluster)) tavlo:::first_stage_of(
            tavlo:::iv_setup(fit, NULL, NULL, "test")) else first_stage(fit)
    expect_match(out, sprintf("First stage, x: Wald F of the excluded instruments %s on 2 and %s df; effective F %s",
                              format(signif(fs$value[1], 4)), format(fs$df2[1], big.mark = ","),
                              format(signif(fs$value[2], 4))), fixed = TRUE)
  }
  # the heteroskedasticity-robust first stage: fixest's ivwald without clusters
  est <- fixest::feols(y ~ w | fe | x ~ z1 + z2, d, vcov = "hetero")
  fs <- tavlo:::first_stage_of(tavlo:::iv_setup(fit, NULL, NULL, "test"))
  expect_equal(fs$value[1], unname(fixest::fitstat(est, "ivwald", simplify = TRUE)$stat),
               tolerance = 1e-8)
  # R-squared: 1 - SSR/SST of the structural residuals
  e <- stats::residuals(fixest::feols(y ~ w | fe | x ~ z1 + z2, d))
  expect_equal(generics::glance(fit)$r.squared, 1 - sum(e^2) / sum((d$y - mean(d$y))^2),
               tolerance = 1e-12)
})
