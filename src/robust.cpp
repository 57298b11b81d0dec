// The kernels of the covariance functions: the bread (X'X)^-1 with a
// scale-invariant singularity test, the cluster scores s_g = X_g' e_g and
// their cross-products summed over the dimensions of multiway clustering,
// and the leverage adjustments of HC2 and HC3, all from one copy of the
// sparse design read by rows.

#include "robust.h"

#include "gram.h"
#include "rows.h"
#include "scores.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// HC2 (power 1/2) and HC3 (power 1) residuals for one clustering:
// e*_g = (I - H_gg)^-p_g e_g, where H_gg = X_g B X_g' is the block of the
// hat matrix of the design X and e its residuals. With prior weights both
// are the square-root weighted ones: a weighted fit is least squares on the
// rows scaled by sqrt(w), and on that model HC3 is the leave-one-cluster-out
// jackknife exactly (times (G - 1)/G), clubSandwich's CR3.
// sandwich's meatCL() adjusts the weighted residuals instead, which in the
// terms here gives the scores X_g' W_g^-1 (I - H_gg)^-p_g W_g e_g: the two
// differ when the weights vary within a cluster and agree for single rows.
//
// H_gg has rank at most p_g, the number of columns that are non-zero in the
// cluster, so the smaller of n_g and p_g sets the size of the dense algebra:
// for n_g <= p_g the n_g x n_g block itself is decomposed; otherwise, with
// A = X_g restricted to its p_g columns and B_gg = L L', the nonzero
// eigenvalues of H_gg are those of K = L' A'A L = U diag(mu) U', and
// f(I - H_gg) y = y + A L U diag((f(1 - mu) - 1) / mu) U' L' A' y.
// A cluster whose own power is 0 keeps its residuals.
void leverage_adjust(const row_view::all_rows& X, arma::uword k, const arma::vec& e,
                     const clustering& cl, const arma::mat& B, const leverage_powers& powers,
                     arma::vec& out) {
  const arma::uword n = e.n_elem;
  out.set_size(n);
  if (cl.singletons) {
    for (arma::uword i = 0; i < n; ++i) {
      const double power = powers.of(i);
      if (power == 0) {
        out[i] = e[i];
        continue;
      }
      double h = 0;                                         // h_i = x_i' B x_i
      for (std::size_t t = X.begin(i); t < X.end(i); ++t) {
        const double* B_col = B.colptr(X.col(t));
        double row_sum = 0;
        for (std::size_t s = X.begin(i); s < X.end(i); ++s) row_sum += B_col[X.col(s)] * X.val(s);
        h += row_sum * X.val(t);
      }
      out[i] = adjust_factor(1 - h, power) * e[i];
    }
    return;
  }
  std::vector<arma::sword> local(k, -1);                   // column -> position in the cluster
  std::vector<arma::uword> cols;
  for (arma::uword g = 0; g < cl.n_clusters; ++g) {
    const arma::uword r0 = cl.start[g], r1 = cl.start[g + 1], ng = r1 - r0;
    if (ng == 0) continue;
    const double power = powers.of(g);
    if (power == 0) {
      for (arma::uword r = r0; r < r1; ++r) out[cl.order[r]] = e[cl.order[r]];
      continue;
    }
    cols.clear();
    for (arma::uword r = r0; r < r1; ++r) {
      const arma::uword i = cl.order[r];
      for (std::size_t t = X.begin(i); t < X.end(i); ++t) {
        if (local[X.col(t)] < 0) {
          local[X.col(t)] = 0;
          cols.push_back(X.col(t));
        }
      }
    }
    std::sort(cols.begin(), cols.end());
    const arma::uword pg = cols.size();
    for (arma::uword c = 0; c < pg; ++c) local[cols[c]] = static_cast<arma::sword>(c);
    arma::mat A(ng, pg, arma::fill::zeros);                 // X_g on its own columns
    arma::vec y(ng);                                        // e_g
    for (arma::uword r = 0; r < ng; ++r) {
      const arma::uword i = cl.order[r0 + r];
      for (std::size_t t = X.begin(i); t < X.end(i); ++t) A(r, local[X.col(t)]) = X.val(t);
      y[r] = e[i];
    }
    for (arma::uword c = 0; c < pg; ++c) local[cols[c]] = -1;
    const arma::uvec idx = arma::conv_to<arma::uvec>::from(cols);
    const arma::mat B_gg = B.submat(idx, idx);
    arma::vec z;
    if (ng <= pg) {
      arma::mat I_H = -(A * B_gg * A.t());                  // I - H_gg
      I_H.diag() += 1.0;
      I_H = 0.5 * (I_H + I_H.t());
      arma::vec lambda;
      arma::mat U;
      if (!arma::eig_sym(lambda, U, I_H))
        throw std::runtime_error("the eigen decomposition of I - H_gg failed for a cluster");
      arma::vec f(ng);
      for (arma::uword j = 0; j < ng; ++j) f[j] = adjust_factor(lambda[j], power);
      z = U * (f % (U.t() * y));
    } else {
      arma::mat L;
      if (!arma::chol(L, B_gg, "lower"))
        throw std::runtime_error("a block of (X'X)^-1 is not positive definite");
      const arma::mat AL = A * L;                           // ng x pg
      arma::mat K = AL.t() * AL;
      K = 0.5 * (K + K.t());
      arma::vec mu;
      arma::mat U;
      if (!arma::eig_sym(mu, U, K))
        throw std::runtime_error("the eigen decomposition of the leverage block failed for a cluster");
      const double tiny = 1e-14 * std::max(1.0, mu.max());
      arma::vec c(pg);
      for (arma::uword j = 0; j < pg; ++j)                  // (f(1 - mu) - 1) / mu, or its limit at 0
        c[j] = mu[j] > tiny ? (adjust_factor(1 - mu[j], power) - 1) / mu[j] : power;
      const arma::mat ALU = AL * U;
      z = y + ALU * (c % (ALU.t() * y));
    }
    for (arma::uword r = 0; r < ng; ++r) out[cl.order[r0 + r]] = z[r];
  }
}

// Adds weight * sum_g s_g s_g' into the upper triangle of M, s_g = X_g' e_g.
// Only the columns present in a cluster take part in its outer product.
void add_meat(const row_view::all_rows& X, arma::uword k, const arma::vec& e, const clustering& cl,
              double weight, arma::mat& M) {
  double* m = M.memptr();
  if (cl.singletons) {
    for (arma::uword i = 0; i < e.n_elem; ++i) {
      const double f = weight * e[i] * e[i];
      for (std::size_t t = X.begin(i); t < X.end(i); ++t) {
        double* m_col = m + static_cast<std::size_t>(X.col(t)) * k;
        const double v = f * X.val(t);
        for (std::size_t s = X.begin(i); s <= t; ++s) m_col[X.col(s)] += X.val(s) * v;
      }
    }
    return;
  }
  std::vector<double> acc(k, 0.0);
  std::vector<char> seen(k, 0);
  std::vector<std::uint32_t> cols;
  for (arma::uword g = 0; g < cl.n_clusters; ++g) {
    cols.clear();
    for (arma::uword r = cl.start[g]; r < cl.start[g + 1]; ++r) {
      const arma::uword i = cl.order[r];
      for (std::size_t t = X.begin(i); t < X.end(i); ++t) {
        const std::uint32_t c = X.col(t);
        if (!seen[c]) {
          seen[c] = 1;
          cols.push_back(c);
        }
        acc[c] += X.val(t) * e[i];
      }
    }
    std::sort(cols.begin(), cols.end());
    for (std::size_t t = 0; t < cols.size(); ++t) {
      double* m_col = m + static_cast<std::size_t>(cols[t]) * k;
      const double v = weight * acc[cols[t]];
      for (std::size_t s = 0; s <= t; ++s) m_col[cols[s]] += acc[cols[s]] * v;
    }
    for (const std::uint32_t c : cols) {
      acc[c] = 0;
      seen[c] = 0;
    }
  }
}

// The k x G scores S = [s_1 ... s_G], dense, for a clustering with few
// clusters: then (B S)(B S)' is cheaper than B (S S') B. One thread, as the
// rest of these kernels.
arma::mat scores(const arma::sp_mat& X, const arma::vec& e, const clustering& cl) {
  return cluster_scores(X, e, cl, false).t();
}

void mirror_upper(arma::mat& M) {
  const arma::uword k = M.n_rows;
  for (arma::uword b = 0; b < k; ++b)
    for (arma::uword a = 0; a < b; ++a) M(b, a) = M(a, b);
}

}  // namespace

// The bread B = G^-1 of a symmetric G, tested for singularity on the
// equilibrated matrix D G D with D = diag(G)^-1/2, whose reciprocal
// condition number does not change when a column of X is rescaled. A
// column with G_jj = 0 (empty) or a failed Cholesky factorisation gives
// rcond 0. `column` (1-based) is the column whose pivot in the Cholesky
// factor of D G D is smallest: the one closest to a combination of the
// columns before it.
bread_result bread_of(const arma::mat& G, double tol) {
  bread_result res;
  const arma::uword k = G.n_rows;
  if (k == 0) {
    res.rcond = 1;
    res.ok = true;
    return res;
  }
  arma::vec d(k);
  for (arma::uword j = 0; j < k; ++j) {
    const double g = G(j, j);
    if (!(g > 0) || !std::isfinite(g)) {
      res.column = j + 1;
      return res;
    }
    d[j] = 1 / std::sqrt(g);
  }
  arma::mat A = G;
  A.each_col() %= d;
  A.each_row() %= d.t();
  arma::blas_int n = static_cast<arma::blas_int>(k), info = 0;
  char norm_id = '1', uplo = 'L';
  arma::vec work(3 * k);
  arma::Col<arma::blas_int> iwork(k);
  const double anorm = arma::lapack::lansy(&norm_id, &uplo, &n, A.memptr(), &n, work.memptr());
  arma::lapack::potrf(&uplo, &n, A.memptr(), &n, &info);
  if (info != 0) {
    res.column = static_cast<arma::uword>(info);
    return res;
  }
  arma::vec pivots = arma::square(A.diag());
  res.column = pivots.index_min() + 1;
  double rcond = 0;
  arma::lapack::pocon(&uplo, &n, A.memptr(), &n, &anorm, &rcond, work.memptr(), iwork.memptr(), &info);
  res.rcond = info == 0 ? rcond : 0;
  if (!(res.rcond >= tol)) return res;
  arma::lapack::potri(&uplo, &n, A.memptr(), &n, &info);
  if (info != 0) {
    res.rcond = 0;
    return res;
  }
  A = arma::symmatl(A);
  A.each_col() %= d;
  A.each_row() %= d.t();
  res.B = std::move(A);
  res.ok = true;
  return res;
}

arma::mat cluster_meat(const arma::sp_mat& X, const arma::vec& e,
                       const std::vector<clustering>& clusterings, const std::vector<double>& w) {
  const row_view::all_rows rows(X);
  const arma::uword k = X.n_cols;
  arma::mat M(k, k, arma::fill::zeros);
  for (std::size_t d = 0; d < clusterings.size(); ++d) {
    const clustering& cl = clusterings[d];
    if (!cl.singletons && cl.n_clusters < k) {
      const arma::mat S = scores(X, e, cl);
      M += w[d] * (S * S.t());
    } else {
      add_meat(rows, k, e, cl, w[d], M);
    }
  }
  mirror_upper(M);
  return M;
}

vcov_result vcov_ls(const arma::sp_mat& X, const arma::vec& e,
                    const std::vector<clustering>& clusterings, const std::vector<double>& w,
                    const leverage_powers& power, double tol) {
  const arma::uword k = X.n_cols;
  vcov_result res;
  res.bread = bread_of(gram::cross_self(X), tol);      // B = (X'X)^-1
  if (!res.bread.ok) return res;
  const arma::mat& B = res.bread.B;
  // adjusted at all: a single power above 0, or one per cluster, some above 0
  const bool adjust = std::any_of(power.p.begin(), power.p.end(), [](double p) { return p > 0; });
  const row_view::all_rows rows(X);
  arma::mat M(k, k, arma::fill::zeros), V(k, k, arma::fill::zeros);
  bool any_meat = false;
  arma::vec adjusted;
  for (std::size_t d = 0; d < clusterings.size(); ++d) {
    const clustering& cl = clusterings[d];
    const arma::vec* ed = &e;
    if (adjust) {
      leverage_adjust(rows, k, e, cl, B, power, adjusted);
      ed = &adjusted;
    }
    if (!cl.singletons && cl.n_clusters < k) {
      const arma::mat BS = B * scores(X, *ed, cl);      // B s_g, k x G
      V += w[d] * (BS * BS.t());
    } else {
      add_meat(rows, k, *ed, cl, w[d], M);
      any_meat = true;
    }
  }
  if (any_meat) {
    mirror_upper(M);
    V += B * M * B;
  }
  res.V = 0.5 * (V + V.t());
  return res;
}
