// Kernels: the sandwich (X'X)^-1 M (X'X)^-1, one meat contribution s s' of a
// corrected score, and the projection matrix V = (X3'X1)(X2'X2)^-1.
//
// Sparse inputs are never made dense. Their cross-products (gram.h) are added
// straight into dense results in one pass over the stored entries; the dense
// algebra after them is Armadillo's.

#include "kernels.h"
#include "gram.h"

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
  const arma::mat G = gram::cross_self(X);  // G = X'X, dense k x k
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
    gram::row_blocks rows(Z, gram::block_rows_for(m, Z.n_nonzero, Z.n_cols));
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
  const arma::mat G = gram::cross_self(X2);   // G = X2'X2, dense k2 x k2
  // H' = X1'X3, k x q: the right-hand side, formed directly
  if (X3.n_rows != X1.n_rows)
    incompatible(X3.n_cols, X3.n_rows, X1.n_rows, X1.n_cols, "matrix multiplication");
  const arma::mat Ht = gram::cross_pair(X1, X3);
  // Solve G S = H' rather than invert G: one factorisation for all q
  // right-hand sides, and a least-squares answer when G is singular.
  arma::mat V;
  solve_square(V, G, Ht);
  arma::inplace_trans(V);               // V = S', q x k2
  return V;
}
