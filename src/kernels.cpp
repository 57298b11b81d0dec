// Kernels: the sandwich (X'X)^-1 M (X'X)^-1, one meat contribution s s' of a
// corrected score, and the projection matrix V = (X3'X1)(X2'X2)^-1.
//
// Sparse inputs are never made dense. Their cross-products are added straight
// into dense results in one pass over the stored entries, row by row, with no
// sparse intermediate and no transposed copy; the dense algebra after them is
// Armadillo's.

#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

[[noreturn]] void incompatible(arma::uword a_rows, arma::uword a_cols, arma::uword b_rows,
                               arma::uword b_cols, const char* operation) {
  throw std::logic_error(
      arma::arma_incompat_size_string(a_rows, a_cols, b_rows, b_cols, operation));
}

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

// One line on R's error console through Armadillo's warning stream.
void warn_line(const std::string& message) {
  arma::get_cerr_stream() << "\nwarning: " << message << '\n';
}

// S = solve(G, B) for a square G, as Armadillo's solve() with default options
// does it: the factorisation is chosen from the shape and contents of G
// (banded, triangular, Cholesky when G looks symmetric positive definite with
// LU as fall-back, else LU), rcond is estimated in the 1-norm, and an answer
// whose rcond is below eps (or NaN) is rejected. A rejected answer costs one
// warning line and is replaced by the minimum-norm least-squares solution.
void solve_square(arma::mat& S, const arma::mat& G, const arma::mat& B) {
  if (G.n_rows != B.n_rows)
    throw std::logic_error("solve(): number of rows in given matrices must be the same");
  if (G.is_empty() || B.is_empty()) {               // nothing to factorise
    S.zeros(G.n_cols, B.n_cols);
    return;
  }

  arma::mat A(G);                                   // the factorisations overwrite A
  double rcond = 0;
  bool status = false;
  arma::uword KL = 0, KU = 0;
  const bool is_band = arma::arma_config::optimise_band &&
                       arma::band_helper::is_band(KL, KU, A, arma::uword(32));
  const bool is_triu = !is_band && arma::trimat_helper::is_triu(A);
  const bool is_tril = !is_band && !is_triu && arma::trimat_helper::is_tril(A);
  const bool try_sympd = arma::arma_config::optimise_sym && !is_band && !is_triu &&
                         !is_tril && arma::sym_helper::guess_sympd(A, arma::uword(16));
  if (is_band) {
    status = arma::auxlib::solve_band_rcond(S, rcond, A, KL, KU, B);
  } else if (is_triu || is_tril) {
    status = arma::auxlib::solve_trimat_rcond(S, rcond, A, B, is_triu ? 0 : 1);
  } else if (try_sympd) {
    bool sympd_state = false;
    status = arma::auxlib::solve_sympd_rcond(S, sympd_state, rcond, A, B);
    if (!status && !sympd_state) {                  // not positive definite after all
      A = G;
      status = arma::auxlib::solve_square_rcond(S, rcond, A, B);
    }
  } else {
    status = arma::auxlib::solve_square_rcond(S, rcond, A, B);
  }
  if (!status) rcond = 0;                           // a failed factorisation has rcond 0
  if (status && rcond >= std::numeric_limits<double>::epsilon()) return;

  if (rcond == 0) {
    warn_line("solve(): system is singular; attempting approx solution");
  } else {
    std::ostringstream msg;
    msg << "solve(): system is singular (rcond: " << rcond << "); attempting approx solution";
    warn_line(msg.str());
  }
  A = G;
  if (!arma::auxlib::solve_approx_svd(S, A, B)) {   // refuses non-finite G or B
    S.reset();
    throw std::runtime_error("solve(): solution not found");
  }
}

}  // namespace

arma::mat make_sandwich(arma::sp_mat X, arma::mat M) {
  const arma::mat G = cross_self(X);  // G = X'X, dense k x k
  // Armadillo forms one inverse for the right-hand factor and applies the
  // left-hand one by an LU solve; G is singular when X has an empty column.
  return arma::inv(G) * M * arma::inv(G);
}

arma::mat make_meat(const arma::sp_mat& direct_design,
                    const arma::sp_mat& correction_design,
                    arma::vec correction_vector,
                    arma::vec direct_vector,
                    const arma::mat& correction_map) {
  const arma::sp_mat& X = direct_design;
  const arma::sp_mat& Z = correction_design;
  const arma::mat& C = correction_map;
  const arma::vec& e = direct_vector;
  const arma::vec& u = correction_vector;
  X.sync();
  Z.sync();

  // d = X'e, k x 1: only stored entries take part
  if (e.n_elem != X.n_rows) incompatible(X.n_cols, X.n_rows, e.n_elem, 1, "matrix multiplication");
  arma::vec d(X.n_cols);
  for (arma::uword w = 0; w < X.n_cols; ++w) {
    double sum = 0;
    for (arma::uword t = X.col_ptrs[w]; t < X.col_ptrs[w + 1]; ++t)
      sum += X.values[t] * e[X.row_indices[t]];
    d[w] = sum;
  }

  // c = P u with P = C Z' (p x m). P is never held: its column r, the sum of
  // C's columns w times Z(r, w) over the stored entries of row r, is formed
  // and added into c at once, in the order of the product (P u).
  const arma::uword p = C.n_rows, m = Z.n_rows;
  if (C.n_cols != Z.n_cols) incompatible(p, C.n_cols, Z.n_cols, m, "matrix multiplication");
  if (u.n_elem != m) incompatible(p, m, u.n_elem, 1, "matrix multiplication");
  arma::vec c(p, arma::fill::zeros);
  {
    std::vector<double> P_col(p);
    const double* Cm = C.memptr();
    row_blocks rows(Z, block_rows_for(m, Z.n_nonzero, Z.n_cols));
    for (arma::uword r0 = 0; r0 < m; r0 += rows.block_rows()) {
      const arma::uword r1 = std::min(m, r0 + rows.block_rows());
      rows.load(r0, r1);
      for (arma::uword r = r0; r < r1; ++r) {
        const double ur = u[r];
        if (rows.begin(r) == rows.end(r)) {
          // P's column is zero: it adds nothing, unless u_r is not finite
          if (!std::isfinite(ur))
            for (arma::uword i = 0; i < p; ++i) c[i] += ur * 0.0;
          continue;
        }
        const arma::uword t0 = rows.begin(r);
        {
          const double* C_col = Cm + rows.cols()[t0] * p;   // the first term starts the sum
          const double z = rows.vals()[t0];
          for (arma::uword i = 0; i < p; ++i) P_col[i] = C_col[i] * z;
        }
        for (arma::uword t = t0 + 1; t < rows.end(r); ++t) {
          const double* C_col = Cm + rows.cols()[t] * p;
          const double z = rows.vals()[t];
          for (arma::uword i = 0; i < p; ++i) P_col[i] += C_col[i] * z;
        }
        for (arma::uword i = 0; i < p; ++i) c[i] += ur * P_col[i];
      }
    }
  }

  if (d.n_elem != c.n_elem) incompatible(d.n_elem, 1, c.n_elem, 1, "subtraction");
  const arma::vec s = d - c;                                // score, k x 1

  // s s': each product s_i s_l is formed once and stored at (i, l) and (l, i),
  // so the result is symmetric bit for bit, NaN included.
  const arma::uword k = s.n_elem;
  arma::mat out(k, k);
  for (arma::uword l = 0; l < k; ++l) {
    for (arma::uword i = 0; i <= l; ++i) {
      const double v = s[i] * s[l];
      out.at(i, l) = v;
      out.at(l, i) = v;
    }
  }
  return out;
}

arma::mat make_V(const arma::sp_mat& X1, const arma::sp_mat& X2, const arma::sp_mat& X3) {
  const arma::mat G = cross_self(X2);   // G = X2'X2, dense k2 x k2
  // H' = X1'X3, k x q: the right-hand side, formed directly
  if (X3.n_rows != X1.n_rows)
    incompatible(X3.n_cols, X3.n_rows, X1.n_rows, X1.n_cols, "matrix multiplication");
  const arma::mat Ht = cross_pair(X1, X3);
  // Solve G S = H' rather than invert G: one factorisation for all q
  // right-hand sides, and a least-squares answer when G is singular.
  arma::mat V;
  solve_square(V, G, Ht);
  arma::inplace_trans(V);               // V = S', q x k2
  return V;
}
