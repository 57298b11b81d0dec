# The clustered HC2/HC3 leverage pass shares the clusters out among OpenMP
# threads. Each cluster is computed by one thread in the same operations
# whatever their number, so the covariance must be bit for bit the same on
# 1, 2 and 4 threads, and equal to the dense reference (dense_hc()) built
# from the n_g x n_g blocks of the hat matrix.

# Clusters of every kind the pass distinguishes, in one design large enough
# to be threaded (over 20,000 stored entries):
#   25 clusters of 200 rows that touch about 110 of the columns (more rows
#   than columns: the small K = L'A'A L side), five of them holding a dummy
#   nested in the cluster (a direction fitted exactly);
#   500 clusters of 2 rows (fewer rows than columns: the n_g x n_g block);
#   a cluster of one row and one of two rows, each row with a dummy of its
#   own (the whole cluster fitted exactly, its residuals 0).
leverage_thread_fixture <- function() {
  set.seed(91)
  big <- 25 * 200
  cl <- c(rep(1:25, each = 200), rep(26:525, each = 2), 526, 527, 527)
  n <- length(cl)
  d <- data.frame(x = rnorm(n), z = rnorm(n) + 0.5 * rnorm(527)[cl],
                  fe = factor(sample(150, n, replace = TRUE)))
  X <- Matrix::sparse.model.matrix(~ x + z + fe, d)
  # dummies nested in clusters 1 to 5 (20 of their rows each), and one for
  # each row of the last two clusters
  nested <- Matrix::sparseMatrix(i = as.vector(outer(1:20, 200 * (0:4), "+")),
                                 j = rep(1:5, each = 20), x = 1, dims = c(n, 5))
  own <- Matrix::sparseMatrix(i = (n - 2):n, j = 1:3, x = 1, dims = c(n, 3))
  X <- cbind(X, nested, own)
  y <- as.vector(X %*% rnorm(ncol(X))) + rnorm(n) * (1 + abs(d$x))
  e <- unname(lm.fit(as.matrix(X), y)$residuals)
  list(X = X, e = e, cl = cl)
}

test_that("clustered HC2 and HC3 are the same on 1, 2 and 4 threads and equal the dense reference", {
  f <- leverage_thread_fixture()
  expect_gt(length(f$X@x), 20000)
  inputs <- tempfile(fileext = ".rds")
  on.exit(unlink(inputs))
  saveRDS(f, inputs)
  runs <- lapply(c("1", "2", "4"), function(threads) child_result(inputs, c(
    "result <- lapply(c(HC2 = 'HC2', HC3 = 'HC3'), function(type)",
    "  vcov_robust(inputs$X, inputs$e, cluster = inputs$cl, type = type))"), threads))
  for (type in c("HC2", "HC3")) {
    one <- runs[[1]][[type]]
    expect_true(all(is.finite(one)), label = type)
    for (i in 2:3) expect_same(runs[[i]][[type]], one, paste(type, "on", c(1, 2, 4)[i], "threads"))
    ref <- dense_hc(f$X, f$e, f$cl, if (type == "HC2") 0.5 else 1)
    expect_lt(rel_diff(unname(as.matrix(one)), ref), 1e-10, label = type)
  }
})

test_that("the residuals of the exactly fitted clusters count for nothing", {
  # I - H_gg is 0 on the last two clusters of the fixture, so their adjusted
  # residuals are 0 whatever their residuals are: HC3's Cholesky solve must
  # give way to the pseudo-inverse there, as must HC2's eigenvalues
  f <- leverage_thread_fixture()
  e2 <- f$e
  e2[f$cl >= 526] <- c(3, -2, 5)
  for (type in c("HC2", "HC3")) {
    got <- vcov_robust(f$X, e2, cluster = f$cl, type = type)
    expect_lt(rel_diff(unname(as.matrix(got)),
                          unname(as.matrix(vcov_robust(f$X, f$e, cluster = f$cl, type = type)))),
              1e-10, label = type)
  }
})

test_that("few clusters without a leverage adjustment keep the bread's singularity test", {
  # the scores route (fewer clusters than columns) never forms (X'X)^-1, but
  # a singular X'X must stop it with the message of the other routes
  f <- leverage_thread_fixture()
  X <- cbind(f$X[, 1:10], twice = f$X[, 2] * 2)
  cl_few <- rep(1:4, length.out = nrow(X))
  for (cl in list(NULL, cl_few, f$cl)) {
    err <- condition_of(vcov_robust(X, f$e, cluster = cl))
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "twice", fixed = TRUE)
  }
  expect_identical(conditionMessage(condition_of(vcov_robust(X, f$e, cluster = cl_few))),
                   conditionMessage(condition_of(vcov_robust(X, f$e))))
  # and on a regular design it equals B (sum_g s_g s_g') B formed densely
  Xr <- f$X[, 1:10]
  e <- unname(lm.fit(as.matrix(Xr), f$e)$residuals)
  B <- solve(crossprod(as.matrix(Xr)))
  S <- rowsum(as.matrix(Xr) * e, cl_few)
  n <- nrow(Xr)
  ref <- B %*% crossprod(S) %*% B * (4 / 3) * (n - 1) / (n - 10)
  expect_lt(rel_diff(unname(as.matrix(vcov_robust(Xr, e, cluster = cl_few))), ref), 1e-12)
})

test_that("a cluster whose rows are all empty keeps its residuals under HC2 and HC3", {
  # H_gg = 0 there: no column to decompose, and f(I) e_g = e_g
  set.seed(92)
  n <- 60
  X <- Matrix::rsparsematrix(n, 5, 0.5)
  X[1:4, ] <- 0
  X <- Matrix::drop0(X)
  X[cbind(5:9, 1:5)] <- 1
  e <- rnorm(n)
  cl <- c(rep(1, 4), rep(2:8, length.out = n - 4))
  for (type in c("HC2", "HC3")) {
    got <- vcov_robust(X, e, cluster = cl, type = type)
    ref <- dense_hc(X, e, cl, if (type == "HC2") 0.5 else 1)
    expect_lt(rel_diff(unname(as.matrix(got)), ref), 1e-10, label = type)
  }
})
