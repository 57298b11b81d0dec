## Cluster-robust standard errors from a sparse design, beside sandwich.
##
## PetersenCL (from the sandwich package) holds 5,000 firm-years: 500 firms
## observed over 10 years. The model regresses y on x with year dummies, and
## the standard errors are clustered by firm.
library(Matrix)
library(tavlo)
data("PetersenCL", package = "sandwich")

# The sparse design: intercept, x and nine year dummies.
X <- sparse.model.matrix(~ x + factor(year), data = PetersenCL)
y <- PetersenCL$y

# Least squares from the sparse design.
beta <- solve(crossprod(X), crossprod(X, y))
e <- as.vector(y - X %*% beta)

V <- vcov_robust(X, e, cluster = PetersenCL$firm)   # HC1, G/(G-1)

# The same model through lm() and sandwich::vcovCL.
fit <- lm(y ~ x + factor(year), data = PetersenCL)
V_sandwich <- sandwich::vcovCL(fit, cluster = ~ firm)

se <- cbind(estimate = as.vector(beta),
            tavlo = sqrt(diag(V)),
            sandwich = sqrt(diag(V_sandwich)))
rownames(se) <- colnames(X)
print(signif(se, 6))
cat(sprintf("largest relative difference of the covariances: %.2g\n",
            max(abs(V - V_sandwich) / abs(V_sandwich))))
