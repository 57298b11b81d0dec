# The counting conventions: with absorbed fixed effects every fit defaults
# to fixest's default ssc() (fixed effects nested in a cluster not counted,
# G.df = "min"); lm fits keep sandwich's. Cluster formulas read a^b as one
# clustering; arguments a method does not take, and strings in the place of
# the clusters, are errors that name them; a multiway covariance that is
# not positive semi-definite warns.

# A panel of firms in states over years, with firm- and year-level shocks
# strong enough that every multiway covariance here is positive definite
# (fixest would otherwise repair it, and the comparison would not hold).
conv_data <- function(n = 400, seed = 311) {
  set.seed(seed)
  d <- data.frame(firm = sample(30, n, replace = TRUE), year = sample(6, n, replace = TRUE))
  d$state <- d$firm %% 5 + 1                        # firms nested in states
  d$x <- rnorm(n) + rnorm(30)[d$firm] + rnorm(6)[d$year]
  d$z <- rnorm(n) + 0.5 * d$x
  d$iv <- rnorm(n)
  d$endo <- d$iv + 0.5 * rnorm(n) + rnorm(30)[d$firm]
  d$y <- 0.5 * d$x - 0.2 * d$z + 0.3 * d$endo + rnorm(30)[d$firm] + rnorm(6)[d$year] +
    rnorm(30)[d$firm] * d$x + rnorm(n, sd = 1 + abs(d$x))
  d
}

# fixest's covariance with the names of ours (fixest names a 2SLS fit's
# endogenous regressors fit_*, and puts them first)
fixest_V <- function(fx, names) {
  V <- unclass(stats::vcov(fx))
  attributes(V) <- attributes(V)[c("dim", "dimnames")]
  nm <- sub("^fit_", "", rownames(V))
  dimnames(V) <- list(nm, nm)
  V[names, names]
}

# one-way, nested and not; two-way with both fixed effects nested; firm
# nested in state beside cells in which no fixed effect is nested
conv_clusters <- list(~ firm, ~ state, ~ firm + year, ~ firm^year, ~ state + firm^year)

test_that("with absorbed fixed effects the fits default to fixest's default ssc()", {
  skip_if_not_installed("fixest")
  d <- conv_data()
  for (cl in conv_clusters) {
    label <- deparse(cl)
    # oracle: feols() with fixest's default ssc(), one-way and multiway
    fx <- fixest::feols(y ~ x + z | firm + year, d, cluster = cl, nthreads = 1)
    fit <- expect_silent(fit_ols(y ~ x + z | firm + year, d, cluster = cl))
    expect_lt(rel_diff(vcov(fit), fixest_V(fx, c("x", "z"))), 1e-8, label = label)
    expect_lt(rel_diff(vcov_robust(fx, cluster = cl), fixest_V(fx, c("x", "z"))), 1e-8,
              label = paste("feols method", label))
    fi <- fixest::feols(y ~ x + z | firm + year | endo ~ iv, d, cluster = cl, nthreads = 1)
    f2 <- fit_2sls(y ~ x + z | firm + year | endo ~ iv, d, cluster = cl)
    expect_lt(rel_diff(vcov(f2), fixest_V(fi, names(coef(f2)))), 1e-8, label = paste("2SLS", label))
    expect_lt(rel_diff(vcov_robust(fi, cluster = cl), unclass(vcov(fi))), 1e-8,
              label = paste("feols IV method", label))
  }
  # heteroskedasticity-robust: nothing is nested, fixest counts every level
  fx <- fixest::feols(y ~ x + z | firm + year, d, vcov = "hetero", nthreads = 1)
  expect_lt(rel_diff(vcov(fit_ols(y ~ x + z | firm + year, d)), fixest_V(fx, c("x", "z"))), 1e-8)
})

test_that("df_fe = \"full\" and G_df = \"conventional\" keep sandwich's counting on the lm with dummies", {
  skip_if_not_installed("sandwich")
  d <- conv_data(seed = 312)
  ref <- lm(y ~ x + z + factor(firm) + factor(year), d)
  for (cl in list(~ firm, ~ firm + year, ~ state + year)) {
    label <- deparse(cl)
    V_ref <- sandwich::vcovCL(ref, cluster = cl)[c("x", "z"), c("x", "z")]
    fit <- fit_ols(y ~ x + z | firm + year, d, cluster = cl, df_fe = "full",
                   G_df = "conventional")
    expect_lt(rel_diff(vcov(fit), V_ref), 1e-10, label = label)
    # the default fit gives the same with these options through vcov()
    default <- fit_ols(y ~ x + z | firm + year, d, cluster = cl)
    expect_lt(rel_diff(vcov(default, df_fe = "full", G_df = "conventional"), V_ref), 1e-10,
              label = label)
    # and the defaults differ: the firm fixed effects are nested in every clustering
    expect_gt(rel_diff(vcov(default), V_ref), 1e-3, label = label)
  }
  # without fixed effects the defaults stay sandwich's: conventional G per term
  lmf <- lm(y ~ x + z, d)
  expect_lt(rel_diff(vcov(fit_ols(y ~ x + z, d, cluster = ~ firm + year)),
                     sandwich::vcovCL(lmf, cluster = ~ firm + year)), 1e-10)
  expect_lt(rel_diff(vcov_robust(lmf, cluster = ~ firm + year),
                     sandwich::vcovCL(lmf, cluster = ~ firm + year)), 1e-10)
})

test_that("the chunked and two-step fits follow the same defaults", {
  skip_if_not_installed("fixest")
  skip_if_not_installed("future.apply")
  d <- conv_data(seed = 313)
  chunks <- split(d, rep(1:3, length.out = nrow(d)))
  for (cl in list(~ firm, ~ firm + year, ~ state + firm^year)) {
    label <- deparse(cl)
    fx <- fixest::feols(y ~ x + z | firm + year, d, cluster = cl, nthreads = 1)
    ch <- fit_ols_chunked(y ~ x + z | firm + year, chunks, cluster = cl)
    expect_lt(rel_diff(vcov(ch), fixest_V(fx, c("x", "z"))), 1e-8, label = label)
    ch_full <- fit_ols_chunked(y ~ x + z | firm + year, chunks, cluster = cl,
                               df_fe = "full", G_df = "conventional")
    expect_lt(rel_diff(vcov(ch_full), vcov(fit_ols(y ~ x + z | firm + year, d, cluster = cl,
                                                   df_fe = "full", G_df = "conventional"))),
              1e-8, label = label)
  }
  # (two-way, this IV fit's covariance is not positive definite)
  for (cl in list(~ firm, ~ state + firm^year)) {
    fi <- fixest::feols(y ~ x + z | firm + year | endo ~ iv, d, cluster = cl, nthreads = 1)
    c2 <- fit_2sls_chunked(y ~ x + z | firm + year | endo ~ iv, chunks, cluster = cl)
    expect_lt(rel_diff(vcov(c2), fixest_V(fi, names(coef(c2)))), 1e-8, label = deparse(cl))
  }
  # two-step: the second stage's own covariance (uncorrected) is the feols
  # fit of the second stage on the generated regressor, with fixest's ssc()
  fit <- fit_twostep(endo ~ iv + x, y ~ x + endo_hat | firm + year, d, generated = "endo_hat",
                     cluster = ~ firm + year)
  fx <- fixest::feols(y ~ x + endo_hat | firm + year, fit$data, cluster = ~ firm + year,
                      nthreads = 1)
  expect_lt(rel_diff(vcov(fit, corrected = FALSE), fixest_V(fx, c("x", "endo_hat"))), 1e-8)
  full <- vcov(fit, df_fe = "full", G_df = "conventional")
  expect_gt(rel_diff(vcov(fit), full), 1e-3)
  expect_lt(rel_diff(full, vcov(fit_twostep(endo ~ iv + x, y ~ x + endo_hat | firm + year, d,
                                            generated = "endo_hat", cluster = ~ firm + year,
                                            df_fe = "full", G_df = "conventional"))), 1e-12)
})

test_that("nonnested and none count as fixest with fixed effects in unconnected groups", {
  skip_if_not_installed("fixest")
  # fixest's own case of two irregular fixed effects in two groups, clustered
  # by fe1: K = 6 (x and fe2's 5 levels) with or without K.exact, 1 with "none"
  d <- groups_data()
  est <- fixest::feols(y ~ x | fe1 + fe2, d, nthreads = 1)
  cases <- list(
    list(df_fe = "nonnested", ssc = fixest::ssc()),
    list(df_fe = "nonnested", ssc = fixest::ssc(K.exact = TRUE)),
    list(df_fe = "none", ssc = fixest::ssc(K.fixef = "none")),
    list(df_fe = "full", ssc = fixest::ssc(K.fixef = "full", K.exact = TRUE)))
  for (case in cases) {
    ref <- unclass(vcov(est, cluster = ~ fe1, ssc = case$ssc))[1, 1]
    expect_lt(abs(vcov_robust(est, cluster = ~ fe1, df_fe = case$df_fe)[1, 1] / ref - 1), 1e-10,
              label = case$df_fe)
    fit <- fit_ols(y ~ x | fe1 + fe2, d, cluster = ~ fe1, df_fe = case$df_fe)
    expect_lt(abs(vcov(fit)[1, 1] / ref - 1), 1e-10, label = case$df_fe)
  }
  expect_equal(vcov(est, cluster = ~ fe1)[1, 1], 0.010740734, tolerance = 1e-7)
  # the summary says how k was counted
  fit <- fit_ols(y ~ x | fe1 + fe2, d, cluster = ~ fe1)
  out <- capture.output(summary(fit))
  expect_true(any(grepl(paste0("Counting: k = 6 counts 1 coefficient + 5 for the fixed effects ",
                               "(fe1 nested in the clusters and not counted"), out, fixed = TRUE)))
  full <- capture.output(summary(fit_ols(y ~ x | fe1 + fe2, d, cluster = ~ fe1 + cl,
                                         df_fe = "full", G_df = "conventional")))
  expect_true(any(grepl(paste0("k = 7 counts 1 coefficient + 6 for the fixed effects (all their ",
                               "levels: df_fe = \"full\"); G/(G - 1) with each clustering's own ",
                               "G (G_df = \"conventional\")"), full, fixed = TRUE)))
})

test_that("G_df reaches the lm method, which equals fixest without fixed effects", {
  skip_if_not_installed("fixest")
  d <- conv_data(seed = 314)
  lmf <- lm(y ~ x + z, d)
  for (cl in list(~ firm + year, ~ state + year, ~ state + firm^year)) {
    fx <- fixest::feols(y ~ x + z, d, cluster = cl, nthreads = 1)
    expect_lt(rel_diff(vcov_robust(lmf, cluster = cl, G_df = "min"),
                       fixest_V(fx, names(coef(lmf)))), 1e-8, label = deparse(cl))
  }
  # the option is not dropped: sandwich's default differs from it (with ~
  # state + firm^year the cells' term and the intersection's cancel, so it
  # would not show there)
  expect_gt(rel_diff(vcov_robust(lmf, cluster = ~ firm + year),
                     vcov_robust(lmf, cluster = ~ firm + year, G_df = "min")), 1e-3)
})

test_that("a^b in a cluster formula is one clustering by the combinations, everywhere", {
  skip_if_not_installed("fixest")
  skip_if_not_installed("sandwich")
  d <- conv_data(seed = 315)
  cells <- paste(d$firm, d$year)
  lmf <- lm(y ~ x + z, d)
  # oracles: sandwich with the cells as ids, and fixest's own ~ firm^year
  expect_lt(rel_diff(vcov_robust(lmf, cluster = ~ firm^year),
                     sandwich::vcovCL(lmf, cluster = cells)), 1e-10)
  fx <- fixest::feols(y ~ x + z | state, d, cluster = ~ firm^year, nthreads = 1)
  expect_lt(rel_diff(vcov_robust(fx, cluster = ~ firm^year), fixest_V(fx, c("x", "z"))), 1e-8)
  fit <- fit_ols(y ~ x + z | state, d, cluster = ~ firm^year)
  expect_lt(rel_diff(vcov(fit), fixest_V(fx, c("x", "z"))), 1e-8)
  d$cells <- cells
  by_ids <- fit_ols(y ~ x + z | state, d, cluster = ~ cells)
  expect_equal(vcov(fit), vcov(by_ids), tolerance = 1e-12)
  expect_equal(vcov(fit_ols(y ~ x + z | state, d), cluster = ~ firm^year), vcov(by_ids),
               tolerance = 1e-12)
  # the small-sample tests read the same formula
  expect_equal(test_coefs(fit, cluster = ~ firm^year), test_coefs(by_ids, cluster = ~ cells),
               tolerance = 1e-10, ignore_attr = TRUE)
  # the design form with data, and a combination beside a plain dimension
  X <- cbind(1, d$x, d$z)
  expect_lt(rel_diff(vcov_robust(X, residuals(lmf), cluster = ~ state + firm^year, data = d),
                     vcov_robust(lmf, cluster = ~ state + cells)), 1e-12)
  # a missing id in either variable is a missing id of the combination
  d$year[3] <- NA
  expect_error(vcov_robust(X, residuals(lmf), cluster = ~ firm^year, data = d), "NA")
})

test_that("a string in the place of the clusters says what is wrong with it", {
  d <- conv_data(n = 120, seed = 316)
  fit <- fit_ols(y ~ x + z, d)
  lmf <- lm(y ~ x + z, d)
  cases <- list(
    list(quote(fit_ols(y ~ x, d, cluster = "Firm")),
         "'cluster': \"Firm\" is not a column of 'data' (did you mean \"firm\"?)"),
    list(quote(fit_ols(y ~ x, d, cluster = "origin")), "'cluster': \"origin\" is not a column of 'data'"),
    list(quote(fit_ols(y ~ x, d, cluster = c("firm", "origin"))),
         "'cluster': \"origin\" is not a column of 'data'"),
    list(quote(vcov(fit, "hetero")), "'cluster' is \"hetero\", fixest's name of a covariance type"),
    list(quote(vcov(fit, "HC0")), "'cluster' is \"HC0\", a covariance type, not a clustering: give it as type = \"HC0\""),
    list(quote(vcov_robust(lmf, "HC2")), "'cluster' is \"HC2\", a covariance type"),
    list(quote(vcov_robust(lmf, "origin")), "'cluster': \"origin\" is not a column of the fit's data"),
    list(quote(vcov_robust(cbind(1, d$x), d$y, cluster = "firm")),
         "'cluster' has 1 entries, not one per row of X"),
    list(quote(vcov_robust(cbind(1, d$x), d$y, cluster = "origin", data = d)),
         "'cluster': \"origin\" is not a column of 'data'"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  # column names are read as the formula of those columns
  expect_equal(vcov_robust(lmf, "firm"), vcov_robust(lmf, ~ firm))
  expect_equal(vcov_robust(cbind(1, d$x), d$y, cluster = c("firm", "year"), data = d),
               vcov_robust(cbind(1, d$x), d$y, cluster = ~ firm + year, data = d))
})

test_that("every covariance method refuses an argument it does not take, by name", {
  skip_if_not_installed("fixest")
  d <- conv_data(n = 120, seed = 317)
  lmf <- lm(y ~ x + z, d)
  fit <- fit_ols(y ~ x + z | year, d, cluster = ~ firm)
  fx <- fixest::feols(y ~ x + z | year, d, nthreads = 1)
  two <- fit_twostep(endo ~ iv, y ~ x + endo_hat, d, generated = "endo_hat", cluster = ~ firm)
  cases <- list(
    list(quote(vcov_robust(lmf, cluster = ~ firm, df_fe = "none")),
         "vcov_robust() of an lm or glm fit has no argument 'df_fe': an lm fit absorbs no fixed effects"),
    list(quote(vcov_robust(lmf, cluster = ~ firm, weights = d$x)), "has no argument 'weights'"),
    list(quote(vcov_robust(lmf, cluster = ~ firm, Gdf = "min")), "has no argument 'Gdf'"),
    list(quote(vcov_robust(fx, cluster = ~ firm, ssc = fixest::ssc())),
         "vcov_robust() of a fixest fit has no argument 'ssc'"),
    list(quote(vcov_robust(cbind(1, d$x), d$y, cluster = d$firm, G.df = "min")),
         "vcov_robust() has no argument 'G.df'"),
    list(quote(vcov(fit, G.df = "min")), "vcov() of a tavlo fit has no argument 'G.df'"),
    list(quote(vcov(fit, ~ firm, "HC1", TRUE, "full", FALSE, FALSE, "min", 1)),
         "takes no further unnamed argument"),
    list(quote(vcov(two, stage = 1)), "vcov() of a two-step fit has no argument 'stage'"),
    list(quote(vcov_robust(lmf, cluster = ~ firm + year, G_df = "smallest")),
         "'G_df' must be one of"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
})

test_that("a multiway covariance that is not positive semi-definite warns and fix = TRUE repairs it", {
  skip_if_not_installed("sandwich")
  # the year dummies are constant within the year clusters: HC2's year term
  # carries nothing for them, the intersection's term, subtracted, does
  set.seed(4)
  n <- 600
  d <- data.frame(x = rnorm(n), firm = sample(60, n, replace = TRUE),
                  year = sample(6, n, replace = TRUE))
  d$y <- 1 + 0.5 * d$x + rnorm(60)[d$firm] + rnorm(6)[d$year] + rnorm(n)
  lmf <- lm(y ~ x + factor(year), d)
  for (type in c("HC1", "HC2")) {
    expect_warning(V <- vcov_robust(lmf, cluster = ~ firm + year, type = type),
                   "not positive semi-definite.*fix = TRUE", label = type)
    expect_true(any(diag(V) < 0), label = type)
    fixed <- expect_silent(vcov_robust(lmf, cluster = ~ firm + year, type = type, fix = TRUE))
    # oracle: the eigenvalues clipped by brute force
    eig <- eigen(V, symmetric = TRUE)
    ref <- eig$vectors %*% diag(pmax(eig$values, 0)) %*% t(eig$vectors)
    expect_lt(rel_diff(fixed, ref), 1e-8, label = type)
    expect_gte(min(eigen(fixed, symmetric = TRUE, only.values = TRUE)$values),
               -1e-12 * max(abs(diag(fixed))))
  }
  # and sandwich's fix = TRUE (its HC2 has no pseudo-inverse for the
  # singular blocks, so HC1)
  expect_lt(rel_diff(vcov_robust(lmf, cluster = ~ firm + year, fix = TRUE),
                     sandwich::vcovCL(lmf, cluster = ~ firm + year, fix = TRUE)), 1e-8)
  # one dimension, or a positive definite sum, does not warn
  expect_silent(vcov_robust(lmf, cluster = ~ firm, type = "HC2"))
  expect_silent(vcov_robust(lm(y ~ x, d), cluster = ~ firm + year))
})

test_that("on wagepan the default fit equals feols, and full counting is 7% larger", {
  skip_if_not_installed("fixest")
  skip_if_not_installed("wooldridge")
  wagepan <- get(utils::data("wagepan", package = "wooldridge", envir = environment()))
  f <- lwage ~ union + married + expersq + factor(year) | nr
  # oracle: feols with fixest's default ssc(); the individuals' fixed
  # effects are nested in the clusters
  fx <- fixest::feols(f, wagepan, cluster = ~ nr, nthreads = 1)
  fit <- fit_ols(f, wagepan, cluster = ~ nr)
  expect_lt(rel_diff(vcov(fit), fixest_V(fx, names(coef(fit)))), 1e-8)
  full <- fit_ols(f, wagepan, cluster = ~ nr, df_fe = "full")
  ratio <- sqrt(vcov(full)["union", "union"] / vcov(fit)["union", "union"])
  # (n - 1)/(n - k) with k = 10 + 545 against k = 10 + 1
  n <- nrow(wagepan)
  expect_equal(ratio, sqrt((n - 11) / (n - 555)), tolerance = 1e-10)
})
