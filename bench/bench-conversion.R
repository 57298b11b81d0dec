# What the checks of malformed sparse objects cost: the package's conversion
# of a dgCMatrix with about 10^7 stored entries (the large shape of
# run-all.R), against RcppArmadillo's own conversion, which reads the same
# slots without checking them; and the conversion's share of make_sandwich
# on that matrix.
#   Rscript bench/bench-conversion.R
suppressPackageStartupMessages(library(Matrix))
Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath("src"), " -DARMA_64BIT_WORD=1"))
Rcpp::sourceCpp(code = '
// [[Rcpp::depends(RcppArmadillo)]]
#include "gram.cpp"
#include "kernels.cpp"
#include "interface.cpp"
#include "robust.cpp"
// [[Rcpp::export]]
double checked_conversion(SEXP x) { return boundary::as_sparse(x).n_nonzero; }
// [[Rcpp::export]]
double unchecked_conversion(SEXP x) { return Rcpp::as<arma::sp_mat>(x).n_nonzero; }
')
set.seed(9)
n <- 2e6
X <- sparseMatrix(i = rep(seq_len(n), each = 5), j = sample.int(50, 5 * n, TRUE),
                  x = rnorm(5 * n), dims = c(n, 50))
stopifnot(checked_conversion(X) == unchecked_conversion(X))
set.seed(2)
M <- crossprod(matrix(rnorm(50 * 50), 50))
reps <- 15
t <- matrix(0, reps, 3, dimnames = list(NULL, c("checked", "unchecked", "make_sandwich")))
for (r in seq_len(reps)) {
  t[r, "checked"] <- system.time(checked_conversion(X))[["elapsed"]]
  t[r, "unchecked"] <- system.time(unchecked_conversion(X))[["elapsed"]]
  t[r, "make_sandwich"] <- system.time(tavlo::make_sandwich(X, M))[["elapsed"]]
}
med <- apply(t, 2, median)
cat(sprintf("stored entries: %d\nmedian ms: checked %.1f, unchecked %.1f; overhead %.1f%%\n",
            length(X@x), 1000 * med[["checked"]], 1000 * med[["unchecked"]],
            100 * (med[["checked"]] / med[["unchecked"]] - 1)))
cat(sprintf("make_sandwich %.1f ms, of which the conversion %.0f%%\n",
            1000 * med[["make_sandwich"]], 100 * med[["checked"]] / med[["make_sandwich"]]))
