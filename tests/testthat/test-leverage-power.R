# The leverage rule per cluster: `power` of _tavlo_vcov_ls and
# _tavlo_leverage_fe is a single number or one number per cluster of the
# clustering being adjusted (per row when every row is its own cluster):
# e*_g = (I - H_gg)^-p_g e_g.

power_fixture <- function(seed = 91) {
  X <- random_design(48, 4, 0.5, seed = seed)
  X[, 1] <- 1
  set.seed(seed)
  list(X = X, e = rnorm(48), cl = rep(1:8, each = 6)[sample(48)])
}

# B (sum_g s_g s_g') B with s_g = X_g' e*_g, densely.
dense_power_vcov <- function(X, e, cl, power) {
  Xd <- as.matrix(X)
  B <- solve(crossprod(Xd))
  S <- rowsum(Xd * dense_adjusted(Xd, e, cl, power), cl)
  B %*% crossprod(S) %*% B
}

test_that("one power per cluster agrees with the dense reference", {
  f <- power_fixture()
  vcov_ls <- function(codes, power)
    .Call(tavlo:::`_tavlo_vcov_ls`, f$X, f$e, list(codes), 1, power, 1e-12)$value
  rows <- seq_len(nrow(f$X))
  cases <- list(
    list("HC2 and HC3 mixed", f$cl, rep(c(0.5, 1), 4)),
    list("some clusters unadjusted", f$cl, c(0, 1, 0.5, 0, 1, 1, 0.5, 0)),
    list("every row its own cluster", NULL, rep(c(0.5, 1, 0), length.out = nrow(f$X)))
  )
  for (case in cases) {
    cl <- if (is.null(case[[2]])) rows else case[[2]]
    expect_equal(vcov_ls(case[[2]], case[[3]]), dense_power_vcov(f$X, f$e, cl, case[[3]]),
                 tolerance = 1e-10, label = case[[1]])
  }
  # the same power for every cluster is the scalar form, bit for bit
  for (p in c(0, 0.5, 1)) {
    expect_same(vcov_ls(f$cl, rep(p, 8)), vcov_ls(f$cl, p), paste("codes, power", p))
    expect_same(vcov_ls(NULL, rep(p, 48)), vcov_ls(NULL, p), paste("rows, power", p))
  }
})

test_that("the partialled-out pass takes one power per cluster too", {
  f <- power_fixture(92)
  Xd <- as.matrix(f$X)
  B <- solve(crossprod(Xd))
  pass <- function(codes, power)
    .Call(tavlo:::`_tavlo_leverage_fe`, Xd, f$e, codes, B, NULL, power, matrix(0, 4, 0), FALSE)
  powers <- c(1, 0.5, 0, 1, 0.5, 0, 1, 0.5)
  expect_equal(pass(f$cl, powers)$adjusted, dense_adjusted(Xd, f$e, f$cl, powers),
               tolerance = 1e-10)
  per_row <- rep(c(0.5, 1), 24)
  expect_equal(pass(NULL, per_row)$adjusted, dense_adjusted(Xd, f$e, seq_len(48), per_row),
               tolerance = 1e-10)
  expect_same(pass(f$cl, rep(1, 8))$adjusted, pass(f$cl, 1)$adjusted, "same power for all")
})

test_that("a power vector of the wrong shape is refused", {
  f <- power_fixture(93)
  Xd <- as.matrix(f$X)
  B <- solve(crossprod(Xd))
  vcov_ls <- tavlo:::`_tavlo_vcov_ls`
  pass <- tavlo:::`_tavlo_leverage_fe`
  C <- matrix(0, 4, 0)
  wrong_length <- "'power' has 3 entries but the clustering has 8 clusters"
  cases <- list(
    list(quote(.Call(vcov_ls, f$X, f$e, list(f$cl), 1, c(1, 1, 1), 1e-12)), wrong_length),
    list(quote(.Call(vcov_ls, f$X, f$e, list(NULL), 1, c(1, 1), 1e-12)),
         "'power' has 2 entries but the clustering has 48 clusters"),
    list(quote(.Call(vcov_ls, f$X, f$e, list(f$cl), 1, numeric(0), 1e-12)),
         "'power' has 0 entries"),
    list(quote(.Call(vcov_ls, f$X, f$e, list(f$cl, NULL), c(1, 1), rep(1, 8), 1e-12)),
         "a 'power' per cluster needs exactly one clustering"),
    list(quote(.Call(vcov_ls, f$X, f$e, list(f$cl), 1, c(1, NA, 1, 1, 1, 1, 1, 1), 1e-12)),
         "'power' must be finite and non-negative (entry 2)"),
    list(quote(.Call(vcov_ls, f$X, f$e, list(f$cl), 1, c(rep(1, 7), -1), 1e-12)),
         "'power' must be finite and non-negative (entry 8)"),
    list(quote(.Call(vcov_ls, f$X, f$e, list(f$cl), 1, as.character(1:8), 1e-12)),
         "Not compatible with requested type"),
    list(quote(.Call(pass, Xd, f$e, f$cl, B, NULL, c(1, 1, 1), C, FALSE)), wrong_length),
    list(quote(.Call(pass, Xd, f$e, f$cl, B, NULL, c(Inf, rep(1, 7)), C, FALSE)),
         "'power' must be finite and non-negative (entry 1)")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   label = deparse(case[[1]])[1])
})
