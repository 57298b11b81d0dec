// Cross-products of sparse matrices added straight into dense results, and
// the row-by-row view of a compressed-column matrix that they share with the
// package's other native code.
#ifndef TAVLO_GRAM_H
#define TAVLO_GRAM_H

#include <RcppArmadillo.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace gram {

// Visits the rows of a compressed-column matrix in order, a block of rows at
// a time: each block is gathered into a small compressed-row buffer that
// stays in cache, using one cursor per column. Within a row the entries come
// in increasing column order. Positions within a block and column indices
// (R's columns are ints) are held in 32 bits. Memory: one word per column
// plus the block.
class row_blocks {
 public:
  typedef std::uint32_t index;

  row_blocks(const arma::sp_mat& X, arma::uword block_rows)
      : X_(X), block_rows_(std::max<arma::uword>(1, block_rows)),
        cursor_(X.col_ptrs, X.col_ptrs + X.n_cols) {}

  arma::uword block_rows() const { return block_rows_; }

  // Gathers rows [r0, r1), at most block_rows() of them.
  void load(arma::uword r0, arma::uword r1) {
    r0_ = r0;
    const arma::uword nb = r1 - r0;
    const arma::uword n_cols = X_.n_cols;
    const arma::uword* rows = X_.row_indices;
    const arma::uword* cp = X_.col_ptrs;
    ptr_.assign(nb + 1, 0);
    index* count = ptr_.data() + 1;                    // count[r - r0] for r in [r0, r1)
    arma::uword total = 0;
    for (arma::uword c = 0; c < n_cols; ++c) {
      const arma::uword end = cp[c + 1];
      arma::uword e = cursor_[c];
      for (; e < end && rows[e] < r1; ++e) ++count[rows[e] - r0];
      total += e - cursor_[c];
    }
    if (total > std::numeric_limits<index>::max())
      throw std::length_error("row_blocks: too many stored entries in one block of rows");
    for (arma::uword r = 0; r < nb; ++r) ptr_[r + 1] += ptr_[r];
    col_.resize(total);
    val_.resize(total);
    next_.assign(ptr_.begin(), ptr_.end() - 1);
    index* next = next_.data();
    index* col = col_.data();
    double* val = val_.data();
    const double* values = X_.values;
    for (arma::uword c = 0; c < n_cols; ++c) {
      const arma::uword end = cp[c + 1];
      arma::uword e = cursor_[c];
      for (; e < end && rows[e] < r1; ++e) {
        const index dest = next[rows[e] - r0]++;
        col[dest] = static_cast<index>(c);
        val[dest] = values[e];
      }
      cursor_[c] = e;
    }
  }

  // Row r of the loaded block: entries [begin(r), end(r)).
  index begin(arma::uword r) const { return ptr_[r - r0_]; }
  index end(arma::uword r) const { return ptr_[r - r0_ + 1]; }
  // Row pointers of the loaded block, indexed from its first row.
  const index* ptr() const { return ptr_.data(); }
  const index* cols() const { return col_.data(); }
  const double* vals() const { return val_.data(); }

 private:
  const arma::sp_mat& X_;
  const arma::uword block_rows_;
  std::vector<arma::uword> cursor_;
  arma::uword r0_ = 0;
  std::vector<index> ptr_, next_, col_;
  std::vector<double> val_;
};

// Rows per block for a matrix of `n_rows` rows, `n_nonzero` stored entries
// and `n_cols` columns: about `entries` stored entries per block.
arma::uword block_rows_for(arma::uword n_rows, arma::uword n_nonzero, arma::uword n_cols,
                           double entries = 8192.0);

// G = X'X, dense k x k and exactly symmetric.
arma::mat cross_self(const arma::sp_mat& X);

// A'B, dense, for A and B with equal rows.
arma::mat cross_pair(const arma::sp_mat& A, const arma::sp_mat& B);

}  // namespace gram

#endif
