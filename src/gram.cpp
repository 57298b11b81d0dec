// Cross-products of sparse matrices, formed row by row: each row's entries
// are gathered in increasing column order and their products added into the
// dense result, so that every cell sums its rows in order.

#include "gram.h"

#include <algorithm>
#include <cmath>

namespace gram {

// Rows per block: about 2^16 stored entries, and enough rows that the sweep
// over the columns costs no more than the entries themselves, but never
// more than 2^16 rows, so that the buffers stay small for a tall, almost
// empty matrix as well.
arma::uword block_rows_for(arma::uword n_rows, arma::uword n_nonzero, arma::uword n_cols) {
  const double max_rows = 65536.0;
  const double rows = std::max<double>(static_cast<double>(n_rows), 1.0);
  if (n_nonzero == 0) return static_cast<arma::uword>(std::min(rows, max_rows));
  const double per_row = static_cast<double>(n_nonzero) / rows;
  const double target = std::max<double>(65536.0, 2.0 * n_cols) / per_row;
  return static_cast<arma::uword>(std::min({std::ceil(target), rows, max_rows}));
}

// G = X'X, dense k x k. Each row adds the products of its entries into the
// upper triangle, which is then mirrored, so G is exactly symmetric.
arma::mat cross_self(const arma::sp_mat& X) {
  X.sync();
  const arma::uword n = X.n_rows, k = X.n_cols;
  arma::mat G(k, k, arma::fill::zeros);
  double* g = G.memptr();
  row_blocks rows(X, block_rows_for(n, X.n_nonzero, k));
  for (arma::uword r0 = 0; r0 < n; r0 += rows.block_rows()) {
    const arma::uword r1 = std::min(n, r0 + rows.block_rows());
    rows.load(r0, r1);
    const arma::uword* col = rows.cols();
    const double* val = rows.vals();
    for (arma::uword r = r0; r < r1; ++r) {
      const arma::uword b0 = rows.begin(r), b1 = rows.end(r);
      for (arma::uword t = b0; t < b1; ++t) {
        double* g_col = g + col[t] * k;        // column col[t]; rows col[s] <= col[t]
        const double v = val[t];
        for (arma::uword s = b0; s <= t; ++s) g_col[col[s]] += val[s] * v;
      }
    }
  }
  for (arma::uword b = 0; b < k; ++b)
    for (arma::uword a = 0; a < b; ++a) g[b + a * k] = g[a + b * k];
  return G;
}

// A'B, dense (columns of A) x (columns of B), for A and B with equal rows.
arma::mat cross_pair(const arma::sp_mat& A, const arma::sp_mat& B) {
  A.sync();
  B.sync();
  const arma::uword n = A.n_rows, qa = A.n_cols, qb = B.n_cols;
  arma::mat out(qa, qb, arma::fill::zeros);
  double* o = out.memptr();
  // the denser operand sets the block, so that neither gathers more than
  // about 2^16 entries at a time
  const arma::uword block =
      std::min(block_rows_for(n, A.n_nonzero, qa), block_rows_for(n, B.n_nonzero, qb));
  row_blocks a_rows(A, block), b_rows(B, block);
  for (arma::uword r0 = 0; r0 < n; r0 += block) {
    const arma::uword r1 = std::min(n, r0 + block);
    a_rows.load(r0, r1);
    b_rows.load(r0, r1);
    const arma::uword* a_col = a_rows.cols();
    const double* a_val = a_rows.vals();
    const arma::uword* b_col = b_rows.cols();
    const double* b_val = b_rows.vals();
    for (arma::uword r = r0; r < r1; ++r) {
      const arma::uword a0 = a_rows.begin(r), a1 = a_rows.end(r);
      if (a0 == a1) continue;
      for (arma::uword t = b_rows.begin(r); t < b_rows.end(r); ++t) {
        double* o_col = o + b_col[t] * qa;
        const double v = b_val[t];
        for (arma::uword s = a0; s < a1; ++s) o_col[a_col[s]] += a_val[s] * v;
      }
    }
  }
  return out;
}

}  // namespace gram
