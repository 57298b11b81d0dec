# cluster_scores(design, e, codes, G): row g is sum over the rows i of cluster
# g of e_i x_i, the rows of each cluster summed in row order. Base R's
# rowsum() of the scaled rows sums in the same order, so the two agree bit
# for bit (a sparse design's zeros add +0, which changes no sum; every row
# its own cluster starts each sum at +0 too, where 0 * e_i alone is -0 for a
# negative e_i).

rowsum_reference <- function(X, e, codes, G) {
  Xe <- as.matrix(X) * e
  if (is.null(codes)) return(unname(0 + Xe))
  out <- matrix(0, G, ncol(Xe))
  r <- rowsum(Xe, codes)
  out[as.integer(rownames(r)), ] <- r
  out
}

scores_fixture <- function(n = 60, k = 4, G = 7, seed = 81) {
  X <- random_design(n, k, 0.4, seed = seed)
  colnames(X) <- letters[seq_len(k)]
  set.seed(seed)
  list(X = X, D = matrix(rnorm(n * k), n, dimnames = list(NULL, colnames(X))),
       e = rnorm(n), codes = sample.int(G, n, replace = TRUE), G = G)
}

test_that("cluster scores equal rowsum() of the scaled rows, sparse and dense", {
  f <- scores_fixture()
  # clusters 3 and 7 left without rows, and a G beyond the largest code
  gappy <- f$codes
  gappy[gappy %in% c(3L, 7L)] <- 1L
  cases <- list(
    list("sparse, codes", f$X, f$codes, f$G),
    list("dense, codes", f$D, f$codes, f$G),
    list("sparse, every row its own cluster", f$X, NULL, NULL),
    list("dense, every row its own cluster", f$D, NULL, NULL),
    list("sparse, empty clusters", f$X, gappy, 9L),
    list("dense, empty clusters", f$D, gappy, 9),
    list("a single cluster", f$X, rep(1L, nrow(f$X)), 1L)
  )
  for (case in cases) {
    S <- cluster_scores(case[[2]], f$e, case[[3]], case[[4]])
    G <- if (is.null(case[[3]])) nrow(f$X) else case[[4]]
    expect_identical(dim(S), c(as.integer(G), ncol(f$X)), label = case[[1]])
    expect_identical(colnames(S), colnames(f$X), label = case[[1]])
    expect_same(unname(S), rowsum_reference(case[[2]], f$e, case[[3]], G), case[[1]])
  }
  # the empty clusters' rows are 0, and G defaults to the largest code
  S <- cluster_scores(f$X, f$e, gappy, 9L)
  expect_true(all(S[c(3, 7, 8, 9), ] == 0))
  expect_identical(cluster_scores(f$X, f$e, gappy), S[1:6, ])
})

test_that("cluster scores of every sparse form and of empty shapes", {
  f <- scores_fixture(n = 30, k = 3, G = 4, seed = 82)
  expected <- rowsum_reference(f$X, f$e, f$codes, f$G)
  for (name in names(general_forms(f$X))) {
    S <- .Call(tavlo:::`_tavlo_cluster_scores`, general_forms(f$X)[[name]], f$e, f$codes, f$G)
    expect_same(S, expected, name)
  }
  expect_identical(cluster_scores(matrix(0, 0, 2), numeric(0), integer(0), 0L),
                   matrix(0, 0, 2))
  expect_identical(cluster_scores(Matrix(0, 3, 0, sparse = TRUE), 1:3 / 2, c(1L, 1L, 2L)),
                   matrix(0, 2, 0))
  # dimnames are the design's columns only
  expect_null(rownames(cluster_scores(f$D, f$e, f$codes)))
})

# The scores of large inputs (enough stored entries for several threads),
# computed in a child R process with OMP_NUM_THREADS = threads.
scores_with_threads <- function(inputs_file, threads) {
  child_result(inputs_file,
               "result <- lapply(inputs, function(a) tavlo:::cluster_scores(a$X, a$e, a$codes, a$G))",
               threads)
}

test_that("cluster scores are the same on 1, 2 and 4 threads", {
  set.seed(83)
  n <- 40000
  X <- rsparsematrix(n, 24, 0.25)                        # 240,000 entries
  D <- matrix(rnorm(n * 8), n)                           # 320,000 elements
  e <- rnorm(n)
  codes <- sample.int(500L, n, replace = TRUE)
  inputs <- list(sparse = list(X = X, e = e, codes = codes, G = 500L),
                 dense = list(X = D, e = e, codes = codes, G = 500L),
                 sparse_rows = list(X = X, e = e, codes = NULL, G = NULL))
  f <- tempfile(fileext = ".rds")
  on.exit(unlink(f))
  saveRDS(inputs, f)
  runs <- lapply(c("1", "2", "4"), function(t) scores_with_threads(f, t))
  for (name in names(inputs)) {
    a <- inputs[[name]]
    G <- if (is.null(a$codes)) n else a$G
    expect_same(runs[[1]][[name]], rowsum_reference(a$X, a$e, a$codes, G), paste(name, "on 1 thread"))
    for (t in 2:3) expect_same(runs[[t]][[name]], runs[[1]][[name]], paste(name, "run", t))
  }
})

test_that("cluster scores refuse malformed inputs with an R error", {
  f <- scores_fixture(n = 6, k = 2, G = 3, seed = 84)
  X <- f$X
  e <- f$e
  cd <- f$codes
  routine <- tavlo:::`_tavlo_cluster_scores`
  not_a_design <- "X must be a double matrix or a sparse matrix"
  outside <- function(code) sprintf("cluster code %s outside 1..3", code)
  cases <- list(
    list(quote(.Call(routine, matrix("a", 6, 2), e, cd, 3L)), not_a_design),
    list(quote(.Call(routine, matrix(1L, 6, 2), e, cd, 3L)), not_a_design),
    list(quote(.Call(routine, as.vector(as.matrix(X)), e, cd, 3L)), not_a_design),
    list(quote(.Call(routine, as(as.matrix(X), "unpackedMatrix"), e, cd, 3L)), "dgeMatrix is not supported."),
    list(quote(.Call(routine, X, e[-1], cd, 3L)), "one residual per row of X is needed"),
    list(quote(.Call(routine, X, as.character(e), cd, 3L)), "Not compatible with requested type"),
    list(quote(.Call(routine, X, e, as.numeric(cd), 3L)),
         "cluster codes must be an integer vector with one entry per row"),
    list(quote(.Call(routine, X, e, cd[-1], 3L)),
         "cluster codes must be an integer vector with one entry per row"),
    list(quote(.Call(routine, X, e, replace(cd, 2, 0L), 3L)), outside(0)),
    list(quote(.Call(routine, X, e, replace(cd, 2, 4L), 3L)), outside(4)),
    list(quote(.Call(routine, X, e, replace(cd, 2, NA), 3L)), outside("NA")),
    list(quote(.Call(routine, X, e, cd, 2L)), "outside 1..2"),
    list(quote(.Call(routine, X, e, cd, NA_integer_)), "n_groups must be a whole number"),
    list(quote(.Call(routine, X, e, cd, -1)), "n_groups must be a whole number"),
    list(quote(.Call(routine, X, e, cd, 3.5)), "n_groups must be a whole number"),
    list(quote(.Call(routine, X, e, cd, c(3L, 3L))), "Expecting a single value"),
    list(quote(.Call(routine, X, e, cd, "3")), "Not compatible with requested type"),
    list(quote(cluster_scores(X, e, replace(cd, 1, NA))), outside("NA"))
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                                   label = deparse(case[[1]])[1])
  # the codes are ignored with NULL codes, and a good call after the errors is unaffected
  expect_same(.Call(routine, X, e, NULL, "anything"), rowsum_reference(X, e, NULL, 6), "NULL codes")
  expect_same(unname(cluster_scores(X, e, cd, 3L)), rowsum_reference(X, e, cd, 3), "after errors")
})
