// Cross-products of sparse matrices added straight into dense results, and
// the row-by-row view of a compressed-column matrix that they share with the
// package's other native code.
#ifndef TAVLO_GRAM_H
#define TAVLO_GRAM_H

#include <RcppArmadillo.h>

#include <vector>

namespace gram {

// Visits the rows of a compressed-column matrix in order, a block of rows at
// a time: each block is gathered into a small compressed-row buffer that
// stays in cache, using one cursor per column. Within a row the entries come
// in increasing column order. Memory: one word per column plus the block.
class row_blocks {
 public:
  row_blocks(const arma::sp_mat& X, arma::uword block_rows)
      : X_(X), block_rows_(std::max<arma::uword>(1, block_rows)),
        cursor_(X.col_ptrs, X.col_ptrs + X.n_cols) {}

  arma::uword block_rows() const { return block_rows_; }

  // Gathers rows [r0, r1).
  void load(arma::uword r0, arma::uword r1) {
    r0_ = r0;
    const arma::uword nb = r1 - r0;
    ptr_.assign(nb + 1, 0);
    const arma::uword* rows = X_.row_indices;
    for (arma::uword c = 0; c < X_.n_cols; ++c) {
      const arma::uword end = X_.col_ptrs[c + 1];
      for (arma::uword e = cursor_[c]; e < end && rows[e] < r1; ++e) ++ptr_[rows[e] - r0 + 1];
    }
    for (arma::uword r = 0; r < nb; ++r) ptr_[r + 1] += ptr_[r];
    col_.resize(ptr_[nb]);
    val_.resize(ptr_[nb]);
    next_.assign(ptr_.begin(), ptr_.end() - 1);
    for (arma::uword c = 0; c < X_.n_cols; ++c) {
      const arma::uword end = X_.col_ptrs[c + 1];
      arma::uword e = cursor_[c];
      for (; e < end && rows[e] < r1; ++e) {
        const arma::uword dest = next_[rows[e] - r0]++;
        col_[dest] = c;
        val_[dest] = X_.values[e];
      }
      cursor_[c] = e;
    }
  }

  // Row r of the loaded block: entries [begin(r), end(r)).
  arma::uword begin(arma::uword r) const { return ptr_[r - r0_]; }
  arma::uword end(arma::uword r) const { return ptr_[r - r0_ + 1]; }
  const arma::uword* cols() const { return col_.data(); }
  const double* vals() const { return val_.data(); }

 private:
  const arma::sp_mat& X_;
  const arma::uword block_rows_;
  std::vector<arma::uword> cursor_;
  arma::uword r0_ = 0;
  std::vector<arma::uword> ptr_, next_, col_;
  std::vector<double> val_;
};

// Rows per block for a matrix of `n_rows` rows, `n_nonzero` stored entries
// and `n_cols` columns.
arma::uword block_rows_for(arma::uword n_rows, arma::uword n_nonzero, arma::uword n_cols);

// G = X'X, dense k x k and exactly symmetric.
arma::mat cross_self(const arma::sp_mat& X);

// A'B, dense, for A and B with equal rows.
arma::mat cross_pair(const arma::sp_mat& A, const arma::sp_mat& B);

}  // namespace gram

#endif
