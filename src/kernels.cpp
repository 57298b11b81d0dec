// Kernels: the sandwich (X'X)^-1 M (X'X)^-1, one meat contribution s s' of a
// corrected score, and the projection matrix V = (X3'X1)(X2'X2)^-1.
//
// Sparse inputs are never made dense; only their cross-products and their
// products with dense operands are.

#include "kernels.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

arma::mat make_sandwich(arma::sp_mat X, arma::mat M) {
  const arma::mat G(X.t() * X);   // G = X'X, dense k x k
  // Armadillo forms one inverse for the right-hand factor and applies the
  // left-hand one by an LU solve; G is singular when X has an empty column.
  return arma::inv(G) * M * arma::inv(G);
}

arma::mat make_meat(const arma::sp_mat& direct_design,
                    const arma::sp_mat& correction_design,
                    arma::vec correction_vector,
                    arma::vec direct_vector,
                    const arma::mat& correction_map) {
  const arma::vec d = direct_design.t() * direct_vector;   // d = X'e, k x 1
  arma::vec c;
  {
    // P = C Z', dense p x m; released as soon as c exists
    const arma::mat P = correction_map * correction_design.t();
    c = P * correction_vector;                              // c = P u, p x 1
  }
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

namespace {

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

arma::mat make_V(arma::sp_mat X1, arma::sp_mat X2, arma::sp_mat X3) {
  const arma::mat G(X2.t() * X2);   // G = X2'X2, dense k2 x k2
  const arma::mat H(X3.t() * X1);   // H = X3'X1, dense q x k
  // Solve G S = H' rather than invert G: one factorisation for all q
  // right-hand sides, and a least-squares answer when G is singular.
  arma::mat V;
  solve_square(V, G, H.t());
  arma::inplace_trans(V);           // V = S', q x k2
  return V;
}
