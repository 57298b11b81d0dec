library(testthat)
library(tavlo)

test_check("tavlo")
