# Coverage of 95% intervals for the coefficient of a generated regressor,
# with and without the Murphy-Topel correction of vcov_twostep().
#   Rscript bench/sim-twostep.R [replications]
#
# Data-generating process, per replication: G = 50 clusters of 20 rows.
#   z1, z2 ~ N(0, 1) with a cluster component;  x ~ N(0, 1)
#   first stage:  w = 1 + z1 + 0.5 z2 + a_g + u,    a_g ~ N(0, 0.5^2), u ~ N(0, 2^2)
#   exposure:     w* = 1 + z1 + 0.5 z2 (its linear prediction from z1, z2)
#   second stage: y = 0.5 + x + 1.5 w* + b_g + eps,  b_g ~ N(0, 0.5^2), eps ~ N(0, 1)
# The second stage regresses y on (1, x, w_hat) with w_hat = Z gamma_hat,
# clustered by g. The true coefficient of w_hat is 1.5.
suppressPackageStartupMessages({library(Matrix); library(tavlo)})
args <- commandArgs(trailingOnly = TRUE)
R <- if (length(args)) as.integer(args[1]) else 500L
set.seed(20261220)
G <- 50; per <- 20; n <- G * per; beta_w <- 1.5
cover <- c(corrected = 0, uncorrected = 0)
se <- list(corrected = numeric(R), uncorrected = numeric(R))
est <- numeric(R)
for (r in seq_len(R)) {
  g <- rep(seq_len(G), each = per)
  z1 <- rnorm(G)[g] * 0.5 + rnorm(n)
  z2 <- rnorm(G)[g] * 0.5 + rnorm(n)
  x <- rnorm(n)
  w_star <- 1 + z1 + 0.5 * z2
  w <- w_star + rnorm(G, sd = 0.5)[g] + rnorm(n, sd = 2)
  y <- 0.5 + x + beta_w * w_star + rnorm(G, sd = 0.5)[g] + rnorm(n)

  Z <- sparse.model.matrix(~ z1 + z2)
  gamma <- solve(crossprod(Z), crossprod(Z, w))
  u <- as.vector(w - Z %*% gamma)
  X <- cbind(sparse.model.matrix(~ x), w_hat = as.vector(Z %*% gamma))
  beta <- as.vector(solve(crossprod(X), crossprod(X, y)))
  e <- as.vector(y - X %*% beta)

  C <- twostep_correction(X, Z, e, coef = beta[3], generated = "w_hat")
  V <- list(corrected = vcov_twostep(X, Z, e, u, C, cluster = g),
            uncorrected = vcov_robust(X, e, cluster = g, type = "HC0"))
  est[r] <- beta[3]
  for (v in names(V)) {
    s <- sqrt(V[[v]][3, 3])
    se[[v]][r] <- s
    cover[[v]] <- cover[[v]] + (abs(beta[3] - beta_w) <= qnorm(0.975) * s)
  }
}
mc <- sqrt(0.95 * 0.05 / R)
cat(sprintf("replications: %d (Monte Carlo standard error of a coverage of 95%%: %.4f)\n", R, mc))
cat(sprintf("empirical sd of the estimate: %.4f\n", sd(est)))
for (v in names(cover))
  cat(sprintf("%-11s coverage %.3f, mean standard error %.4f\n", v, cover[[v]] / R,
              mean(se[[v]])))
