// Cross-products of sparse matrices, formed row by row: each row's entries
// are gathered in increasing column order and their products added into the
// dense result, so that every cell sums its rows in order.
#include "fp_contract.h"

#include "gram.h"

#include <algorithm>
#include <cmath>

namespace gram {

// Rows per block: about `entries` stored entries, and enough rows that the
// sweep over the columns costs no more than the entries themselves, but never
// more than 2^16 rows, so that the buffers stay small for a tall, almost
// empty matrix as well.
arma::uword block_rows_for(arma::uword n_rows, arma::uword n_nonzero, arma::uword n_cols,
                           double entries) {
  const double max_rows = 65536.0;
  const double rows = std::max<double>(static_cast<double>(n_rows), 1.0);
  if (n_nonzero == 0) return static_cast<arma::uword>(std::min(rows, max_rows));
  const double per_row = static_cast<double>(n_nonzero) / rows;
  const double target = std::max<double>(entries, 2.0 * n_cols) / per_row;
  return static_cast<arma::uword>(std::min({std::ceil(target), rows, max_rows}));
}

// G = X'X, dense k x k. Each row adds the products of its entries into the
// upper triangle, which is then mirrored, so G is exactly symmetric. Two
// columns of G are updated together, sharing the loads of the row's entries;
// a row adds one product to each cell, so the order within a row is free.
arma::mat cross_self(const arma::sp_mat& X) {
  X.sync();
  typedef row_view::row_blocks::index index;
  const arma::uword n = X.n_rows, k = X.n_cols;
  arma::mat G(k, k, arma::fill::zeros);
  double* g = G.memptr();
  row_view::row_blocks rows(X, block_rows_for(n, X.n_nonzero, k));
  for (arma::uword r0 = 0; r0 < n; r0 += rows.block_rows()) {
    const arma::uword r1 = std::min(n, r0 + rows.block_rows());
    rows.load(r0, r1);
    const index* ptr = rows.ptr();
    const index* col = rows.cols();
    const double* val = rows.vals();
    for (arma::uword r = 0; r < r1 - r0; ++r) {
      const index b0 = ptr[r], b1 = ptr[r + 1];
      index t = b0;
      for (; t + 1 < b1; t += 2) {
        // columns col[t] < col[t + 1]; rows col[s] <= col[t] for both, and
        // the diagonal cell of column col[t + 1]
        double* g0 = g + static_cast<arma::uword>(col[t]) * k;
        double* g1 = g + static_cast<arma::uword>(col[t + 1]) * k;
        const double v0 = val[t], v1 = val[t + 1];
        for (index s = b0; s <= t; ++s) {
          const index cs = col[s];
          const double vs = val[s];
          g0[cs] += vs * v0;
          g1[cs] += vs * v1;
        }
        g1[col[t + 1]] += v1 * v1;
      }
      if (t < b1) {
        double* g0 = g + static_cast<arma::uword>(col[t]) * k;
        const double v0 = val[t];
        for (index s = b0; s <= t; ++s) g0[col[s]] += val[s] * v0;
      }
    }
  }
  for (arma::uword b = 0; b < k; ++b)
    for (arma::uword a = 0; a < b; ++a) g[b + a * k] = g[a + b * k];
  return G;
}

// A'B, dense (columns of A) x (columns of B), for A and B with equal rows.
// Two columns of the result are updated together, as in cross_self().
arma::mat cross_pair(const arma::sp_mat& A, const arma::sp_mat& B) {
  A.sync();
  B.sync();
  typedef row_view::row_blocks::index index;
  const arma::uword n = A.n_rows, qa = A.n_cols, qb = B.n_cols;
  arma::mat out(qa, qb, arma::fill::zeros);
  double* o = out.memptr();
  // the denser operand sets the block, so that neither gathers more than
  // its share of entries at a time
  const arma::uword block =
      std::min(block_rows_for(n, A.n_nonzero, qa), block_rows_for(n, B.n_nonzero, qb));
  row_view::row_blocks a_rows(A, block), b_rows(B, block);
  for (arma::uword r0 = 0; r0 < n; r0 += block) {
    const arma::uword r1 = std::min(n, r0 + block);
    a_rows.load(r0, r1);
    b_rows.load(r0, r1);
    const index* a_ptr = a_rows.ptr();
    const index* a_col = a_rows.cols();
    const double* a_val = a_rows.vals();
    const index* b_ptr = b_rows.ptr();
    const index* b_col = b_rows.cols();
    const double* b_val = b_rows.vals();
    for (arma::uword r = 0; r < r1 - r0; ++r) {
      const index a0 = a_ptr[r], a1 = a_ptr[r + 1];
      if (a0 == a1) continue;
      const index t1 = b_ptr[r + 1];
      index t = b_ptr[r];
      for (; t + 1 < t1; t += 2) {
        double* o0 = o + static_cast<arma::uword>(b_col[t]) * qa;
        double* o1 = o + static_cast<arma::uword>(b_col[t + 1]) * qa;
        const double v0 = b_val[t], v1 = b_val[t + 1];
        for (index s = a0; s < a1; ++s) {
          const index cs = a_col[s];
          const double vs = a_val[s];
          o0[cs] += vs * v0;
          o1[cs] += vs * v1;
        }
      }
      if (t < t1) {
        double* o0 = o + static_cast<arma::uword>(b_col[t]) * qa;
        const double v0 = b_val[t];
        for (index s = a0; s < a1; ++s) o0[a_col[s]] += a_val[s] * v0;
      }
    }
  }
  return out;
}

}  // namespace gram
