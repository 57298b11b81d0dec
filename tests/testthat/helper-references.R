# Dense references computed in base R, for comparison with the sparse code.

# Moore-Penrose inverse of a symmetric matrix, by eigen decomposition.
MASS_free_pinv <- function(G, tol = 1e-10) {
  e <- eigen(G, symmetric = TRUE)
  keep <- e$values > tol * max(e$values)
  e$vectors[, keep, drop = FALSE] %*% (t(e$vectors[, keep, drop = FALSE]) / e$values[keep])
}

# The unweighted lm fit on the rows of a weighted lm or glm fit scaled by
# the square root of its (working) weights: the model on which weighted
# HC2 and HC3 are defined. Its residuals are sqrt(w) e; for a glm only to
# the fit's convergence, so a glm compared with it needs a tight epsilon.
sqrt_weighted_lm <- function(fit) {
  beta <- stats::coef(fit)
  X <- stats::model.matrix(fit)[, !is.na(beta), drop = FALSE]
  w <- stats::weights(fit, "working")
  sw <- sqrt(if (is.null(w)) rep(1, nrow(X)) else w)
  y <- sw * (stats::residuals(fit, "working") + drop(X %*% beta[!is.na(beta)]))
  Xs <- sw * X
  stats::lm(y ~ 0 + Xs)
}

# The sandwich of both stages of a two-step estimator stacked as one
# M-estimator, psi_i = (Z_i'u_i, X_i'e_i), computed densely in base R.
# Second-stage block of A^-1 B A^-T. Z1/u/cl1: the first stage's rows;
# Z2: the first-stage design at the second stage's rows (the generated
# column of X is Z2 %*% gamma).
stacked_block <- function(X, e, cl2, Z1, u, cl1, Z2, coef, gen) {
  X <- as.matrix(X); Z1 <- as.matrix(Z1); Z2 <- as.matrix(Z2)
  k <- ncol(X); j <- ncol(Z1)
  iota <- diag(k)[, gen]
  D <- -coef * crossprod(X, Z2) + iota %*% crossprod(e, Z2)   # d(X'e)/d gamma'
  A <- rbind(cbind(-crossprod(Z1), matrix(0, j, k)),
             cbind(D, -crossprod(X)))
  lev <- union(unique(cl2), unique(cl1))
  W1 <- outer(cl1, lev, "==") * 1
  W2 <- outer(cl2, lev, "==") * 1
  psi <- cbind(crossprod(W1, Z1 * u), crossprod(W2, X * e))   # G x (j + k)
  Ainv <- solve(A)
  full <- Ainv %*% crossprod(psi) %*% t(Ainv)
  full[j + seq_len(k), j + seq_len(k)]
}

# HC2 and HC3 formed densely from the n_g x n_g blocks of the hat matrix, as
# the sandwich of sum_g s_g s_g' with s_g = X_g' f(I - H_gg) e_g, where directions
# of I - H_gg with eigenvalue (numerically) 0 get 0: the Moore-Penrose choice.
# With prior weights `w` (X and e being the square-root weighted ones),
# sandwich's form instead: s_g = X_g' W_g^-1 f(I - H_gg) W_g e_g.
dense_hc <- function(X, e, cl, power, w = NULL) {
  X <- as.matrix(X)
  B <- solve(crossprod(X))
  M <- matrix(0, ncol(X), ncol(X))
  for (g in unique(cl)) {
    i <- cl == g
    Xg <- X[i, , drop = FALSE]
    ev <- eigen(diag(sum(i)) - Xg %*% B %*% t(Xg), symmetric = TRUE)
    f <- ifelse(ev$values < .Machine$double.eps^(1 / 1.3), 0, ev$values^-power)
    wg <- if (is.null(w)) rep(1, sum(i)) else w[i]
    eg <- ev$vectors %*% (f * crossprod(ev$vectors, wg * e[i])) / wg
    M <- M + tcrossprod(crossprod(Xg, eg))
  }
  B %*% M %*% B
}
