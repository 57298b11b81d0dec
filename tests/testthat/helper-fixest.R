# A panel and fits of fixest::feols() on it, with fixest's covariance as
# computed.

# 40 firms over 6 years, with an instrument, weights, a missing response and
# a firm seen once (a singleton, which fixef.rm = "singleton" removes).
fixest_panel <- function(seed = 7) {
  set.seed(seed)
  d <- data.frame(firm = rep(1:40, each = 6), year = rep(1:6, 40))
  d <- rbind(d, data.frame(firm = 41, year = 3))
  n <- nrow(d)
  d$x <- rnorm(40)[pmin(d$firm, 40)] + rnorm(n)
  d$z <- rnorm(n)
  d$x2 <- 0.7 * d$z + 0.3 * d$x + rnorm(n)
  d$w <- runif(n, 0.5, 2)
  d$y <- 0.5 * d$x - 0.3 * d$x2 + rnorm(40)[pmin(d$firm, 40)] + rnorm(6)[d$year] +
    rnorm(n) * (1 + abs(d$x))
  d$y[5] <- NA
  d$region <- paste0("r", d$firm %% 7)
  d$grp <- sample(1:15, n, replace = TRUE)             # crosses firms and years
  d
}

# fixest's covariance as computed, without its default repair of a matrix
# that is not positive definite (two-way clustering can give one); tavlo,
# like sandwich, repairs only when asked (fix = TRUE)
# (and it warns about such a matrix, which the tests compare as it is)
fx_vcov <- function(est, ...) suppressWarnings(stats::vcov(est, ..., vcov_fix = FALSE))

# feols() with or without weights (it refuses weights = NULL from a variable)
fx_feols <- function(f, d, w = NULL, ...) {
  if (is.null(w)) suppressMessages(fixest::feols(f, d, nthreads = 1, ...))
  else suppressMessages(fixest::feols(f, d, weights = w, nthreads = 1, ...))
}

# The feols() fits of the panel `d`, labelled: OLS and IV with no, one or two
# fixed effects, weighted and not, and an IV first stage.
fixest_cases <- function(d) {
  q <- function(...) suppressMessages(fixest::feols(..., data = d, nthreads = 1))
  list(
    list(label = "OLS, no fixed effect", est = q(y ~ x + x2)),
    list(label = "OLS, firm", est = q(y ~ x + x2 | firm)),
    list(label = "OLS, firm + year", est = q(y ~ x + x2 | firm + year)),
    list(label = "weighted OLS, firm + year", est = q(y ~ x + x2 | firm + year, weights = ~ w)),
    list(label = "IV, firm", est = q(y ~ x | firm | x2 ~ z)),
    list(label = "weighted IV, firm + year", est = q(y ~ x | firm + year | x2 ~ z,
                                                      weights = ~ w)),
    # a first stage is a least-squares fit of its own
    list(label = "IV first stage, firm", est = q(y ~ x | firm | x2 ~ z)$iv_first_stage$x2))
}
