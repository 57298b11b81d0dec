# fit_logit(): IRLS with the logit link and absorbed fixed effects against
# glm(family = binomial) with the dummies (and sandwich's vcovCL() of it),
# and against fixest::feglm(family = binomial).

logit_panel <- function(n = 500, seed = 1) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = runif(n), f = factor(sample(1:12, n, TRUE)),
                  g = factor(sample(1:5, n, TRUE)), wt = runif(n, 0.5, 2),
                  cl = sample(1:20, n, TRUE), c2 = sample(1:8, n, TRUE), o = rnorm(n, 0, 0.3))
  d$b <- rbinom(n, 1, plogis(0.8 * d$x1 - d$x2 + as.integer(d$g) / 4 - 0.5))
  # levels without variation in the outcome: all 1, all 0
  d$b[d$f == "2"] <- 1
  d$b[d$f == "7"] <- 0
  d
}

# glm refitted from its own solution (its working weights are then those of
# the final means); `weights` and `offset` are vectors for the rows of `data`
tight_binomial <- function(formula, data, weights = NULL, offset = NULL) {
  ctl <- glm.control(epsilon = 1e-14, maxit = 100)
  data$.w <- if (is.null(weights)) rep(1, nrow(data)) else weights
  data$.o <- if (is.null(offset)) rep(0, nrow(data)) else offset
  g <- suppressWarnings(glm(formula, quasibinomial, data, weights = .w, offset = .o,
                            control = ctl))
  suppressWarnings(glm(formula, quasibinomial, data, weights = .w, offset = .o, control = ctl,
                       start = coef(g)))
}

test_that("fit_logit() equals glm with dummies on the rows with variation, case by case", {
  skip_if_not_installed("sandwich")
  d <- logit_panel()
  kept <- droplevels(d[!(d$f %in% c("2", "7")), ])
  cases <- list(
    list(name = "two fixed effects", f = b ~ x1 + x2 | f + g, g = b ~ x1 + x2 + f + g,
         args = list()),
    list(name = "weights and offset", f = b ~ x1 + x2 + offset(o) | f, g = b ~ x1 + x2 + f,
         args = list(weights = ~ wt), gargs = list(weights = kept$wt, offset = kept$o)),
    list(name = "no fixed effects", f = b ~ x1 + x2, g = b ~ x1 + x2, args = list(),
         all_rows = TRUE))
  for (case in cases) {
    rows <- if (isTRUE(case$all_rows)) d else kept
    fit <- do.call(fit_logit, c(list(case$f, d, df_fe = "full"), case$args))
    gargs <- case$gargs
    if (isTRUE(case$all_rows)) gargs <- NULL
    ref <- do.call(tight_binomial, c(list(case$g, rows), gargs))
    nm <- names(coef(fit))
    expect_equal(nobs(fit), nrow(rows), label = case$name)
    expect_equal(sum(fit$removed), nrow(d) - nrow(rows), label = case$name)
    expect_lt(rel_diff(coef(fit), coef(ref)[nm]), 1e-8, label = case$name)
    expect_lt(abs(fit$deviance - deviance(ref)) / deviance(ref), 1e-10, label = case$name)
    for (type in c("HC0", "HC1"))
      for (cl in list(NULL, ~ cl, ~ cl + c2)) {
        got <- quiet_psd(vcov(fit, cluster = cl, type = type, G_df = "conventional"))
        want <- quiet_psd(if (is.null(cl)) sandwich::vcovCL(ref, type = type)
                          else sandwich::vcovCL(ref, cluster = rows[all.vars(cl)],
                                                type = type))[nm, nm]
        expect_lt(rel_diff(got, want), 1e-8,
                  label = sprintf("%s, %s, %s", case$name, type, deparse1(cl)))
      }
    for (rt in c("response", "working", "pearson", "deviance"))
      expect_lt(max(abs(residuals(fit, type = rt) - unname(residuals(ref, type = rt)))), 1e-8,
                label = paste(case$name, rt))
    expect_lt(max(abs(predict(fit, rows, type = "response") - unname(fitted(ref)))), 1e-8,
              label = case$name)
  }
})

test_that("fit_logit() equals feglm(family = binomial), and vcov_robust() of feglm()", {
  skip_if_not_installed("fixest")
  skip_if_not_installed("generics")
  d <- logit_panel(3000, seed = 5)
  ref <- suppressMessages(fixest::feglm(b ~ x1 + x2 | f + g, d, family = binomial,
                                        cluster = ~ cl, nthreads = 1, glm.tol = 1e-12,
                                        fixef.tol = 1e-11))
  fit <- fit_logit(b ~ x1 + x2 | f + g, d, cluster = ~ cl)
  expect_equal(nobs(fit), nobs(ref))
  expect_lt(rel_diff(coef(fit), coef(ref)), 1e-8)
  expect_lt(abs(fit$deviance - ref$deviance) / ref$deviance, 1e-10)
  expect_lt(abs(fit$loglik - ref$loglik) / abs(ref$loglik), 1e-10)
  # feglm() keeps the IRLS weights of the step before the last; the fit
  # uses those of its final means (see test-fit-poisson.R)
  for (cl in list(~ cl, ~ cl + c2)) {
    want <- quiet_psd(vcov(ref, cluster = cl))
    expect_lt(rel_diff(quiet_psd(vcov(fit, cluster = cl)), want), 1e-5, label = deparse1(cl))
    expect_lt(rel_diff(quiet_psd(vcov_robust(ref, cluster = cl)), want), 1e-12,
              label = deparse1(cl))
  }
  # McFadden's, against the constant-only model: fixest's fitstat() "pr2"
  expect_lt(rel_diff(generics::glance(fit)$pseudo.r.squared,
                     unname(unlist(fixest::fitstat(ref, "pr2")))), 1e-8)
  tw <- test_wald(fit, c("x1", "x2"), test = "F")
  V <- vcov(fit)
  expect_equal(tw$statistic, drop(coef(fit) %*% solve(V, coef(fit))) / 2, tolerance = 1e-10)
  expect_equal(tw$df2, 19)
})

test_that("fit_logit() refuses outcomes outside [0, 1], and its summary names the removed rows", {
  d <- logit_panel(200)
  d$bad <- d$b * 2
  err <- condition_of(fit_logit(bad ~ x1 | f, d))
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "the response bad must lie in [0, 1]", fixed = TRUE)
  fit <- fit_logit(b ~ x1 | f, d)
  expect_identical(class(fit), c("tavlo_logit", "tavlo_fit"))
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl(sprintf("without variation in the outcome: %d",
                                sum(d$f %in% c("2", "7"))), out, fixed = TRUE)))
  expect_true(any(grepl("^Logit", out)))
  # a regressor that separates the outcomes: no finite estimate, and the fit
  # says so rather than reporting a large number silently
  d$sep <- ifelse(d$b == 1, 1, -1) * runif(nrow(d), 0.5, 1)
  said <- character(0)
  withCallingHandlers(fit_logit(b ~ sep, d), warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_true(any(grepl("fitted probabilities numerically 0 or 1", said, fixed = TRUE)),
              label = paste(said, collapse = " | "))
  expect_identical(names(formals(fit_logit))[1:5],
                   c("formula", "data", "weights", "offset", "cluster"))
})
