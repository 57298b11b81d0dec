// The one row-major view of a compressed-column matrix shared by the native
// code: its rows gathered into compressed-row form, a block of rows at a time
// (row_blocks), or all of them at once (all_rows).
#ifndef TAVLO_ROWS_H
#define TAVLO_ROWS_H

#include <RcppArmadillo.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace row_view {

// Visits the rows of a compressed-column matrix in order, a block of rows at
// a time: each block is gathered into a small compressed-row buffer that
// stays in cache, using one cursor per column. Within a row the entries come
// in increasing column order. Positions within a block and column indices
// (R's columns are ints) are held in 32 bits. Memory: one word per column
// plus the block, in one buffer, which for a small matrix is held in the
// object itself.
class row_blocks {
 public:
  typedef std::uint32_t index;

  row_blocks(const arma::sp_mat& X, arma::uword block_rows)
      : X_(X), block_rows_(std::max<arma::uword>(1, block_rows)) {
    const arma::uword n_cols = X.n_cols;
    // about the entries of an average block, with room to spare
    const double rows = std::max<double>(1.0, static_cast<double>(X.n_rows));
    const double expected = static_cast<double>(X.n_nonzero) / rows *
                            static_cast<double>(block_rows_);
    const arma::uword entries = std::min<arma::uword>(
        X.n_nonzero, static_cast<arma::uword>(1.25 * expected) + 16);
    vals_at_ = (n_cols * sizeof(arma::uword) + (block_rows_ + 1) * sizeof(index) + 7) / 8 * 8;
    reserve(entries);
    std::copy(X.col_ptrs, X.col_ptrs + n_cols, cursor());
  }
  row_blocks(const row_blocks&) = delete;
  row_blocks& operator=(const row_blocks&) = delete;

  arma::uword block_rows() const { return block_rows_; }

  // Moves on to row r0 (at or after the rows gathered so far), skipping the
  // rows before it.
  void seek(arma::uword r0) {
    arma::uword* cur = cursor();
    const arma::uword* rows = X_.row_indices;
    for (arma::uword c = 0; c < X_.n_cols; ++c)
      cur[c] = std::lower_bound(rows + cur[c], rows + X_.col_ptrs[c + 1], r0) - rows;
  }

  // Gathers rows [r0, r1), at most block_rows() of them.
  void load(arma::uword r0, arma::uword r1) {
    const arma::uword nb = r1 - r0;
    const arma::uword n_cols = X_.n_cols;
    const arma::uword* rows = X_.row_indices;
    const arma::uword* cp = X_.col_ptrs;
    const arma::uword* cur = cursor();
    index* ptr = row_ptrs();
    std::fill(ptr, ptr + nb + 1, index(0));
    index* count = ptr + 1;                            // count[r - r0] for r in [r0, r1)
    arma::uword total = 0;
    for (arma::uword c = 0; c < n_cols; ++c) {
      const arma::uword end = cp[c + 1];
      arma::uword e = cur[c];
      for (; e < end && rows[e] < r1; ++e) ++count[rows[e] - r0];
      total += e - cur[c];
    }
    if (total > std::numeric_limits<index>::max())
      throw std::length_error("row_blocks: too many stored entries in one block of rows");
    for (arma::uword r = 0; r < nb; ++r) ptr[r + 1] += ptr[r];
    if (total > capacity_) {
      reserve(std::max<arma::uword>(total, 2 * capacity_));
      ptr = row_ptrs();
    }
    arma::uword* cursors = cursor();
    index* next = ptr;                                 // next[r - r0]: row r's next entry
    index* col = col_ptr();
    double* val = val_ptr();
    const double* values = X_.values;
    for (arma::uword c = 0; c < n_cols; ++c) {
      const arma::uword end = cp[c + 1];
      arma::uword e = cursors[c];
      for (; e < end && rows[e] < r1; ++e) {
        const index dest = next[rows[e] - r0]++;
        col[dest] = static_cast<index>(c);
        val[dest] = values[e];
      }
      cursors[c] = e;
    }
    // each row's next entry is now the next row's first: shift them back
    for (arma::uword r = nb; r > 0; --r) ptr[r] = ptr[r - 1];
    ptr[0] = 0;
  }

  // Row pointers of the loaded block, indexed from its first row: row
  // r0 + r has the entries [ptr()[r], ptr()[r + 1]).
  const index* ptr() const { return ptrs(); }
  const index* cols() const { return reinterpret_cast<const index*>(buf_ + cols_at()); }
  const double* vals() const { return reinterpret_cast<const double*>(buf_ + vals_at_); }

 private:
  // The buffer: the column cursors, the row pointers of a block, then room
  // for `capacity_` values and their column indices.
  arma::uword* cursor() { return reinterpret_cast<arma::uword*>(buf_); }
  index* row_ptrs() { return reinterpret_cast<index*>(buf_ + X_.n_cols * sizeof(arma::uword)); }
  const index* ptrs() const {
    return reinterpret_cast<const index*>(buf_ + X_.n_cols * sizeof(arma::uword));
  }
  std::size_t cols_at() const { return vals_at_ + capacity_ * sizeof(double); }
  index* col_ptr() { return reinterpret_cast<index*>(buf_ + cols_at()); }
  double* val_ptr() { return reinterpret_cast<double*>(buf_ + vals_at_); }

  // Room for `entries` entries, keeping the cursors and the row pointers.
  void reserve(arma::uword entries) {
    const std::size_t bytes = vals_at_ + entries * (sizeof(double) + sizeof(index));
    unsigned char* to = small_;
    std::unique_ptr<unsigned char[]> heap;
    if (bytes > sizeof(small_)) {
      heap.reset(new unsigned char[bytes]);
      to = heap.get();
    }
    if (buf_ && to != buf_) std::copy(buf_, buf_ + vals_at_, to);
    buf_ = to;
    heap_ = std::move(heap);
    capacity_ = entries;
  }

  const arma::sp_mat& X_;
  const arma::uword block_rows_;
  std::size_t vals_at_ = 0;
  arma::uword capacity_ = 0;
  unsigned char* buf_ = nullptr;
  std::unique_ptr<unsigned char[]> heap_;
  alignas(8) unsigned char small_[1024];
};

// All rows of X, gathered once: row i has the entries [begin(i), end(i)),
// their columns col(t) in increasing order and their values val(t). X must
// outlive the view only while it is being built.
class all_rows : public row_blocks {
 public:
  explicit all_rows(const arma::sp_mat& X) : row_blocks(synced(X), X.n_rows) {
    load(0, X.n_rows);
  }
  index begin(arma::uword r) const { return ptr()[r]; }
  index end(arma::uword r) const { return ptr()[r + 1]; }
  index col(index t) const { return cols()[t]; }
  double val(index t) const { return vals()[t]; }

 private:
  static const arma::sp_mat& synced(const arma::sp_mat& X) {
    X.sync();
    return X;
  }
};

}  // namespace row_view

#endif
