# The methods of a fit report the covariance they are asked for (vcov,
# cluster, type and the other options of vcov()), refuse arguments they do
# not know, and say which clusters of each dimension their tests count.

methods_fit <- function() {
  d <- model_data(n = 300, seed = 113)
  # the counting of the fixed effects stated, so that the numbers do not
  # depend on the default
  list(d = d, fit = fit_ols(y ~ x1 + x2 | fe, d, cluster = ~ firm, df_fe = "full",
                            G_df = "conventional"))
}

# The standard errors, t tests and intervals of tidy(), summary(), confint()
# and glance() for the arguments `args`, against the covariance V with
# `df` degrees of freedom.
expect_reported <- function(fit, args, V, df, label) {
  est <- coef(fit)
  se <- sqrt(diag(V))[names(est)]
  p <- 2 * pt(abs(est / se), df, lower.tail = FALSE)
  tid <- do.call(generics::tidy, c(list(fit, conf.int = TRUE, conf.level = 0.9), args))
  expect_equal(tid$std.error, unname(se), tolerance = 1e-12, label = label)
  expect_equal(tid$p.value, unname(p), tolerance = 1e-12, label = label)
  expect_equal(tid$conf.low, unname(est - qt(0.95, df) * se), tolerance = 1e-12, label = label)
  s <- do.call(summary, c(list(fit), args))
  expect_equal(unname(s$coefficients[, "Std. Error"]), unname(se), tolerance = 1e-12,
               label = label)
  expect_equal(unname(s$coefficients[, "Pr(>|t|)"]), unname(p), tolerance = 1e-12,
               label = label)
  ci <- do.call(confint, c(list(fit, level = 0.9), args))
  expect_equal(unname(ci[, 1]), tid$conf.low, tolerance = 1e-12, label = label)
  expect_equal(unname(ci[, 2]), tid$conf.high, tolerance = 1e-12, label = label)
  expect_equal(do.call(generics::glance, c(list(fit), args))$df, df, label = label)
}

test_that("tidy(), summary(), confint() and glance() report the covariance asked for", {
  f <- methods_fit()
  fit <- f$fit
  d <- f$d
  n_k <- 300 - 2 - 8                                # the regressors and the 8 levels of fe
  by_year <- vcov(fit, cluster = ~ year)
  cases <- list(
    list(args = list(cluster = ~ year), V = by_year, df = 5),
    list(args = list(vcov = ~ year), V = by_year, df = 5),
    list(args = list(vcov = ~ firm + year), V = vcov(fit, cluster = ~ firm + year), df = 5),
    list(args = list(type = "HC0"), V = vcov(fit, type = "HC0"), df = 19),
    list(args = list(vcov = "hetero"), V = vcov(fit, cluster = NULL), df = n_k),
    list(args = list(vcov = "HC0"), V = vcov(fit, cluster = NULL, type = "HC0"), df = n_k),
    list(args = list(cluster = NULL), V = vcov(fit, cluster = NULL), df = n_k),
    list(args = list(cluster = ~ year, cadjust = FALSE, df_fe = "none"),
         V = vcov(fit, cluster = ~ year, cadjust = FALSE, df_fe = "none"), df = 5),
    # a matrix or a function: the t tests keep the fit's df, as fixest
    # keeps them for a matrix
    list(args = list(vcov = by_year), V = by_year, df = 19),
    list(args = list(vcov = function(x) vcov(x, cluster = ~ year)), V = by_year, df = 19),
    # a matrix of the estimated coefficients, named in another order
    list(args = list(vcov = by_year[2:1, 2:1]), V = by_year, df = 19),
    # the attribute "df" of a matrix, as get_varcov() gives it
    list(args = list(vcov = structure(by_year, df = 5)), V = by_year, df = 5))
  for (case in cases) {
    expect_reported(fit, case$args, case$V, case$df, deparse1(case$args, width.cutoff = 60))
  }
  # the oracles: fixest's t tests with the same counting, clustered and not
  skip_if_not_installed("fixest")
  for (v in list(~ year, "hetero")) {
    ref <- fixest::feols(y ~ x1 + x2 | fe, d, vcov = v,
                         ssc = fixest::ssc(K.fixef = "full", G.df = "conventional"))
    got <- generics::tidy(fit, vcov = v)
    expect_lt(max(abs(got$std.error / fixest::se(ref) - 1)), 1e-10, label = deparse1(v))
    expect_lt(max(abs(got$p.value / fixest::pvalue(ref) - 1)), 1e-8, label = deparse1(v))
  }
})

test_that("the methods refuse arguments they cannot use, naming them", {
  fit <- methods_fit()$fit
  V <- vcov(fit)
  tidy <- generics::tidy
  glance <- generics::glance
  cases <- list(
    list(quote(tidy(fit, clsuter = ~ year)), "tidy() of a tavlo fit has no argument 'clsuter'"),
    list(quote(summary(fit, conf.int = TRUE)), "summary() of a tavlo fit has no argument 'conf.int'"),
    list(quote(confint(fit, clusters = ~ year)), "confint() of a tavlo fit has no argument 'clusters'"),
    list(quote(glance(fit, typo = 1)), "glance() of a tavlo fit has no argument 'typo'"),
    list(quote(vcov(fit, clusters = ~ year)), "vcov() of a tavlo fit has no argument 'clusters'"),
    list(quote(df.residual(fit, 1)), "df.residual() of a tavlo fit takes no further unnamed argument"),
    list(quote(tidy(fit, FALSE, 0.9, NULL, ~ year)), "takes no further unnamed argument"),
    list(quote(tidy(fit, vcov = ~ year, cluster = ~ firm)), "give either 'vcov' (a formula of clusters) or 'cluster'"),
    list(quote(tidy(fit, vcov = "HC2", type = "HC0")), "give either 'vcov' (\"HC2\") or 'type'"),
    list(quote(tidy(fit, vcov = "hetero", cluster = ~ year)), "give either 'vcov' (\"hetero\", without clusters) or 'cluster'"),
    list(quote(tidy(fit, vcov = "iid")), "'vcov' must be a covariance matrix, a function of the fit, a one-sided formula of clusters, \"hetero\" or a type name (\"HC"),
    list(quote(tidy(fit, vcov = ~ a ~ b)), "'vcov' as a formula must be one-sided"),
    list(quote(tidy(fit, vcov = V, cluster = ~ year)), "'cluster' does not apply to a covariance given as 'vcov'"),
    list(quote(tidy(fit, vcov = matrix(1, 3, 3))), "'vcov' is 3 x 3, but the fit has 2 coefficients"),
    list(quote(tidy(fit, vcov = V[1, 1, drop = FALSE])), "'vcov' must have a row and a column for every estimated coefficient (x1, x2)"),
    list(quote(tidy(fit, vcov = function(x) "a")), "the matrix that the function 'vcov' returns must be a square numeric matrix"),
    list(quote(tidy(fit, vcov = structure(V, df = -1))), "an attribute \"df\" that is not a positive number"),
    list(quote(tidy(fit, conf.level = 0.9)), "'conf.level' applies to the confidence limits: give conf.int = TRUE"),
    list(quote(tidy(fit, conf.int = TRUE, conf.level = 90)), "'conf.level' must be a number between 0 and 1"),
    list(quote(tidy(fit, conf.int = NA)), "'conf.int' must be TRUE or FALSE"),
    list(quote(confint(fit, "x3")), "'parm': the fit has no coefficient \"x3\""),
    list(quote(confint(fit, 3)), "'parm' must be coefficient indices from 1 to 2"),
    list(quote(confint(fit, level = 1)), "'level' must be a number between 0 and 1"),
    list(quote(summary(fit, df = "kenward")), "'df' must be one of \"satterthwaite\""),
    list(quote(summary(fit, df = "satterthwaite", vcov = V)), "df = \"satterthwaite\" needs a covariance that the fit computes"),
    list(quote(summary(fit, cluster = ~ nope)), "'cluster': variable \"nope\" is not in 'data'"),
    list(quote(sandwich::vcovHC(fit, cluster = ~ year)), "vcovHC() is heteroskedasticity-robust"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse1(case[[1]]))
})

test_that("summary() takes the df choices of test_coefs()", {
  d <- small_sample_data(seed = 12)
  fit <- fit_ols(y ~ x1 + x2 | firm + year, d, cluster = ~ state, type = "HC2")
  for (df in c("clusters", "residual", "satterthwaite")) {
    for (cluster in list(NULL, ~ firm)) {
      s <- summary(fit, df = df, cluster = cluster %||% fit$cluster)
      tc <- test_coefs(fit, df = df, cluster = cluster)
      label <- paste(df, deparse1(cluster))
      expect_equal(unname(s$coefficients[, "Pr(>|t|)"]), tc$p.value, tolerance = 1e-12,
                   label = label)
      expect_equal(unname(s$coefficients[, "Std. Error"]), tc$std.error, tolerance = 1e-12,
                   label = label)
    }
  }
  out <- capture.output(print(summary(fit, df = "clusters")))
  expect_true(any(grepl("t tests with 3 degrees of freedom (df = \"clusters\")", out,
                        fixed = TRUE)))
  out <- capture.output(print(summary(fit, df = "residual")))
  expect_true(any(grepl(sprintf("t tests with %d degrees of freedom (df = \"residual\")",
                                test_coefs(fit, df = "residual")$df[1]), out, fixed = TRUE)))
  # without clusters each row is its own cluster: clubSandwich's CR2 with
  # one cluster per row on the lm fit with dummies is the oracle
  skip_if_not_installed("clubSandwich")
  s <- summary(fit, vcov = "HC2", df = "satterthwaite")
  ref <- clubSandwich::coef_test(lm(y ~ x1 + x2 + factor(firm) + factor(year), d),
                                 vcov = "CR2", cluster = seq_len(nrow(d)),
                                 test = "Satterthwaite", coefs = c("x1", "x2"))
  expect_lt(max(abs(s$satterthwaite / ref$df_Satt - 1)), 1e-8)
  expect_lt(max(abs(s$coefficients[, "Std. Error"] / ref$SE - 1)), 1e-8)
})

test_that("two-way clusters: each dimension's G in print and glance", {
  f <- methods_fit()
  fit <- f$fit
  d <- f$d
  glance <- generics::glance
  one <- glance(fit)
  expect_identical(one$nclusters, 20)
  expect_identical(one$nclusters.firm, 20)
  cases <- list(
    list(cluster = ~ firm + year, label = "clustered by firm (20 clusters) and year (6 clusters)",
         columns = c("nclusters.firm", "nclusters.year")),
    list(cluster = c("year", "firm"), label = "clustered by year (6 clusters) and firm (20 clusters)",
         columns = c("nclusters.year", "nclusters.firm")),
    list(cluster = list(d$firm, d$year),
         label = "clustered by the given clusters (20 clusters and 6 clusters)",
         columns = c("nclusters.1", "nclusters.2")))
  for (case in cases) {
    label <- deparse1(case$cluster, width.cutoff = 40)
    two <- update(fit, cluster = case$cluster)
    out <- capture.output(print(two))
    expect_true(any(grepl(case$label, out, fixed = TRUE)), label = label)
    expect_true(any(grepl("t tests with 5 degrees of freedom (clusters - 1, of the dimension with the fewest)",
                          out, fixed = TRUE)), label = label)
    g <- glance(two)
    expect_identical(g$nclusters, 6, label = label)
    expect_identical(unlist(g[case$columns], use.names = FALSE),
                     if (case$columns[1] == "nclusters.year") c(6, 20) else c(20, 6),
                     label = label)
    # the same from the one-way fit, asked for the two dimensions
    expect_identical(glance(fit, cluster = case$cluster), g, label = label)
    expect_true(any(grepl(case$label, capture.output(print(summary(fit, cluster = case$cluster))),
                          fixed = TRUE)), label = label)
  }
  h <- glance(fit, vcov = "hetero")
  expect_true(is.na(h$nclusters))
  expect_false(any(startsWith(names(h), "nclusters.")))
  expect_true(any(grepl("Standard errors: HC1, heteroskedasticity-robust",
                        capture.output(print(summary(fit, vcov = "hetero"))), fixed = TRUE)))
  out <- capture.output(print(summary(fit, vcov = vcov(fit, cluster = ~ year))))
  expect_true(any(grepl("Standard errors: the matrix given as 'vcov'", out, fixed = TRUE)))
  expect_true(any(grepl("t tests with 19 degrees of freedom (the fit's clusters - 1;", out,
                        fixed = TRUE)))
  out <- capture.output(print(summary(fit, vcov = structure(vcov(fit, cluster = ~ year), df = 5))))
  expect_true(any(grepl("t tests with 5 degrees of freedom (the attribute \"df\" of the covariance",
                        out, fixed = TRUE)))
})

test_that("df.residual() gives coeftest() and glht() the summary's t tests", {
  f <- methods_fit()
  d <- f$d
  fits <- list(clustered = f$fit,
               robust = fit_ols(y ~ x1 + x2 | fe, d, df_fe = "full"),
               absorbed = fit_ols(y ~ x1 + I(as.integer(fe) > 4) + x2 | fe, d, cluster = ~ firm))
  expect_identical(df.residual(fits$clustered), 19)
  expect_equal(df.residual(fits$robust), 300 - 10)
  skip_if_not_installed("lmtest")
  for (name in names(fits)) {
    fit <- fits[[name]]
    s <- summary(fit)$coefficients
    ct <- lmtest::coeftest(fit)                # an NA row for an absorbed coefficient, as for lm
    expect_equal(unclass(ct)[, 1:4], s, tolerance = 1e-12, ignore_attr = TRUE, label = name)
    expect_identical(attr(ct, "df"), df.residual(fit), label = name)
  }
  # an absorbed coefficient: vcov(complete = FALSE) has the estimated ones
  expect_identical(rownames(vcov(fits$absorbed, complete = FALSE)), c("x1", "x2"))
  skip_if_not_installed("multcomp")
  fit <- fits$clustered
  g <- summary(multcomp::glht(fit, linfct = "x1 = 0", df = df.residual(fit)))
  expect_equal(unname(g$test$pvalues[1]), summary(fit)$coefficients["x1", "Pr(>|t|)"],
               tolerance = 1e-6)
})

test_that("2SLS and two-step fits take their covariance options", {
  d <- iv_data(n = 200, seed = 131)
  iv <- fit_2sls(y ~ w | firm | x ~ z1 + z2, d, cluster = ~ cl, df_fe = "full")
  expect_equal(generics::tidy(iv, vcov = "hetero")$std.error,
               unname(sqrt(diag(vcov(iv, cluster = NULL)))), tolerance = 1e-12)
  expect_error(generics::tidy(iv, type = "HC2"), "needs the leverages of a least-squares design",
               fixed = TRUE)
  s <- twostep_samples(200, 150, 10, seed = 3)$second
  tw <- fit_twostep(wv ~ z1 + z2 | r, y ~ x + gen, s, "gen", cluster = ~ g)
  expect_identical(vcov_arg_names(tw),
                   c("cluster", "first_cluster", "type", "cadjust", "corrected"))
  raw <- sqrt(diag(vcov(tw, corrected = FALSE)))
  expect_equal(generics::tidy(tw, corrected = FALSE)$std.error, unname(raw), tolerance = 1e-12)
  expect_equal(generics::tidy(tw, type = "HC0")$std.error,
               unname(sqrt(diag(vcov(tw, type = "HC0")))), tolerance = 1e-12)
  out <- capture.output(print(summary(tw, corrected = FALSE)))
  expect_true(any(grepl("not corrected for the first stage", out, fixed = TRUE)))
  expect_false(any(grepl("Uncorrected standard errors", out, fixed = TRUE)))
  # the uncorrected standard errors beside the corrected ones follow the
  # options asked for
  s0 <- summary(tw, type = "HC0")
  expect_equal(unname(s0$uncorrected), unname(sqrt(diag(vcov(tw, type = "HC0", corrected = FALSE)))),
               tolerance = 1e-12)
  expect_error(generics::tidy(tw, df_fe = "none"), "tidy() of a tavlo fit has no argument 'df_fe'",
               fixed = TRUE)
})

test_that("insight's get_varcov() and sandwich's vcovHC() give the fit's covariances", {
  fit <- methods_fit()$fit
  skip_if_not_installed("insight")
  got <- insight::get_varcov(fit, vcov = "vcovCL", vcov_args = list(cluster = ~ year))
  expect_equal(got, structure(vcov(fit, cluster = ~ year), df = 5), tolerance = 1e-12)
  got <- insight::get_varcov(fit, vcov = "HC2")
  expect_equal(got, structure(vcov(fit, cluster = NULL, type = "HC2"), df = 290),
               tolerance = 1e-12)
  got <- insight::get_varcov(fit, vcov = "vcovHC", vcov_args = list(type = "HC0"))
  expect_equal(got, structure(vcov(fit, cluster = NULL, type = "HC0"), df = 290),
               tolerance = 1e-12)
  expect_equal(insight::get_varcov(fit), structure(vcov(fit), df = 19), tolerance = 1e-12)
  skip_if_not_installed("sandwich")
  expect_equal(sandwich::vcovHC(fit, type = "HC0"), insight::get_varcov(fit, vcov = "HC0"),
               tolerance = 1e-12)
})

test_that("modelsummary prints the standard errors of the covariance asked for", {
  skip_if_not_installed("modelsummary")
  fit <- methods_fit()$fit
  by_year <- vcov(fit, cluster = ~ year)
  cell <- function(tab, term, what) {
    v <- tab[tab$term == term & tab$statistic == what, "(1)"]
    as.numeric(gsub("[()]", "", v))
  }
  table_of <- function(v) modelsummary::modelsummary(fit, vcov = v, output = "data.frame",
                                                     fmt = 10, statistic = c("std.error", "p.value"))
  cases <- list(
    list(vcov = by_year, se = sqrt(diag(by_year)), df = 19),          # the fit's df
    list(vcov = function(x) vcov(x, cluster = ~ year), se = sqrt(diag(by_year)), df = 19),
    list(vcov = ~ year, se = sqrt(diag(by_year)), df = 5),
    list(vcov = "HC0", se = sqrt(diag(vcov(fit, cluster = NULL, type = "HC0"))), df = 290))
  for (case in cases) {
    label <- deparse1(case$vcov, width.cutoff = 40)[1]
    tab <- table_of(case$vcov)
    se <- c(cell(tab, "x1", "std.error"), cell(tab, "x2", "std.error"))
    expect_equal(se, unname(case$se), tolerance = 1e-8, label = label)
    p <- 2 * pt(abs(coef(fit) / case$se), case$df, lower.tail = FALSE)
    expect_equal(cell(tab, "x2", "p.value"), unname(p[2]), tolerance = 1e-8, label = label)
    # glance() takes modelsummary's gof_map: the goodness-of-fit rows are there
    expect_true("Num.Obs." %in% tab$term, label = label)
  }
})

test_that("a chunked fit reports its own covariance and refuses another", {
  skip_if_not_installed("future.apply")
  d <- model_data(n = 200, seed = 5)
  cf <- fit_ols_chunked(y ~ x1 + x2 | fe, list(d[1:90, ], d[91:200, ]), cluster = ~ firm)
  expect_equal(generics::tidy(cf)$std.error, unname(sqrt(diag(vcov(cf)))), tolerance = 1e-12)
  expect_identical(df.residual(cf), summary(cf)$df)
  expect_error(generics::tidy(cf, cluster = ~ year),
               "'cluster': a chunked fit keeps no rows, so its covariance cannot be recomputed",
               fixed = TRUE)
  expect_error(summary(cf, vcov = "hetero"), "'cluster': a chunked fit keeps no rows", fixed = TRUE)
  expect_error(update(cf, . ~ . - x2), "a chunked fit keeps none: call fit_ols_chunked()",
               fixed = TRUE)
})
