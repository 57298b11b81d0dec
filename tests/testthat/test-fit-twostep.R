# fit_twostep() with fixed effects in the first stage, samples linked by a
# key, and the name and form of the generated regressor: against both
# stages solved densely in base R with the first stage's fixed effects as
# dummies, and the stacked two-step sandwich (stacked_block() in
# helper-references.R).

# Both stages solved densely, the first with its fixed effects as dummies
# (`first_rhs`, lm's design), the second with f2 as dummies when `fe2`;
# the coefficients and the stacked sandwich (HC0, no cluster adjustment)
# of the second stage's x, the generated column and, without f2, the
# intercept, in the order of the fit's coefficients.
dense_twostep_oracle <- function(first_rhs, fe2, first, second) {
  Z1 <- stats::model.matrix(first_rhs, first)
  Z2 <- stats::model.matrix(first_rhs, second)
  gamma <- solve(crossprod(Z1), crossprod(Z1, first$wv))
  u <- as.vector(first$wv - Z1 %*% gamma)
  w_hat <- as.vector(Z2 %*% gamma)
  X <- if (fe2) cbind(x = second$x, w_hat = w_hat, stats::model.matrix(~ f2, second))
       else cbind(`(Intercept)` = 1, x = second$x, w_hat = w_hat)
  gen <- which(colnames(X) == "w_hat")
  beta <- as.vector(solve(crossprod(X), crossprod(X, second$y)))
  e <- as.vector(second$y - X %*% beta)
  keep <- if (fe2) 1:2 else 1:3
  V <- stacked_block(X, e, second$g, Z1, u, first$g, Z2, beta[gen], gen)
  list(coef = beta[keep], vcov = V[keep, keep], w_hat = w_hat)
}

test_that("first stages with fixed effects of many levels, absorbed, or none match the oracle", {
  s <- twostep_samples(m = 900, n = 600, levels = 150, seed = 131)
  # A first-stage design of 150 levels would need 150^2 doubles (180 kB) for
  # a dense Z'Z; a limit of 80 kB refuses any such matrix, but lets the
  # absorbed fit keep its n x k pieces.
  old <- options(tavlo.max_dense_bytes = 8e4)
  on.exit(options(old), add = TRUE)
  keyed <- s$second[c("id", "x", "y", "g", "f2")]
  cases <- list(
    list(first = wv ~ z1 + z2, second = y ~ x + w_hat, key = NULL, dense = ~ z1 + z2),
    list(first = wv ~ z1 + z2 | r, second = y ~ x + w_hat, key = NULL, dense = ~ z1 + z2 + r),
    list(first = wv ~ z1 + z2 | r + s, second = y ~ x + w_hat | f2, key = NULL,
         dense = ~ z1 + z2 + r + s),
    # no first-stage column besides the fixed effect; a factor beside it
    list(first = wv ~ 1 | r, second = y ~ x + w_hat, key = "id", dense = ~ r),
    list(first = wv ~ z1 + s | r, second = y ~ x + w_hat | f2, key = "id", dense = ~ z1 + s + r)
  )
  for (case in cases) {
    label <- paste(deparse(case$first), "/", deparse(case$second))
    fe2 <- grepl("|", deparse(case$second), fixed = TRUE)
    fit <- fit_twostep(case$first, case$second, data = if (is.null(case$key)) s$second else keyed,
                       generated = "w_hat", first_data = s$first, key = case$key, cluster = ~ g,
                       type = "HC0", cadjust = FALSE)
    ref <- dense_twostep_oracle(case$dense, fe2, s$first, s$second)
    expect_lt(max(abs(coef(fit) - ref$coef)), 1e-10, label = label)
    expect_lt(rel_diff(unname(vcov(fit)), unname(ref$vcov)), 1e-8, label = label)
    # the map is k x j, one column per first-stage column, levels included
    expect_identical(dim(fit$correction_map), c(length(coef(fit)), ncol(fit$first$design)),
                     label = label)
    # the first stage's fitted values reach the second stage's rows
    expect_lt(max(abs(fit$data$w_hat - ref$w_hat)), 1e-10, label = label)
  }
})

test_that("rows with a missing key drop out of their stage and are counted as dropped", {
  s <- twostep_samples(m = 300, n = 200, levels = 20, seed = 132)
  # row 1 of both samples is one unit; which rows lose their key
  cases <- list(
    list(first = 1, second = 1),
    list(first = 1:2, second = c(1, 2, 10))
  )
  for (case in cases) {
    label <- sprintf("keys missing in first-stage rows %s, second-stage rows %s",
                     paste(case$first, collapse = ","), paste(case$second, collapse = ","))
    first <- s$first
    second <- s$second
    first$id[case$first] <- NA
    second$id[case$second] <- NA
    fit <- fit_twostep(wv ~ z1 + z2 | r, y ~ x + w_hat, data = second[c("id", "x", "y", "g")],
                       generated = "w_hat", first_data = first, key = "id", cluster = ~ g,
                       type = "HC0", cadjust = FALSE)
    # a missing key matches nothing, not another missing key
    expect_true(all(is.na(fit$data$w_hat[case$second])), label = label)
    dropped <- length(case$second)
    expect_identical(nobs(fit), 200L - dropped, label = label)
    expect_identical(fit$dropped, dropped, label = label)
    expect_true(any(grepl(sprintf("Observations: %d (%d deleted for missing values)",
                                  200L - dropped, dropped),
                          capture.output(print(fit)), fixed = TRUE)), label = label)
    expect_identical(fit$first$nobs, 300L - length(case$first), label = label)
    expect_identical(fit$first$dropped, length(case$first), label = label)
    ref <- dense_twostep_oracle(~ z1 + z2 + r, FALSE, first[-case$first, ],
                                second[-case$second, ])
    expect_lt(max(abs(coef(fit) - ref$coef)), 1e-10, label = label)
    expect_lt(rel_diff(unname(vcov(fit)), unname(ref$vcov)), 1e-8, label = label)
  }
})

test_that("the generated regressor may share letters with other columns; transformed it is refused", {
  s <- twostep_samples(m = 300, n = 200, levels = 20, seed = 133)
  ref <- dense_twostep_oracle(~ z1 + z2 + r, FALSE, s$first, s$second)
  # each is a substring of "(Intercept)"
  for (name in c("e", "t", "Int")) {
    fit <- fit_twostep(wv ~ z1 + z2 | r, stats::as.formula(paste("y ~ x +", name)), s$second,
                       generated = name, first_data = s$first, cluster = ~ g, type = "HC0",
                       cadjust = FALSE)
    expect_identical(names(coef(fit)), c("(Intercept)", "x", name), label = name)
    expect_lt(max(abs(coef(fit) - ref$coef)), 1e-10, label = name)
    expect_lt(rel_diff(unname(vcov(fit)), unname(ref$vcov)), 1e-8, label = name)
  }
  d <- s$second
  d$zc <- 2 * d$z1
  d$zf <- as.integer(d$f2)
  d$rs <- interaction(d$r, d$s)                 # r and s are nested in it
  # a first-stage regressor collinear with another is left out of the first
  # stage, as fit_ols() leaves it out; fixed effects nested in another one
  # (r and s in rs) add nothing to it
  for (first in list(c(wv ~ z1 + zc | r, wv ~ z1 | r), c(wv ~ z1 + zc, wv ~ z1),
                     c(wv ~ z1 | r + s + rs, wv ~ z1 | rs))) {
    got <- fit_twostep(first[[1]], y ~ x + gen, d, "gen", cluster = ~ g)
    ref_fit <- fit_twostep(first[[2]], y ~ x + gen, d, "gen", cluster = ~ g)
    expect_equal(coef(got), coef(ref_fit), tolerance = 1e-10, label = deparse(first[[1]]))
    expect_equal(vcov(got), vcov(ref_fit), tolerance = 1e-10, label = deparse(first[[1]]))
  }
  column <- "must enter the second stage as a column of its own, not transformed or in interactions"
  cases <- list(
    list(quote(fit_twostep(wv ~ z1 | r, y ~ x + log(gen + 10), d, "gen")), column),
    list(quote(fit_twostep(wv ~ z1 | r, y ~ x + gen:x, d, "gen")), column),
    list(quote(fit_twostep(wv ~ z1 | r, y ~ x * gen, d, "gen")), column),
    list(quote(fit_twostep(wv ~ z1 | r, y ~ x + gen + I(gen^2), d, "gen")), column),
    list(quote(fit_twostep(wv ~ z1 | r, y ~ x + e:x, d, "e")), column),
    # a generated regressor that the second stage's fixed effects absorb
    list(quote(fit_twostep(wv ~ zf, y ~ x + gen | f2, d, "gen")),
         "the generated regressor \"gen\" is absorbed by the second stage's fixed effects"),
    list(quote(fit_twostep(wv ~ z1 | r, y ~ x + gen, d, "gen", first_data = s$first, key = "nope")),
         "'key' must name a column of both 'data' and 'first_data'"),
    list(quote(fit_twostep(wv ~ z1 | r, y ~ x + gen, d, "gen", first_data = rbind(s$first, s$first[1, ]),
                           key = "id", cluster = ~ g)),
         "'key': the first stage has several rows with the key \"1\"")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   label = deparse(case[[1]])[1])
})
