# No exported name may mask a function of the packages our users load beside
# this one: library(fixest); library(tavlo) must leave fixest's code working.

test_that("no exported name collides with the packages of the field", {
  ours <- getNamespaceExports("tavlo")
  expect_true("vcov_robust" %in% ours)
  expect_false("vcov_cluster" %in% ours)
  checked <- 0
  for (pkg in c("sandwich", "fixest", "clubSandwich", "estimatr", "lmtest", "Matrix")) {
    if (!requireNamespace(pkg, quietly = TRUE)) next
    checked <- checked + 1
    clash <- intersect(ours, getNamespaceExports(pkg))
    expect_identical(clash, character(0), label = paste("names shared with", pkg))
  }
  if (checked == 0) skip("none of the packages to compare with is installed")
})
