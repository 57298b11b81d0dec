# Fixtures and dense references for HC2/HC3 with absorbed fixed effects and
# the small-sample tests.

# Unbalanced data: 12 firms of 1 to 27 rows (firm 1 has a single row, so
# its row is fitted exactly by its firm effect), 5 years, states that firms
# are nested in, and clusters that cut across firms.
small_sample_data <- function(seed = 1) {
  set.seed(seed)
  sizes <- c(1, 3, 4, 5, 6, 8, 9, 10, 12, 15, 20, 27)
  firm <- rep(seq_along(sizes), sizes)
  n <- length(firm)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), firm = factor(firm),
                  year = factor(sample(5, n, replace = TRUE)))
  d$state <- (firm - 1L) %/% 3L + 1L           # 4 states of 3 firms: firms nested
  # clusters that every firm of several rows crosses: a firm's rows go to
  # different clusters in turn
  d$cross <- (sequence(sizes) + firm) %% 9L + 1L
  d$cross[1] <- 10L                            # a cluster of one row
  d$w <- runif(n, 0.5, 2)
  d$y <- d$x1 - d$x2 + firm / 3 + as.integer(d$year) / 4 + rnorm(n) * (1 + abs(d$x1))
  d
}

# The full-design HC2/HC3 (power 1/2, 1) of the transformed model (rows
# scaled by the square roots of the weights), with sandwich's (G - 1)/G and
# G/(G - 1) cancelling: sum_g X_g' A_g e_g ..., A_g = (I - H_gg)^-p with the
# Moore-Penrose choice 0 for eigenvalues of I - H_gg below eps^(1/1.3).
# Formed densely from the lm fit with dummies; the reference where sandwich
# cannot go (clusters fitted exactly).
dense_cr <- function(X, e, cl, power, w = NULL) {
  X <- as.matrix(X)
  if (!is.null(w)) {
    X <- X * sqrt(w)
    e <- e * sqrt(w)
  }
  dense_hc(X, e, cl, power)
}

# The fits of the small-sample tests: formula, the same fixed effects as
# dummies for lm(), and the cluster.
small_sample_cases <- function() list(
  # formula, dummies, cluster
  list(y ~ x1 + x2 | firm + year, ~ firm + year, ~ state),    # firms nested, years cross
  list(y ~ x1 + x2 | firm + year, ~ firm + year, ~ cross),    # neither nested, a cluster of one row
  list(y ~ x1 + x2 | year, ~ year, ~ cross),
  list(y ~ x1 + x2 | firm, ~ firm, ~ firm)                    # firm 1's cluster fitted exactly
)
