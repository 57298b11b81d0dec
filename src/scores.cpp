// Cluster scores: row g of S is s_g' = sum over the rows i of cluster g of
// e_i x_i', for a sparse or a dense design. Column j of S is formed from
// column j of X alone, its rows in order, so the columns can be summed by
// different threads.
#include "fp_contract.h"

#include "scores.h"

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// Threads for the columns: one unless X has enough entries to pay for a
// parallel region, and never more than eight or than OpenMP allows.
int score_threads(bool parallel, double entries, arma::uword n_cols) {
#ifdef _OPENMP
  if (!parallel || entries < 200000 || n_cols < 2) return 1;
  return std::max(1, std::min({omp_get_max_threads(), 8, static_cast<int>(std::min<arma::uword>(n_cols, 8))}));
#else
  (void)parallel;
  (void)entries;
  (void)n_cols;
  return 1;
#endif
}

// Runs column(j) for every column, on `threads` threads.
template <typename F>
void each_column(arma::uword k, int threads, F column) {
  if (threads > 1) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (arma::uword j = 0; j < k; ++j) column(j);
  } else {
    for (arma::uword j = 0; j < k; ++j) column(j);  // no OpenMP region at all
  }
}

}  // namespace

arma::mat cluster_scores(const arma::sp_mat& X, const arma::vec& e, const clustering& cl,
                         bool parallel) {
  X.sync();
  const arma::uword k = X.n_cols;
  arma::mat S(cl.n_clusters, k, arma::fill::zeros);
  const arma::uword* cp = X.col_ptrs;
  const arma::uword* ri = X.row_indices;
  const double* xv = X.values;
  const double* ev = e.memptr();
  const int threads = score_threads(parallel, static_cast<double>(X.n_nonzero), k);
  each_column(k, threads, [&](arma::uword j) {
    double* s = S.colptr(j);                        // s[g] = S(g, j)
    for (arma::uword t = cp[j]; t < cp[j + 1]; ++t) s[cl.of(ri[t])] += xv[t] * ev[ri[t]];
  });
  return S;
}

arma::mat cluster_scores(const arma::mat& X, const arma::vec& e, const clustering& cl,
                         bool parallel) {
  const arma::uword n = X.n_rows, k = X.n_cols;
  arma::mat S(cl.n_clusters, k, arma::fill::zeros);
  const double* ev = e.memptr();
  const int threads =
      score_threads(parallel, static_cast<double>(n) * static_cast<double>(k), k);
  each_column(k, threads, [&](arma::uword j) {
    double* s = S.colptr(j);
    const double* x = X.colptr(j);
    for (arma::uword i = 0; i < n; ++i) s[cl.of(i)] += x[i] * ev[i];
  });
  return S;
}
