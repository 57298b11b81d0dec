# vcov_robust() and the small-sample tests on fits of fixest::feols():
# against fixest's own vcov() with matching ssc() settings, against
# sandwich on the lm fit with dummies, and against the equivalent fit_ols().

test_that("vcov_robust() on feols fits equals fixest's vcov() with the same ssc()", {
  skip_if_not_installed("fixest")
  d <- fixest_panel()
  full <- fixest::ssc(K.fixef = "full", G.df = "conventional")
  # the same conventions, stated on both sides
  vr <- function(...) quiet_psd(vcov_robust(..., df_fe = "full", G_df = "conventional"))
  for (case in fixest_cases(d)) {
    est <- case$est
    checks <- list(
      list(what = "HC1 one-way", ours = vr(est, cluster = ~ firm),
           ref = fx_vcov(est, cluster = ~ firm, ssc = full)),
      list(what = "HC1 two-way", ours = vr(est, cluster = ~ firm + year),
           ref = fx_vcov(est, cluster = ~ firm + year, ssc = full)),
      list(what = "HC1 heteroskedastic", ours = vr(est),
           ref = fx_vcov(est, vcov = "hetero", ssc = full)),
      # tavlo's HC0 keeps G/(G - 1) unless cadjust = FALSE, as sandwich's
      list(what = "HC0 one-way", ours = vr(est, cluster = ~ firm, type = "HC0"),
           ref = fx_vcov(est, cluster = ~ firm, ssc = fixest::ssc(K.adj = FALSE))),
      list(what = "HC0 one-way, cadjust = FALSE",
           ours = vr(est, cluster = ~ firm, type = "HC0", cadjust = FALSE),
           ref = fx_vcov(est, cluster = ~ firm, ssc = fixest::ssc(K.adj = FALSE, G.adj = FALSE))),
      # fixest's defaults: the fixed effects nested in the clusters not counted
      list(what = "HC1 nonnested", ours = vcov_robust(est, cluster = ~ firm, df_fe = "nonnested"),
           ref = fx_vcov(est, cluster = ~ firm)))
    for (ch in checks) {
      label <- sprintf("%s, %s", case$label, ch$what)
      expect_identical(dimnames(ch$ours), list(names(coef(est)), names(coef(est))), label = label)
      expect_lt(rel_diff(ch$ours, ch$ref), 1e-8, label = label)
    }
  }
})

test_that("fixest's K.fixef = \"none\" and G.df = \"min\" are df_fe = \"none\" and G_df = \"min\"", {
  skip_if_not_installed("fixest")
  d <- fixest_panel()
  for (case in fixest_cases(d)) {
    est <- case$est
    checks <- list(
      list(what = "K.fixef none, one-way", ours = quiet_psd(vcov_robust(est, cluster = ~ firm, df_fe = "none")),
           ref = fx_vcov(est, cluster = ~ firm, ssc = fixest::ssc(K.fixef = "none"))),
      list(what = "G.df min, two-way",
           ours = quiet_psd(vcov_robust(est, cluster = ~ firm + year, G_df = "min", df_fe = "full")),
           ref = fx_vcov(est, cluster = ~ firm + year,
                             ssc = fixest::ssc(K.fixef = "full", G.df = "min"))),
      list(what = "both, two-way",
           ours = quiet_psd(vcov_robust(est, cluster = ~ firm + year, G_df = "min", df_fe = "none")),
           ref = fx_vcov(est, cluster = ~ firm + year,
                             ssc = fixest::ssc(K.fixef = "none", G.df = "min"))))
    for (ch in checks) {
      label <- sprintf("%s, %s", case$label, ch$what)
      expect_lt(rel_diff(ch$ours, ch$ref), 1e-8, label = label)
    }
  }
  # the same options on tavlo's own fits and designs, which carry them in
  # fit$options and recompute them in vcov()
  est <- fixest_cases(d)[[4]]$est
  ref <- fx_vcov(est, cluster = ~ firm + year,
                     ssc = fixest::ssc(K.fixef = "none", G.df = "min"))
  # fixest removed the singleton firm 41 (its own perfect fit)
  used <- d[fixest::obs(est), ]
  fit <- fit_ols(y ~ x + x2 | firm + year, used, weights = ~ w, cluster = ~ firm + year,
                 df_fe = "none", G_df = "min")
  expect_lt(rel_diff(vcov(fit), ref), 1e-8, label = "fit_ols")
  plain <- fit_ols(y ~ x + x2 | firm + year, used, weights = ~ w, cluster = ~ firm + year)
  expect_lt(rel_diff(vcov(plain, df_fe = "none", G_df = "min"), ref), 1e-8,
            label = "vcov() of a fit with other options")
  expect_gt(rel_diff(vcov(plain), ref), 1e-4, label = "the fit's own conventions differ")
  iv_est <- fixest_cases(d)[[6]]$est
  iv_fit <- fit_2sls(y ~ x | firm + year | x2 ~ z, d[fixest::obs(iv_est), ], weights = ~ w, cluster = ~ firm + year,
                     df_fe = "none", G_df = "min")
  iv_ref <- fx_vcov(iv_est, cluster = ~ firm + year,
                        ssc = fixest::ssc(K.fixef = "none", G.df = "min"))
  expect_lt(rel_diff(vcov(iv_fit)[c("x2", "x"), c("x2", "x")], unname(iv_ref)), 1e-8, label = "fit_2sls")
})

test_that("HC2 and HC3 of feols fits equal sandwich's on the lm fit with dummies", {
  skip_if_not_installed("fixest")
  skip_if_not_installed("sandwich")
  # without the singleton firm, whose leverage of 1 sandwich cannot adjust;
  # clusters that cross the fixed effects (in a cluster that nests a fixed
  # effect, I - H_gg is singular and sandwich's HC2 is NaN)
  d <- subset(fixest_panel(), firm != 41)
  ok <- !is.na(d$y)
  cases <- list(
    list(label = "firm, HC2", f = y ~ x + x2 | firm, lm = y ~ x + x2 + factor(firm),
         type = "HC2", w = NULL),
    list(label = "firm + year, HC2", f = y ~ x + x2 | firm + year,
         lm = y ~ x + x2 + factor(firm) + factor(year), type = "HC2", w = NULL),
    list(label = "firm + year, HC3", f = y ~ x + x2 | firm + year,
         lm = y ~ x + x2 + factor(firm) + factor(year), type = "HC3", w = NULL),
    # weighted: HC2 of the square-root weighted model (sandwich on the lm fit
    # of the scaled rows; on the weighted lm fit sandwich adjusts the
    # residuals through the unweighted rows, which differs)
    list(label = "weighted firm + year, HC2", f = y ~ x + x2 | firm + year,
         lm = y ~ x + x2 + factor(firm) + factor(year), type = "HC2", w = ~ w))
  for (case in cases) {
    est <- fx_feols(case$f, d, case$w, fixef.rm = "none")
    ref_fit <- lm(case$lm, d[ok, ], weights = if (!is.null(case$w)) d$w[ok])
    at <- c("x", "x2")
    if (!is.null(case$w)) {
      ref_fit <- sqrt_weighted_lm(ref_fit)
      at <- paste0("Xs", at)
    }
    for (cl in list(NULL, ~ grp)) {
      label <- sprintf("%s, cluster %s", case$label, deparse(cl))
      ours <- vcov_robust(est, cluster = cl, type = case$type)
      ref <- if (is.null(cl)) sandwich::vcovHC(ref_fit, type = case$type)
             else sandwich::vcovCL(ref_fit, cluster = d$grp[ok], type = case$type)
      ref <- ref[at, at]
      expect_lt(rel_diff(ours, unname(ref)), 1e-8, label = label)
    }
  }
})

test_that("the rows fixest removed are removed the same way, and clusters come as vectors", {
  skip_if_not_installed("fixest")
  d <- fixest_panel()
  cases <- list(
    list(label = "singleton removed",
         est = suppressMessages(fixest::feols(y ~ x + x2 | firm + year, d, nthreads = 1,
                                              fixef.rm = "singleton")),
         rows = !is.na(d$y) & d$firm != 41),
    # fixest's default removes the singleton as well, whose fit is perfect
    list(label = "subset",
         est = suppressMessages(fixest::feols(y ~ x + x2 | firm + year, d, nthreads = 1,
                                              subset = ~ year > 1)),
         rows = !is.na(d$y) & d$year > 1 & d$firm != 41),
    list(label = "missing regressor",
         est = suppressMessages(fixest::feols(y ~ x + x2 | firm, transform(d, x = ifelse(
           seq_along(x) %in% c(20, 30), NA, x)), nthreads = 1, fixef.rm = "none")),
         rows = !is.na(d$y) & !seq_len(nrow(d)) %in% c(20, 30)))
  for (case in cases) {
    est <- case$est
    expect_identical(as.integer(nobs(est)), sum(case$rows), label = case$label)
    ref <- fit_ols(y ~ x + x2 | firm + year, d[case$rows, ], cluster = ~ firm, type = "HC2")
    if (case$label == "missing regressor")
      ref <- fit_ols(y ~ x + x2 | firm, d[case$rows, ], cluster = ~ firm, type = "HC2")
    ours <- vcov_robust(est, cluster = ~ firm, type = "HC2")
    expect_lt(rel_diff(ours, vcov(ref)), 1e-8, label = case$label)
    # ids for every row of the original data, or for the fit's rows
    expect_lt(rel_diff(vcov_robust(est, cluster = d$firm, type = "HC2"), vcov(ref)), 1e-10,
              label = paste(case$label, "- ids of the original rows"))
    expect_lt(rel_diff(vcov_robust(est, cluster = d$firm[case$rows], type = "HC2"), vcov(ref)),
              1e-10, label = paste(case$label, "- ids of the fit's rows"))
    expect_lt(rel_diff(vcov_robust(est, cluster = "firm", type = "HC2"), vcov(ref)), 1e-10,
              label = paste(case$label, "- a column name"))
    ids <- paste0("f", d$firm)
    expect_lt(rel_diff(vcov_robust(est, cluster = ids[case$rows], type = "HC2"), vcov(ref)),
              1e-10, label = paste(case$label, "- text ids of the fit's rows"))
    expect_lt(rel_diff(vcov_robust(est, cluster = list(d$firm[case$rows]), type = "HC2"),
                       vcov(ref)), 1e-10, label = paste(case$label, "- a list of ids"))
  }
})

test_that("summary() and etable() of fixest take vcov_robust() as the vcov function", {
  skip_if_not_installed("fixest")
  d <- fixest_panel()
  est <- suppressMessages(fixest::feols(y ~ x + x2 | firm + year, d, nthreads = 1))
  ours <- vcov_robust(est, cluster = ~ firm, type = "HC2")
  s <- summary(est, vcov = function(x) vcov_robust(x, cluster = ~ firm, type = "HC2"))
  expect_equal(as.vector(s$se), unname(sqrt(diag(ours))), tolerance = 1e-12)
  expect_equal(unname(s$coeftable[, "t value"]), unname(coef(est) / sqrt(diag(ours))),
               tolerance = 1e-12)
  tab <- fixest::etable(est, vcov = function(x) vcov_robust(x, cluster = ~ firm, type = "HC2"),
                        digits = 6, digits.stats = 6, fitstat = ~ n)
  shown <- sprintf("(%s)", format(signif(sqrt(ours["x", "x"]), 6)))
  expect_true(any(grepl(shown, unlist(tab), fixed = TRUE)), label = "etable's standard error of x")
})

test_that("test_coefs() and test_wald() on a feols fit equal them on the fit_ols() fit", {
  skip_if_not_installed("fixest")
  d <- fixest_panel()
  cases <- list(
    list(label = "firm + year, CR2", f = y ~ x + x2 | firm + year, w = NULL, type = "HC2"),
    list(label = "weighted firm, CR2", f = y ~ x + x2 | firm, w = ~ w, type = "HC2"),
    list(label = "firm + year, CR1", f = y ~ x + x2 | firm + year, w = NULL, type = "HC1"))
  for (case in cases) {
    est <- fx_feols(case$f, d, case$w)
    # a feols fit counts k as fixest's ssc() does (nested fixed effects out,
    # G.df = "min")
    fit <- fit_ols(case$f, d[fixest::obs(est), ], weights = case$w, cluster = ~ firm, type = case$type,
                   df_fe = "nonnested", G_df = "min")
    expect_equal(test_coefs(est, cluster = ~ firm, type = case$type),
                 test_coefs(fit, type = case$type), tolerance = 1e-10, label = case$label,
                 ignore_attr = "vcov")
    expect_equal(test_wald(est, c("x", "x2"), cluster = ~ firm, type = case$type),
                 test_wald(fit, c("x", "x2"), type = case$type), tolerance = 1e-10,
                 label = case$label, ignore_attr = "vcov")
  }
  # an IV fit: HC1 by default, as fit_2sls(), with G - 1 degrees of freedom
  iv_est <- fx_feols(y ~ x | firm | x2 ~ z, d)
  iv_fit <- fit_2sls(y ~ x | firm | x2 ~ z, d[fixest::obs(iv_est), ], cluster = ~ firm,
                     df_fe = "nonnested", G_df = "min")
  got <- test_coefs(iv_est, cluster = ~ firm, df = "clusters")
  ref <- test_coefs(iv_fit, df = "clusters")
  expect_equal(got[match(c("fit_x2", "x"), got$term), -1], ref[match(c("x2", "x"), ref$term), -1],
               tolerance = 1e-10, ignore_attr = TRUE)
  # without a cluster, as for an lm fit: CR2 of every row its own cluster
  est <- suppressMessages(fixest::feols(y ~ x + x2 | firm, d, nthreads = 1))
  fit <- fit_ols(y ~ x + x2 | firm, d[fixest::obs(est), ], type = "HC2")
  expect_equal(test_coefs(est, df = "residual"), test_coefs(fit, df = "residual"),
               tolerance = 1e-10, ignore_attr = "vcov")
})

test_that("fixest models that tavlo cannot represent are errors that say so", {
  skip_if_not_installed("fixest")
  d <- fixest_panel()
  d$count <- rpois(nrow(d), 2)
  slopes <- suppressMessages(fixest::feols(y ~ x | firm[x2], d, nthreads = 1))
  # fepois() and feglm() fits are supported (test-fit-poisson.R); femlm() is not
  pois <- suppressMessages(fixest::femlm(count ~ x | firm, d, nthreads = 1))
  multi <- suppressMessages(fixest::feols(c(y, x2) ~ x | firm, d, nthreads = 1))
  iv <- suppressMessages(fixest::feols(y ~ x | firm | x2 ~ z, d, nthreads = 1))
  lean <- suppressMessages(fixest::feols(y ~ x | firm, d, nthreads = 1, lean = TRUE))
  cases <- list(
    list(quote(vcov_robust(slopes)), "varying slopes (such as x[firm]), which are not supported"),
    list(quote(test_coefs(slopes)), "'fit' has varying slopes"),
    list(quote(vcov_robust(pois)), "a fixest fit of femlm(), which is not supported"),
    list(quote(vcov_robust(multi)), "multiple estimation of fixest (\"fixest_multi\"), which is not supported"),
    list(quote(test_wald(multi, "x")), "'fit' is a multiple estimation of fixest"),
    list(quote(test_coefs(pois)), "'fit' is a fixest fit of femlm()"),
    list(quote(vcov_robust(iv, type = "HC2")), "type = \"HC2\" needs the leverages of a least-squares design"),
    list(quote(vcov_robust(lean)), "keeps no residuals"),
    list(quote(vcov_robust(iv, cluster = ~ nothere)), "'cluster': variable \"nothere\" is not in 'data'"),
    list(quote(vcov_robust(iv, cluster = 1:3)), "'cluster' has 3 entries"),
    list(quote(vcov_robust(iv, G_df = "max")), "'G_df' must be one of \"conventional\", \"min\""),
    list(quote(vcov_robust(iv, df_fe = "some")), "'df_fe' must be one of \"full\", \"nonnested\", \"none\""))
  for (case in cases) {
    err <- condition_of(eval(case[[1]]))
    expect_s3_class(err, "error")
    expect_true(grepl(case[[2]], conditionMessage(err), fixed = TRUE),
                label = sprintf("%s: %s", deparse1(case[[1]]), conditionMessage(err)))
  }
})
