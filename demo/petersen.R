## Cluster-robust standard errors with tavlo, beside sandwich and fixest.
##
## 1. PetersenCL (from the sandwich package): 5,000 firm-years, 500 firms
##    observed over 10 years. A fitted lm, clustered by firm, as
##    sandwich::vcovCL() computes it, then the same model with firm and year
##    fixed effects absorbed by fit_ols().
##    A fixest::feols() fit of the same model passed to vcov_robust():
##    HC2 (CR2) without refitting.
## 2. A panel of 200,000 firm-years with 20,000 firm fixed effects, fitted
##    and clustered in one call; then the small-sample tests on it: CR2
##    standard errors with Satterthwaite degrees of freedom and an HTZ Wald
##    test.
library(tavlo)
data("PetersenCL", package = "sandwich")

## 1a. A fitted lm and a formula cluster: the same numbers as sandwich.
fit <- lm(y ~ x + factor(year), data = PetersenCL)
V <- vcov_robust(fit, cluster = ~ firm)                  # HC1 and G/(G - 1)
V_sandwich <- sandwich::vcovCL(fit, cluster = ~ firm)
se <- cbind(estimate = coef(fit), tavlo = sqrt(diag(V)), sandwich = sqrt(diag(V_sandwich)))
print(signif(se[1:4, ], 6))
cat(sprintf("largest relative difference of the covariances: %.2g\n\n",
            max(abs(V - V_sandwich) / abs(V_sandwich))))

## 1b. Two-way clustering (firm and year) and HC2, still as sandwich. The
##     model without year dummies: with them, each year's cluster fits its
##     own dummy exactly, so I - H_gg is singular there; sandwich takes no
##     pseudo-inverse and returns NaN, while tavlo takes the pseudo-inverse.
fit_x <- lm(y ~ x, data = PetersenCL)
V2 <- vcov_robust(fit_x, cluster = ~ firm + year, type = "HC2")
cat(sprintf("two-way HC2, largest relative difference to sandwich: %.2g\n\n",
            max(abs(V2 - sandwich::vcovCL(fit_x, cluster = ~ firm + year, type = "HC2")) /
                  abs(V2))))

## 1c. Firm and year fixed effects absorbed: coefficients, clustered
##     standard errors and t tests with G - 1 = 499 degrees of freedom.
est <- fit_ols(y ~ x | firm + year, data = PetersenCL, cluster = ~ firm)
print(summary(est))

## 1d. The same model fitted by fixest: vcov_robust() reads the fit (its
##     sample, fixed effects and residuals) and gives HC2 clustered by firm,
##     usable as fixest's own vcov.
if (requireNamespace("fixest", quietly = TRUE)) {
  est_fx <- fixest::feols(y ~ x | firm + year, PetersenCL, nthreads = 1)
  V_fx <- vcov_robust(est_fx, cluster = ~ firm, type = "HC2")
  print(summary(est_fx, vcov = function(x) vcov_robust(x, cluster = ~ firm, type = "HC2")))
  est_hc2 <- fit_ols(y ~ x | firm + year, data = PetersenCL, cluster = ~ firm, type = "HC2")
  cat(sprintf("HC2 from the feols fit against fit_ols(type = \"HC2\"): relative difference %.2g\n",
              abs(V_fx[1, 1] - vcov(est_hc2)[1, 1]) / vcov(est_hc2)[1, 1]))
}

## 2. 20,000 firms over 10 years: the dummies stay sparse, and the
##    covariance of x is formed without any dense object over the firms.
set.seed(1)
firms <- 20000
panel <- data.frame(firm = rep(seq_len(firms), each = 10), year = rep(1:10, firms))
panel$x <- rnorm(firms)[panel$firm] + rnorm(nrow(panel))
panel$w <- rnorm(nrow(panel))
panel$y <- 0.5 * panel$x - 0.2 * panel$w + rnorm(firms)[panel$firm] +
  rnorm(10)[panel$year] + rnorm(nrow(panel))
time <- system.time(big <- fit_ols(y ~ x + w | firm + year, data = panel, cluster = ~ firm))
cat("\n")
print(summary(big))
cat(sprintf("\n%s rows, %s fixed effects: fitted with clustered errors in %.2f s\n",
            format(nrow(panel), big.mark = ","), format(firms + 10, big.mark = ","),
            time[["elapsed"]]))
if (requireNamespace("fixest", quietly = TRUE)) {
  # both counting every fixed effect in HC1's k, stated on both sides
  ref <- fixest::feols(y ~ x + w | firm + year, panel, cluster = ~ firm, nthreads = 1,
                       fixef.rm = "none", ssc = fixest::ssc(K.fixef = "full"))
  cat(sprintf("largest relative difference to fixest's covariance: %.2g\n",
              max(abs(vcov(big, df_fe = "full") - vcov(ref)) / max(abs(vcov(ref))))))
}

## 2b. Small-sample inference on the same panel: CR2 (HC2 clustered by
##     firm; the firm effects are nested in the clusters and drop out of the
##     adjustment) with Satterthwaite's degrees of freedom beside the HC1
##     result above, and the HTZ Wald test that x and w are both zero.
time_ss <- system.time({
  big_cr2 <- fit_ols(y ~ x + w | firm + year, data = panel, cluster = ~ firm, type = "HC2")
  sum_cr2 <- summary(big_cr2, df = "satterthwaite")
  htz <- test_wald(big_cr2, c("x", "w"))
})
cat("\n")
print(sum_cr2)
cat("\nHTZ Wald test of x = w = 0:\n")
print(htz)
cat(sprintf("CR2 fit, Satterthwaite df and HTZ test in %.2f s\n", time_ss[["elapsed"]]))

## 2c. The wild cluster bootstrap, for a test by a few large clusters: the
##     firms grouped in 20 regions, the bootstrap by region (WCR, Rademacher
##     weights) with the t statistics clustered by region as well.
panel$region <- (panel$firm - 1) %/% 1000 + 1
time_wild <- system.time({
  by_region <- fit_ols(y ~ x + w | firm + year, data = panel, cluster = ~ region)
  set.seed(2)
  wild <- test_wild(by_region, "x", B = 9999)
})
cat("\n")
print(wild)
cat(sprintf("fit and wild bootstrap (9,999 draws and the interval) in %.2f s\n",
            time_wild[["elapsed"]]))
