// Passes over the level codes of fixed effects: the products with their
// (square-root weighted) dummies D that a fit needs, without forming D or
// any per-row triplet: D'D as the upper triangle CHOLMOD takes, D'M by level
// sums, M - D G by a lookup per row, and dense cross-products and products
// in a fixed order. Kernels on standard and Armadillo types only; their
// .Call wrappers are in interface.cpp.
#ifndef TAVLO_FE_PASSES_H
#define TAVLO_FE_PASSES_H

#include <RcppArmadillo.h>

#include "threads.h"

#include <vector>

namespace fe_passes {

// The dummies D of fixed effects: per factor, each row's level code (from
// 1) and, per level (from 0), its column of D or -1 for a level without one.
struct levels {
  arma::uword n = 0;                          // rows
  arma::uword n_cols = 0;                     // columns of D
  std::vector<const int*> codes;              // per factor, n codes
  std::vector<std::vector<long long>> column; // per factor and level
  std::vector<long long> shift;               // per factor: s when level l (from 0) is
                                              // column s + l for every l, else -1
  const double* sw = nullptr;                 // square-root row weights, or none
};

// One column of a dense or sparse matrix with n rows: `dense` points at its
// n values, or it has the `nnz` stored `values` at the increasing `rows`.
struct column_ref {
  const double* dense = nullptr;
  const double* values = nullptr;
  const arma::uword* rows = nullptr;
  arma::uword nnz = 0;
};

// The upper triangle of a symmetric sparse matrix in compressed columns.
struct sparse_upper {
  std::vector<int> p, i;
  std::vector<double> x;
};


// D'diag(w)D (w the row weights, nullptr for ones): the counts per level and
// the cross-tabulations of every pair of factors. Each entry sums its rows
// in row order, whatever the number of threads.
sparse_upper crossprod(const levels& D, const double* w, int threads);

// D'M (n_cols x |M|), the sums of sw_i M_ic by level in row order, and the
// sums of squares of M's columns.
void level_sums(const levels& D, const std::vector<column_ref>& M, arma::mat& sums,
                std::vector<double>& ss, int threads);

// out_c = M_c - diag(sw) D G_c for every column c of M, written to out[c]
// (n doubles each).
void subtract_levels(const levels& D, const std::vector<column_ref>& M, const arma::mat& G,
                     const std::vector<double*>& out, int threads);

// X'Y (p x q) of dense n x p X and n x q Y (Y == X: X'X, symmetric). Rows
// are taken in blocks; each element sums its blocks in order, and within a
// block four interleaved partial sums, (s0 + s1) + (s2 + s3).
arma::mat crossprod(const double* X, arma::uword n, arma::uword p, const double* Y,
                    arma::uword q, int threads);

// X b of a dense n x p X: each row's sum over the columns in order.
void product(const double* X, arma::uword n, arma::uword p, const double* b, double* out,
             int threads);

}  // namespace fe_passes

#endif
