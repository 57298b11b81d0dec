// The leverage adjustments of HC2 and HC3 for a least-squares design whose
// nuisance columns (absorbed fixed effects, or the columns that 'parm' leaves
// out) are partialled out, and the per-cluster pieces of the Satterthwaite
// degrees of freedom and of the HTZ test built from the same adjustments.
//
// With X = [X_c, D], the hat matrix splits as H = H_D + Xdd S^-1 Xdd', with
// Xdd = M_D X_c the partialled-out design and S = Xdd'Xdd. The caller gives
// H_D (the part of it that a cluster's adjustment needs) as the rows of a
// sparse n x r matrix Z with H_D = Z Z', so that H = U U' with
// U = [Xdd L, Z] and S^-1 = L L'. A cluster's block H_gg = U_g U_g' then
// involves only the columns of Z that its rows reach, and no n x n matrix
// and no dense matrix over the fixed effects is formed.
//
// For the adjustment A_g = (I - H_gg)^-p_g of a cluster, the smaller side
// is decomposed: the n_g x n_g block I - U_g U_g' when n_g is at most the
// number of columns u_g of U_g, otherwise K = U_g'U_g = V diag(mu) V', and
// A_g y = y + U_g V diag((f(1 - mu) - 1) / mu) V' U_g' y. Eigenvalues of
// I - H_gg below the tolerance (directions fitted exactly) get 0, the
// Moore-Penrose choice.

#include "leverage_fe.h"

#include "rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

// A_g Y for the cluster's U_g (n_g x u_g).
arma::mat adjust_block(const arma::mat& U, const arma::mat& Y, double power) {
  if (power == 0) return Y;
  const arma::uword ng = U.n_rows, ug = U.n_cols;
  if (ng <= ug) {
    arma::mat I_H = -(U * U.t());
    I_H.diag() += 1.0;
    I_H = 0.5 * (I_H + I_H.t());
    arma::vec lambda;
    arma::mat Q;
    if (!arma::eig_sym(lambda, Q, I_H))
      throw std::runtime_error("the eigen decomposition of I - H_gg failed for a cluster");
    arma::vec f(ng);
    for (arma::uword j = 0; j < ng; ++j) f[j] = adjust_factor(lambda[j], power);
    const arma::mat QtY = Q.t() * Y;
    return Q * (QtY.each_col() % f);
  }
  arma::mat K = U.t() * U;
  K = 0.5 * (K + K.t());
  arma::vec mu;
  arma::mat V;
  if (!arma::eig_sym(mu, V, K))
    throw std::runtime_error("the eigen decomposition of the leverage block failed for a cluster");
  const double tiny = 1e-14 * std::max(1.0, mu.max());
  arma::vec c(ug);
  for (arma::uword j = 0; j < ug; ++j)              // (f(1 - mu) - 1) / mu, or its limit at 0
    c[j] = mu[j] > tiny ? (adjust_factor(1 - mu[j], power) - 1) / mu[j] : power;
  const arma::mat UV = U * V;
  const arma::mat UVtY = UV.t() * Y;
  return Y + UV * (UVtY.each_col() % c);
}

}  // namespace

leverage_fe_result leverage_fe(const arma::mat& X, const arma::vec& e, const clustering& cl,
                               const arma::mat& B, const arma::sp_mat& Zs,
                               const leverage_powers& power, const arma::mat& C, bool full) {
  const arma::uword n = X.n_rows, k = X.n_cols;
  arma::mat L;
  if (k > 0 && !arma::chol(L, B, "lower"))
    throw std::runtime_error("the bread is not positive definite");
  const row_view::all_rows Z(Zs);
  const arma::mat BC = B * C;                             // k x m
  const arma::uword m = C.n_cols, G = cl.n_clusters, r = Zs.n_cols, u = k + r;
  const arma::uword pairs = full ? m * m : m;
  leverage_fe_result res;
  arma::vec& adjusted = res.adjusted;
  arma::mat& pi = res.pi;
  arma::mat& ups = res.ups;
  arma::mat& omega = res.omega;
  adjusted.set_size(n);
  pi.zeros(pairs, G);
  ups.zeros(pairs, G);
  omega.zeros(m > 0 ? u * u : 0, pairs);

  std::vector<arma::sword> local(r, -1);                  // column of Z -> column of U_g
  std::vector<arma::uword> cols;
  for (arma::uword g = 0; g < G; ++g) {
    const arma::uword ng = cl.size(g);
    if (ng == 0) continue;
    cols.clear();
    for (arma::uword t = 0; t < ng; ++t) {
      const arma::uword i = cl.row(g, t);
      for (arma::uword s = Z.begin(i); s < Z.end(i); ++s)
        if (local[Z.col(s)] < 0) {
          local[Z.col(s)] = 0;
          cols.push_back(Z.col(s));
        }
    }
    std::sort(cols.begin(), cols.end());
    for (arma::uword c = 0; c < cols.size(); ++c) local[cols[c]] = static_cast<arma::sword>(k + c);
    const arma::uword ug = k + cols.size();
    arma::mat Xg(ng, k), U(ng, ug, arma::fill::zeros), Y(ng, 1 + m);
    for (arma::uword t = 0; t < ng; ++t) {
      const arma::uword i = cl.row(g, t);
      Xg.row(t) = X.row(i);
      Y(t, 0) = e[i];
      for (arma::uword s = Z.begin(i); s < Z.end(i); ++s) U(t, local[Z.col(s)]) = Z.val(s);
    }
    for (const arma::uword c : cols) local[c] = -1;
    if (k > 0) U.cols(0, k - 1) = Xg * L;
    if (m > 0) Y.cols(1, m) = Xg * BC;
    const arma::mat A_Y = adjust_block(U, Y, power.of(g));
    for (arma::uword t = 0; t < ng; ++t) adjusted[cl.row(g, t)] = A_Y(t, 0);
    if (m == 0) continue;
    const arma::mat P = A_Y.cols(1, m);                   // ng x m
    const arma::mat W = U.t() * P;                        // ug x m
    // the coordinates of U_g's columns among the k + r of U
    arma::uvec at(ug);
    for (arma::uword j = 0; j < k; ++j) at[j] = j;
    for (arma::uword c = 0; c < cols.size(); ++c) at[k + c] = k + cols[c];
    if (full) {
      const arma::mat PP = P.t() * P, WW = W.t() * W;
      pi.col(g) = arma::vectorise(PP);
      ups.col(g) = arma::vectorise(WW);
    } else {
      pi.col(g) = arma::sum(arma::square(P), 0).t();
      ups.col(g) = arma::sum(arma::square(W), 0).t();
    }
    for (arma::uword b = 0; b < m; ++b) {
      for (arma::uword a = full ? 0 : b; a < (full ? m : b + 1); ++a) {
        double* om = omega.colptr(full ? a + b * m : b);
        for (arma::uword q = 0; q < ug; ++q) {
          const double wb = W(q, b);
          if (wb == 0) continue;
          double* om_col = om + at[q] * u;
          for (arma::uword p = 0; p < ug; ++p) om_col[at[p]] += W(p, a) * wb;
        }
      }
    }
  }
  return res;
}
