# The call protocol: which argument's failure is reported, what the R
# condition holds, and that nothing is left behind by a failing call.

# One unusable value per sparse position, each with its own error, so that
# the reported message shows which argument was converted first.
bad_not_s4 <- matrix(1, 2, 2)
bad_class <- as(sparse_identity(2), "lMatrix")
bad_list <- structure(list(i = 1L, j = 1L, nrow = 2L, ncol = 2L),
                      class = "simple_triplet_matrix")
msg_not_s4 <- "Not an S4 object."
msg_class <- "lgCMatrix is not supported."
msg_list <- "Index out of bounds: [index='v']."

test_that("make_V converts position 3, then 2, then 1", {
  I <- sparse_identity(2)
  cases <- list(
    list(list(bad_class, bad_list, bad_not_s4), msg_not_s4),
    list(list(bad_class, bad_list, I), msg_list),
    list(list(bad_class, I, I), msg_class),
    list(list(bad_not_s4, bad_class, I), msg_class)
  )
  for (case in cases) {
    e <- condition_of(do.call(make_V, case[[1]]))
    expect_identical(conditionMessage(e), case[[2]])
  }
})

test_that("make_sandwich converts position 2, then 1", {
  e <- condition_of(make_sandwich(bad_not_s4, c(1, 2)))
  expect_identical(conditionMessage(e), "Not a matrix.")
  e <- condition_of(make_sandwich(bad_not_s4, diag(2)))
  expect_identical(conditionMessage(e), msg_not_s4)
})

test_that("make_meat converts positions 1, 2, 5, 4, 3", {
  I <- sparse_identity(2)
  good <- list(I, I, c(1, 2), c(1, 2), diag(2))
  bad <- list(bad_not_s4, bad_class, list(1, 2), letters[1:2], NULL)
  msgs <- list(
    msg_not_s4, msg_class,
    "Not compatible with requested type: [type=list; target=double].",
    "Not compatible with requested type: [type=character; target=double].",
    "Not compatible with requested type: [type=NULL; target=double]."
  )
  order <- c(1, 2, 5, 4, 3)
  # With positions order[1..s-1] fixed, the failure of order[s] is reported
  # even though every later position is unusable too.
  for (s in seq_along(order)) {
    args <- bad
    args[order[seq_len(s - 1)]] <- good[order[seq_len(s - 1)]]
    e <- condition_of(do.call(make_meat, args))
    expect_identical(conditionMessage(e), msgs[[order[s]]],
                     label = paste("step", s))
  }
})

test_that("a failure is an R condition with the caller's call", {
  X <- small_design()
  e <- condition_of(make_sandwich(as.matrix(X), diag(3)))
  expect_identical(class(e), c("Rcpp::not_s4", "C++Error", "error", "condition"))
  expect_identical(names(unclass(e)), c("message", "call", "cppstack"))
  expect_identical(e$message, "Not an S4 object.")
  expect_identical(e$call, quote(make_sandwich(as.matrix(X), diag(3))))
  expect_null(e$cppstack)

  # the call is that of whichever R function issued the .Call
  my_bread <- function(design) .Call(tavlo:::`_tavlo_make_sandwich`, design, diag(2))
  e <- condition_of(my_bread(sparse_identity(3)))
  expect_identical(class(e)[1], "std::logic_error")
  expect_identical(e$call, quote(my_bread(sparse_identity(3))))

  # kernel failures carry the call too
  e <- condition_of(make_V(sparse_identity(2), sparse_identity(3), sparse_identity(2)))
  expect_identical(e$call, quote(make_V(sparse_identity(2), sparse_identity(3),
                                        sparse_identity(2))))
})

test_that("failing calls leave nothing preserved and the RNG untouched", {
  big <- matrix(1L, 1000, 1000)   # coerced to double (8 MB) by the dense view
  I <- sparse_identity(2)
  fail <- function() condition_of(make_meat(I, I, c(1, 2), letters, big))
  fail()
  gc()
  before <- sum(gc()[, 2])
  for (r in 1:40) fail()
  after <- sum(gc()[, 2])
  expect_lt(after - before, 50)   # Mb; 40 leaked copies would be 320 Mb

  set.seed(7)
  expected <- runif(3)
  set.seed(7)
  for (r in 1:5) fail()
  expect_identical(runif(3), expected)

  # and a successful call afterwards is unaffected
  expect_identical(make_sandwich(I, diag(2)), diag(2))
})
