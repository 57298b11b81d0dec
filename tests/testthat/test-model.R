# The one description of a fit (new_model()) and the table of covariance
# types that signatures, checks and refusals come from.

test_that("an inconsistent model description is refused before any covariance", {
  X <- Matrix::sparseMatrix(i = 1:6, j = c(1, 2, 1, 2, 1, 2), x = 1:6)
  e <- c(1, -1, 0.5, 2, -2, 0)
  B <- diag(2)
  new_model <- tavlo:::new_model
  cases <- list(
    list(quote(new_model("sparse", "ols", 6, 2, NULL, e = e, design = X)), "unknown kind"),
    list(quote(new_model("native_bread", "probit", 6, 2, NULL, e = e, design = X)),
         "unknown estimator"),
    list(quote(new_model("native_bread", "ols", 6, 2, NULL, e = e[-1], design = X)),
         "one residual per row of the design"),
    list(quote(new_model("native_bread", "ols", 6, 2, NULL, e = e, design = as.matrix(X))),
         "the native bread needs the sparse design"),
    list(quote(new_model("native_bread", "ols", 6, 2, c("a", "b", "c"), e = e, design = X)),
         "one name per coefficient"),
    list(quote(new_model("native_bread", "ols", 6, 1, NULL, e = e, design = X)),
         "'k' counts too few"),
    list(quote(new_model("given_bread", "ols", 6, 2, NULL, e = e, design = X, bread = diag(3))),
         "the bread must be square over the coefficients"),
    list(quote(new_model("given_bread", "2sls", 6, 1, NULL, e = e, design = X, bread = diag(1),
                         map = matrix(1, 1, 3))), "the map's shape"),
    list(quote(new_model("given_bread", "ols", 6, 2, NULL, e = e, design = X, bread = B,
                         dims = list(1:5))), "one cluster id per row of the design"),
    list(quote(new_model("given_scores", "chunked", 6, 2, NULL, bread = B)),
         "given scores need their clustering terms"),
    list(quote(new_model("given_scores", "chunked", 6, 2, NULL, bread = B,
                         terms = list(list(set = 1L, scores = matrix(0, 3, 3), G = 3,
                                           sign = 1)))), "scores of the wrong shape"))
  for (case in cases)
    expect_error(eval(case[[1]]), paste("the model description is invalid:", case[[2]]),
                 fixed = TRUE, label = deparse(case[[1]])[1])
  m <- new_model("native_bread", "ols", 6, 2, NULL, e = e, design = X)
  expect_error(tavlo:::with_clusters(m, list(1:4)), "one cluster id per row of the design")
  expect_true(m$least_squares)
  expect_false(new_model("given_bread", "2sls", 6, 2, NULL, e = e, design = X, bread = B,
                         map = diag(2))$least_squares)
})

test_that("the signatures and the default types come from the table of types", {
  ns <- asNamespace("tavlo")
  for (sig in ns$type_signatures) {
    fun <- get(sig[[1]], ns)
    path <- if (length(sig) > 2) sig[[3]] else "memory"
    expect_identical(eval(formals(fun)$type), ns$type_choices(sig[[2]], path), label = sig[[1]])
  }
  expect_identical(ns$type_choices("ols"), c("HC1", "HC0", "HC2", "HC3"))
  expect_identical(ns$type_choices("glm"), c("HC0", "HC1", "HC2", "HC3"))
  expect_identical(ns$type_choices("2sls"), c("HC1", "HC0"))
  expect_identical(ns$type_choices("ols", "chunked"), c("HC1", "HC0"))
  # the lm method takes the default of the fit's class
  set.seed(5)
  d <- data.frame(x = rnorm(40), g = rep(1:8, 5))
  d$y <- rbinom(40, 1, plogis(d$x))
  lm_fit <- lm(y ~ x, d)
  glm_fit <- glm(y ~ x, binomial, d)
  expect_identical(vcov_robust(lm_fit, cluster = ~ g),
                   vcov_robust(lm_fit, cluster = ~ g, type = "HC1"))
  expect_identical(vcov_robust(glm_fit, cluster = ~ g),
                   vcov_robust(glm_fit, cluster = ~ g, type = "HC0"))
})

test_that("a covariance carries the clusters of each dimension and its df", {
  set.seed(8)
  n <- 300
  d <- data.frame(x = rnorm(n), firm = sample(30, n, TRUE), year = sample(6, n, TRUE))
  d$y <- d$x + rnorm(n)
  fit <- fit_ols(y ~ x | firm, d, cluster = ~ firm + year, df_fe = "full",
                 G_df = "conventional")
  V <- tavlo:::vcov_of(tavlo:::with_clusters(fit$model, list(d$firm, d$year)),
                       tavlo:::vcov_options("HC1", TRUE, "full", FALSE, FALSE))
  expect_identical(attr(V, "G"), c(30, 6))
  expect_identical(attr(V, "df"), 5)
  # the user sees the matrix alone, and the summary counts from the attributes
  expect_null(attr(vcov(fit), "G"))
  expect_equal(unname(vcov(fit)), unname(tavlo:::plain_vcov(V)))
  expect_identical(summary(fit)$G, 6)
  U <- tavlo:::vcov_of(fit$model, tavlo:::vcov_options("HC0", TRUE, "full", FALSE, FALSE))
  expect_identical(attr(U, "G"), NA_real_)
  expect_equal(attr(U, "df"), n - fit$model$k)
})

test_that("the leverages of the rows are the diagonal of the full design's hat matrix", {
  set.seed(12)
  n <- 120
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), firm = sample(12, n, TRUE),
                  year = sample(4, n, TRUE), w = runif(n, 0.5, 2))
  d$y <- d$x1 + rnorm(n)
  cases <- list(
    list(fit = fit_ols(y ~ x1 + x2, d), ref = lm(y ~ x1 + x2, d)),
    list(fit = fit_ols(y ~ x1 + x2 | firm, d), ref = lm(y ~ x1 + x2 + factor(firm), d)),
    list(fit = fit_ols(y ~ x1 | firm + year, d, weights = d$w),
         ref = lm(y ~ x1 + factor(firm) + factor(year), d, weights = w)))
  for (case in cases)
    expect_lt(rel_diff(tavlo:::row_leverages(case$fit$model), unname(hatvalues(case$ref)),
                       each = TRUE), 1e-10)
})

test_that("a new covariance type is one row of the table and its leverage rule", {
  skip_if_not_installed("sandwich")
  # HC4 (Cribari-Neto): e_i (1 - h_i)^(-delta_i / 2), delta_i = min(4, n h_i / k)
  HC4 <- tavlo:::vcov_type(leverage = function(h, n, k) pmin(4, n * h / k) / 2,
                           scale = tavlo:::leverage_scale, full_hat = TRUE, paths = "memory")
  set.seed(13)
  n <- 90
  d <- data.frame(x1 = rexp(n)^2, x2 = rnorm(n), firm = sample(9, n, TRUE))
  d$y <- d$x1 + rnorm(n) * (1 + d$x1)
  opts <- tavlo:::vcov_options("HC0", TRUE, "full", FALSE, FALSE)
  for (fe in c(FALSE, TRUE)) {
    fit <- if (fe) fit_ols(y ~ x1 + x2 | firm, d) else fit_ols(y ~ x1 + x2, d)
    ref <- if (fe) lm(y ~ x1 + x2 + factor(firm), d) else lm(y ~ x1 + x2, d)
    V <- tavlo:::vcov_of(fit$model, opts, HC4)
    R <- sandwich::vcovHC(ref, type = "HC4")[c("x1", "x2"), c("x1", "x2")]
    expect_lt(rel_diff(unname(tavlo:::plain_vcov(V)[c("x1", "x2"), c("x1", "x2")]), unname(R)),
              1e-10, label = if (fe) "with firm effects" else "without")
  }
  clustered <- tavlo:::with_clusters(fit$model, list(d$firm))
  expect_error(tavlo:::vcov_of(clustered, opts, HC4),
               "a rule of the rows' leverages needs each row its own cluster", fixed = TRUE)
})
