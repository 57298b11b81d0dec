# make_meat sums its correction term in slices of c, one slice per OpenMP
# thread. Every element is formed by the same operations in the same order
# whatever the number of threads, so the result does not depend on it, and it
# equals a plain R evaluation of the same association term by term:
#   d_w = sum over the stored entries of column w of X, in row order, of X e
#   P_r = C[, w1] z1 + C[, w2] z2 + ... over the stored entries of row r of Z
#   c   = u_1 P_1 + u_2 P_2 + ... in row order (u_r 0 for an empty row, which
#         adds nothing unless u_r is not finite)
#   s s' with s_i s_l formed once for i <= l.
# R's vector arithmetic rounds every product and every sum, so this is the
# sum the kernel must reproduce bit for bit.

meat_in_order <- function(D, Z, u, e, C) {
  D <- as(as(D, "CsparseMatrix"), "generalMatrix")
  d <- numeric(ncol(D))
  len <- diff(D@p)
  for (step in seq_len(max(0L, len))) {           # the step-th entry of each column
    w <- which(len >= step)
    t <- D@p[w] + step
    d[w] <- d[w] + D@x[t] * e[D@i[t] + 1L]
  }
  Zr <- as(as(Z, "RsparseMatrix"), "generalMatrix")
  cc <- numeric(nrow(C))
  for (r in seq_len(nrow(Zr))) {
    k <- if (Zr@p[r] < Zr@p[r + 1L]) (Zr@p[r] + 1L):Zr@p[r + 1L] else integer(0)
    if (!length(k)) {
      if (!is.finite(u[r])) cc <- cc + u[r] * 0
      next
    }
    P <- C[, Zr@j[k[1]] + 1L] * Zr@x[k[1]]
    for (t in k[-1]) P <- P + C[, Zr@j[t] + 1L] * Zr@x[t]
    cc <- cc + u[r] * P
  }
  s <- d - cc
  out <- outer(s, s)
  out[lower.tri(out)] <- t(out)[lower.tri(out)]
  out
}

# The results of make_meat for every input, computed in a child R process
# with OMP_NUM_THREADS = threads.
meat_with_threads <- function(inputs_file, threads) {
  child_result(inputs_file, c(
    "results <- lapply(inputs, function(a) do.call(make_meat, a))",
    "result <- list(threads = Sys.getenv('OMP_NUM_THREADS'), results = results)"), threads)
}

test_that("make_meat gives the same result on 1, 2, 4 and 8 threads, equal to the sum in order", {
  inputs <- thread_inputs()
  f <- tempfile(fileext = ".rds")
  on.exit(unlink(f))
  saveRDS(inputs, f)
  runs <- lapply(c("1", "2", "4", "8"), function(t) meat_with_threads(f, t))
  expect_identical(vapply(runs, `[[`, "", "threads"), c("1", "2", "4", "8"))
  for (name in names(inputs)) {
    expected <- do.call(meat_in_order, inputs[[name]])
    one <- runs[[1]]$results[[name]]
    # NaN payloads are not part of IEEE arithmetic (which operand a sum of two
    # NaNs passes on is the compiler's choice), so results holding NaN are
    # compared with identical(), which tells NA from NaN; finite ones by bits
    finite <- name == "finite"
    expect_identical(anyNA(one), !finite, label = name)
    expect_same(one, expected, paste(name, "on 1 thread"), nan_free = finite)
    for (run in runs[-1]) {
      expect_same(run$results[[name]], one, paste(name, "on", run$threads, "threads"),
                  nan_free = finite)
    }
  }
})

test_that("small and oddly sized inputs take the same sums as large ones", {
  # one thread and the scalar tail only (p < 4), groups of 4, 8 and 16
  # elements, and designs of each sparse form
  for (p in c(1, 3, 4, 7, 12, 29, 64)) {
    set.seed(72 + p)
    D <- rsparsematrix(50, p, 0.3)
    Z <- rsparsematrix(80, 6, 0.3)
    args <- list(D, Z, rnorm(80), rnorm(50), matrix(rnorm(p * 6), p))
    expected <- do.call(meat_in_order, args)
    forms_D <- general_forms(D)
    forms_Z <- general_forms(Z)
    for (name in names(forms_D)) {
      got <- make_meat(forms_D[[name]], forms_Z[[name]], args[[3]], args[[4]], args[[5]])
      expect_same(got, expected, paste("p =", p, name))
    }
  }
})
