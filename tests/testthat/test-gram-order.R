# X'X and A'B are summed row by row: every cell adds its rows' products in
# row order, whatever the blocks of rows and however many columns are
# updated together. Plain R evaluation of the same sums, one row at a time,
# gives the same bits.

gram_in_order <- function(A, B = NULL) {
  rows <- function(M) as(as(M, "RsparseMatrix"), "generalMatrix")
  entries <- function(M, r) {
    k <- if (M@p[r] < M@p[r + 1L]) (M@p[r] + 1L):M@p[r + 1L] else integer(0)
    list(j = M@j[k] + 1L, x = M@x[k])
  }
  Ar <- rows(A)
  Br <- if (is.null(B)) Ar else rows(B)
  out <- matrix(0, ncol(Ar), ncol(Br))
  for (r in seq_len(nrow(Ar))) {
    a <- entries(Ar, r)
    b <- if (is.null(B)) a else entries(Br, r)
    if (length(a$j) && length(b$j))
      out[a$j, b$j] <- out[a$j, b$j] + outer(a$x, b$x)
  }
  if (is.null(B)) out[lower.tri(out)] <- t(out)[lower.tri(out)]   # X'X from its upper triangle
  out
}

test_that("X'X and X3'X1 are the sums in row order, bit for bit, over many blocks", {
  set.seed(81)
  cases <- list(
    # rows of 0 to 6 entries over several blocks of about 8k entries
    many_blocks = rsparsematrix(20000, 15, 0.2),
    # one nearly dense row among empty ones
    one_full_row = sparseMatrix(i = c(rep(3, 9), 7), j = c(1:9, 2), x = rnorm(10), dims = c(9, 9)),
    # a wide design: the column sweep sets the block size
    wide = rsparsematrix(300, 2000, 0.004)
  )
  cases$many_blocks[sample(20000, 3000), ] <- 0
  cases$many_blocks <- drop0(cases$many_blocks)
  for (name in names(cases)) {
    X <- cases[[name]]
    G <- .Call(tavlo:::`_tavlo_crossprod`, X)
    expect_same(G, gram_in_order(X), paste(name, "X'X"))
    X3 <- rsparsematrix(nrow(X), 4, 0.5)
    # make_V(X1, I, X3) = X3'X1: solving with the identity changes nothing
    V <- make_V(X, sparse_identity(ncol(X)), X3)
    expect_same(V, t(gram_in_order(X, X3)), paste(name, "X3'X1"))
  }
})
