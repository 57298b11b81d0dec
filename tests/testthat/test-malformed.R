# Malformed sparse objects end in an R error naming the class and the slot,
# never in a crash or in a result read from outside the object. Each group
# runs in a child R process, so that a regression cannot take the test
# runner down.

child_results <- function(body) {
  out <- tempfile(fileext = ".rds")
  code <- c(sprintf('source("%s")', normalizePath(test_path("malformed-cases.R"))),
            body, sprintf('saveRDS(results, "%s")', out))
  res <- run_child(code, timeout = 300)
  expect_identical(res$status, 0L, label = paste(tail(res$output, 5), collapse = "\n"))
  if (!file.exists(out)) return(NULL)
  readRDS(out)
}

test_that("each malformed object fails with a readable R error", {
  results <- child_results('
    results <- lapply(cases, function(case) {
      cat(case[[1]], "\\n")   # the last name printed is the one that crashed
      e <- tryCatch({ read_4x3(case[[2]]); NULL }, error = identity)
      list(name = case[[1]], class = class(e), message = conditionMessage(e),
           expected_class = case[[3]], expected = case[[4]])
    })
  ')
  for (r in results) {
    expect_identical(r$class, c(r$expected_class, "C++Error", "error", "condition"),
                     label = r$name)
    expect_match(r$message, r$expected, label = r$name)
  }
  expect_length(results, 37)
})

test_that("valid objects of the same classes still read back exactly", {
  results <- child_results('
    results <- lapply(names(valid), function(name) {
      A <- valid[[name]]
      expected <- if (is.list(A)) { m <- matrix(0, A$nrow, A$ncol); m[cbind(A$i, A$j)] <- A$v; m }
                  else { m <- as.matrix(A); storage.mode(m) <- "double"; dimnames(m) <- NULL; m }
      list(name = name, got = read_any(A), expected = expected)
    })
  ')
  for (r in results) expect_identical(r$got, r$expected, label = r$name)
})

test_that("sizes that cannot be allocated fail with an R error", {
  results <- child_results('
    wide <- new("dgCMatrix", i = integer(0), p = integer(1e6 + 1), x = numeric(0),
                Dim = c(2L, as.integer(1e6)))
    e <- tryCatch(make_sandwich(wide, diag(2)), error = identity)
    results <- list(class = class(e), message = conditionMessage(e))
  ')
  expect_true(results$class[1] %in% c("std::bad_alloc", "std::logic_error"))
  expect_identical(results$class[2:4], c("C++Error", "error", "condition"))
  expect_match(results$message, "requested size is too large|bad_alloc|out of memory")
})

test_that("seeded slot mutations never crash and never give a wrong answer", {
  results <- child_results('
    set.seed(20261220)
    mutate <- function(A) {
      lst <- is.list(A) && !isS4(A)
      slots <- if (lst) c("i", "j", "v", "nrow", "ncol") else
        setdiff(slotNames(A), c("Dimnames", "factors", "uplo", "diag"))
      s <- sample(slots, 1)
      v <- if (lst) A[[s]] else methods::slot(A, s)
      # NaN values are content, not structure: only index, pointer and size
      # slots get an NA
      hows <- c("entry", "drop", "extend", "shuffle", if (!s %in% c("x", "v")) "na")
      how <- sample(hows, 1)
      if (length(v) == 0) how <- "extend"
      v <- switch(how,
        entry = { v[sample(length(v), 1)] <- sample(-3:9, 1); v },
        drop = v[-sample(length(v), 1)],
        extend = c(v, sample(0:5, 1)),
        na = { v[sample(length(v), 1)] <- NA; v },
        shuffle = v[sample(length(v))])
      set_slot(A, s, v)
    }
    reference <- function(A) {
      if (is.list(A)) {
        ok <- length(A$nrow) == 1 && length(A$ncol) == 1 && !anyNA(c(A$nrow, A$ncol)) &&
          A$nrow >= 0 && A$ncol >= 0 && length(A$i) == length(A$v) &&
          length(A$j) == length(A$v) && !anyNA(c(A$i, A$j)) &&
          all(A$i >= 1 & A$i <= A$nrow) && all(A$j >= 1 & A$j <= A$ncol)
        if (!ok) return(NULL)
        m <- matrix(0, A$nrow, A$ncol)
        for (e in seq_along(A$v)) m[A$i[e], A$j[e]] <- m[A$i[e], A$j[e]] + A$v[e]
        return(m)
      }
      if (!isTRUE(tryCatch(validObject(A), error = function(e) FALSE))) return(NULL)
      m <- as.matrix(A); storage.mode(m) <- "double"; dimnames(m) <- NULL; m
    }
    results <- list()
    start <- Sys.time()
    for (r in 1:400) {
      if (difftime(Sys.time(), start, units = "secs") > 120) break
      # the general classes, whose validity Matrix checks in full (the
      # triangular, symmetric and permutation classes are in the table above)
      name <- sample(c("dgCMatrix", "dgTMatrix", "dgRMatrix", "indMatrix",
                       "ddiMatrix", "simple_triplet_matrix"), 1)
      A <- mutate(valid[[name]])
      ref <- reference(A)
      got <- tryCatch(read_any(A), error = function(e) e)
      results[[r]] <- list(name = name, ref = ref, got = got)
    }
  ')
  expect_gt(length(results), 100)
  for (r in results) {
    if (inherits(r$got, "error")) {
      # an error is always allowed for a mutated object, as long as it is a
      # clear one, but a valid object must never be refused
      expect_null(r$ref, label = paste(r$name, conditionMessage(r$got)))
    } else {
      expect_false(is.null(r$ref), label = paste(r$name, "accepted an invalid object"))
      if (!is.null(r$ref)) expect_identical(r$got, r$ref, label = r$name)
    }
  }
})
