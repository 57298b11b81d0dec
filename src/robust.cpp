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
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

// LAPACK's reduction of a symmetric matrix to tridiagonal form and the
// product with its orthogonal factor, which Armadillo does not wrap.
extern "C" {
void dsytrd_(const char* uplo, const arma::blas_int* n, double* a, const arma::blas_int* lda,
             double* d, double* e, double* tau, double* work, const arma::blas_int* lwork,
             arma::blas_int* info, arma::blas_len uplo_len);
void dormtr_(const char* side, const char* uplo, const char* trans, const arma::blas_int* m,
             const arma::blas_int* n, const double* a, const arma::blas_int* lda,
             const double* tau, double* c, const arma::blas_int* ldc, double* work,
             const arma::blas_int* lwork, arma::blas_int* info, arma::blas_len side_len,
             arma::blas_len uplo_len, arma::blas_len trans_len);
}

namespace {

// Threads for the leverage pass: one for a small problem, else as many as
// OpenMP allows (OMP_NUM_THREADS), at most eight and one per cluster.
int leverage_threads(arma::uword n_clusters, arma::uword n_nonzero) {
#ifdef _OPENMP
  if (n_clusters < 2 || n_nonzero < 20000) return 1;
  const int most = std::min(omp_get_max_threads(), 8);
  return static_cast<int>(std::max<arma::uword>(1, std::min<arma::uword>(most, n_clusters)));
#else
  (void)n_clusters;
  (void)n_nonzero;
  return 1;
#endif
}


// The workspace of one thread for the clusters it adjusts.
struct leverage_work {
  std::vector<arma::sword> local;       // column of X -> position in the cluster, else -1
  std::vector<arma::uword> cols;        // the cluster's columns, increasing
  arma::mat R, ALt, S, S_copy, Z;
  arma::vec y, v, u, d, off, tau, work;
  arma::Col<arma::blas_int> iwork;

  explicit leverage_work(arma::uword k) : local(k, -1) {}
};

// v <- f(S) v for the symmetric n x n matrix S given by its lower triangle
// (overwritten), f applied to the eigenvalues of S. Only one vector is
// needed, so the eigenvectors of S are never formed: S = Q T Q' with T
// tridiagonal (dsytrd), T = Z diag(lambda) Z' by divide and conquer
// (dstedc, as dsyevd does it), and f(S) v = Q Z diag(f(lambda)) Z' Q' v with
// Q applied through its Householder reflectors (dormtr). f(lambda, largest)
// is given each eigenvalue and the largest one.
//
// LAPACK picks blocked or unblocked code from the workspace it is given, so
// every call gets the size its own query returns, never the (larger) size
// the thread's buffer happens to have: a cluster's result must not depend on
// the clusters that its thread did before.
template <class F>
void spectral_apply(arma::mat& S, arma::vec& v, leverage_work& w, const F& f, const char* what) {
  arma::blas_int n = static_cast<arma::blas_int>(S.n_rows), one = 1;
  if (n == 0) return;
  arma::blas_int info = 0, query_size = -1;
  double query = 0;
  const auto room = [&w](arma::blas_int size) {
    if (w.work.n_elem < static_cast<arma::uword>(size)) w.work.set_size(size);
  };
  w.d.set_size(n);
  w.off.set_size(std::max<arma::blas_int>(n - 1, 1));
  w.tau.set_size(std::max<arma::blas_int>(n - 1, 1));
  char L = 'L', T = 'T', N = 'N', I = 'I';
  dsytrd_(&L, &n, S.memptr(), &n, w.d.memptr(), w.off.memptr(), w.tau.memptr(), &query,
          &query_size, &info, 1);
  arma::blas_int lwork = std::max<arma::blas_int>(static_cast<arma::blas_int>(query), 1);
  room(lwork);
  dsytrd_(&L, &n, S.memptr(), &n, w.d.memptr(), w.off.memptr(), w.tau.memptr(), w.work.memptr(),
          &lwork, &info, 1);
  if (info != 0) throw std::runtime_error(what);
  // v <- Q'v, and later Q v: the same workspace for both
  dormtr_(&L, &L, &T, &n, &one, S.memptr(), &n, w.tau.memptr(), v.memptr(), &n, &query,
          &query_size, &info, 1, 1, 1);
  const arma::blas_int lwork_q = std::max<arma::blas_int>(static_cast<arma::blas_int>(query), 1);
  room(lwork_q);
  dormtr_(&L, &L, &T, &n, &one, S.memptr(), &n, w.tau.memptr(), v.memptr(), &n,
          w.work.memptr(), &lwork_q, &info, 1, 1, 1);
  if (info != 0) throw std::runtime_error(what);
  w.Z.set_size(n, n);
  arma::blas_int iquery = 0;
  arma::lapack::stedc(&I, &n, w.d.memptr(), w.off.memptr(), w.Z.memptr(), &n, &query,
                      &query_size, &iquery, &query_size, &info);
  lwork = std::max<arma::blas_int>(static_cast<arma::blas_int>(query), 1 + 4 * n + n * n);
  arma::blas_int liwork = std::max<arma::blas_int>(iquery, 3 + 5 * n);
  room(lwork);
  if (w.iwork.n_elem < static_cast<arma::uword>(liwork)) w.iwork.set_size(liwork);
  arma::lapack::stedc(&I, &n, w.d.memptr(), w.off.memptr(), w.Z.memptr(), &n, w.work.memptr(),
                      &lwork, w.iwork.memptr(), &liwork, &info);
  if (info != 0) throw std::runtime_error(what);
  w.u.set_size(n);
  const double alpha = 1, beta = 0;
  arma::blas::gemv(&T, &n, &n, &alpha, w.Z.memptr(), &n, v.memptr(), &one, &beta, w.u.memptr(),
                   &one);                                                  // Z'Q'v
  const double largest = w.d[n - 1];
  for (arma::blas_int j = 0; j < n; ++j) w.u[j] *= f(w.d[j], largest);
  arma::blas::gemv(&N, &n, &n, &alpha, w.Z.memptr(), &n, w.u.memptr(), &one, &beta, v.memptr(),
                   &one);
  dormtr_(&L, &L, &N, &n, &one, S.memptr(), &n, w.tau.memptr(), v.memptr(), &n,
          w.work.memptr(), &lwork_q, &info, 1, 1, 1);                     // Q (...)
  if (info != 0) throw std::runtime_error(what);
}

// v <- S^-1 v for the symmetric S (lower triangle) when S is positive
// definite and far from singular (reciprocal condition number at least
// 1e-5): then no eigenvalue of S is near the tolerance of adjust_factor(),
// and the Cholesky solve gives f(S) v for f(x) = 1/x, HC3's, in a third of
// the work of a tridiagonal reduction and to the same accuracy. S is
// factorised in place; false (v untouched) when the test fails.
bool well_conditioned_solve(arma::mat& S, arma::vec& v, leverage_work& w) {
  arma::blas_int n = static_cast<arma::blas_int>(S.n_rows), one = 1;
  if (n == 0) return true;
  char L = 'L', norm_id = '1';
  arma::blas_int info = 0;
  if (w.work.n_elem < static_cast<arma::uword>(3 * n)) w.work.set_size(3 * n);
  if (w.iwork.n_elem < static_cast<arma::uword>(n)) w.iwork.set_size(n);
  const double anorm = arma::lapack::lansy(&norm_id, &L, &n, S.memptr(), &n, w.work.memptr());
  arma::lapack::potrf(&L, &n, S.memptr(), &n, &info);
  if (info != 0) return false;
  double rcond = 0;
  arma::lapack::pocon(&L, &n, S.memptr(), &n, &anorm, &rcond, w.work.memptr(), w.iwork.memptr(),
                      &info);
  if (info != 0 || !(rcond >= 1e-5)) return false;
  arma::lapack::potrs(&L, &n, &one, S.memptr(), &n, v.memptr(), &n, &info);
  return info == 0;
}

// f(I - H_gg) e_g for one cluster, into `out` at the cluster's rows (see
// leverage_adjust()).
void adjust_cluster(const row_view::all_rows& X, const arma::vec& e, const clustering& cl,
                    arma::uword g, const arma::mat& B, double power, leverage_work& w,
                    arma::vec& out) {
  const arma::uword r0 = cl.start[g], ng = cl.start[g + 1] - r0;
  std::vector<arma::uword>& cols = w.cols;
  std::vector<arma::sword>& local = w.local;
  cols.clear();
  for (arma::uword r = 0; r < ng; ++r) {
    const arma::uword i = cl.order[r0 + r];
    for (std::size_t t = X.begin(i); t < X.end(i); ++t) {
      if (local[X.col(t)] < 0) {
        local[X.col(t)] = 0;
        cols.push_back(X.col(t));
      }
    }
  }
  std::sort(cols.begin(), cols.end());
  const arma::uword pg = cols.size();
  if (pg == 0) {                      // empty rows only: H_gg = 0, f(I) = I
    for (arma::uword r = 0; r < ng; ++r) out[cl.order[r0 + r]] = e[cl.order[r0 + r]];
    return;
  }
  for (arma::uword c = 0; c < pg; ++c) local[cols[c]] = static_cast<arma::sword>(c);
  // B_gg = R'R, R upper triangular, on the cluster's columns
  arma::mat& R = w.R;
  R.set_size(pg, pg);
  for (arma::uword b = 0; b < pg; ++b) {
    const double* B_col = B.colptr(cols[b]);
    double* R_col = R.colptr(b);
    for (arma::uword a = 0; a <= b; ++a) R_col[a] = B_col[cols[a]];
  }
  {
    char U = 'U';
    arma::blas_int p = static_cast<arma::blas_int>(pg), info = 0;
    arma::lapack::potrf(&U, &p, R.memptr(), &p, &info);
    if (info != 0) throw std::runtime_error("a block of (X'X)^-1 is not positive definite");
  }
  // ALt = R A' (pg x ng), A = X_g on its columns: column r is the sum of
  // the columns of R at the row's entries, each of them zero below its own
  // position; and y = e_g
  arma::mat& ALt = w.ALt;
  ALt.zeros(pg, ng);
  arma::vec& y = w.y;
  y.set_size(ng);
  for (arma::uword r = 0; r < ng; ++r) {
    const arma::uword i = cl.order[r0 + r];
    double* a_col = ALt.colptr(r);
    for (std::size_t t = X.begin(i); t < X.end(i); ++t) {
      const arma::uword c = static_cast<arma::uword>(local[X.col(t)]);
      const double x = X.val(t);
      const double* R_col = R.colptr(c);
      for (arma::uword a = 0; a <= c; ++a) a_col[a] += R_col[a] * x;
    }
    y[r] = e[i];
  }
  for (arma::uword c = 0; c < pg; ++c) local[cols[c]] = -1;
  const arma::blas_int nn = static_cast<arma::blas_int>(ng), p = static_cast<arma::blas_int>(pg);
  const char L = 'L', T = 'T', N = 'N';
  const double one_d = 1, zero_d = 0;
  const arma::blas_int one = 1;
  arma::mat& S = w.S;
  if (ng <= pg) {
    // S = I - H_gg, H_gg = ALt'ALt, lower triangle
    S.set_size(ng, ng);
    const double minus = -1;
    arma::blas::syrk(&L, &T, &nn, &p, &minus, ALt.memptr(), &p, &zero_d, S.memptr(), &nn);
    for (arma::uword j = 0; j < ng; ++j) S(j, j) += 1.0;
    arma::vec& v = w.v;
    v = y;
    bool done = false;
    if (power == 1) {
      w.S_copy = S;
      done = well_conditioned_solve(w.S_copy, v, w);
    }
    if (!done) {
      v = y;
      spectral_apply(S, v, w, [power](double lambda, double) { return adjust_factor(lambda, power); },
                     "the eigen decomposition of I - H_gg failed for a cluster");
    }
    for (arma::uword r = 0; r < ng; ++r) out[cl.order[r0 + r]] = v[r];
    return;
  }
  // K = ALt ALt' = L'A'A L (pg x pg, lower triangle), and
  // f(I - H_gg) y = y + A L g(K) L'A'y with g(mu) = (f(1 - mu) - 1) / mu
  S.set_size(pg, pg);
  arma::blas::syrk(&L, &N, &p, &nn, &one_d, ALt.memptr(), &p, &zero_d, S.memptr(), &p);
  arma::vec& v = w.v;
  v.set_size(pg);
  arma::blas::gemv(&N, &p, &nn, &one_d, ALt.memptr(), &p, y.memptr(), &one, &zero_d, v.memptr(),
                   &one);                                                  // L'A'y
  bool done = false;
  if (power == 1) {                   // g(mu) = 1 / (1 - mu): solve with I - K
    w.S_copy = -S;
    w.S_copy.diag() += 1.0;
    w.u = v;
    done = well_conditioned_solve(w.S_copy, w.u, w);
    if (done) v = w.u;
  }
  if (!done) {
    const auto g_of = [power](double mu, double largest) {  // or its limit at mu = 0
      const double tiny = 1e-14 * std::max(1.0, largest);
      return mu > tiny ? (adjust_factor(1 - mu, power) - 1) / mu : power;
    };
    spectral_apply(S, v, w, g_of,
                   "the eigen decomposition of the leverage block failed for a cluster");
  }
  arma::blas::gemv(&T, &p, &nn, &one_d, ALt.memptr(), &p, v.memptr(), &one, &one_d, y.memptr(),
                   &one);                                                  // y + A L (...)
  for (arma::uword r = 0; r < ng; ++r) out[cl.order[r0 + r]] = y[r];
}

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
//
// Both sides start from A L, built from the sparse rows of the cluster, and
// form only the lower triangle of H_gg = (A L)(A L)' or of K with one BLAS-3
// product (dsyrk). Only f(.) applied to y is needed, never the eigenvectors
// themselves (spectral_apply()), and for HC3 a well-conditioned block is
// solved with its Cholesky factor instead. The clusters are independent:
// they are shared out among OpenMP threads, each cluster computed by one
// thread in the same operations whatever their number, so the residuals do
// not depend on it.
void leverage_adjust(const row_view::all_rows& X, arma::uword k, const arma::vec& e,
                     const clustering& cl, const arma::mat& B, const leverage_powers& powers,
                     arma::vec& out) {
  const arma::uword n = e.n_elem;
  out.set_size(n);
  if (cl.singletons) {
    const int threads = leverage_threads(n, n > 0 ? X.end(n - 1) : 0);
#pragma omp parallel for schedule(static) num_threads(threads)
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
  const int threads = leverage_threads(cl.n_clusters, n > 0 ? X.end(n - 1) : 0);
  bool failed = false;
  std::exception_ptr failure;
#pragma omp parallel num_threads(threads)
  {
    std::unique_ptr<leverage_work> w;
    try {
      w.reset(new leverage_work(k));
    } catch (...) {
#pragma omp critical(tavlo_leverage_failure)
      if (!failed) {
        failed = true;
        failure = std::current_exception();
      }
    }
#pragma omp for schedule(dynamic, 1)
    for (arma::uword g = 0; g < cl.n_clusters; ++g) {
      bool stop;
#pragma omp atomic read
      stop = failed;
      if (stop || !w) continue;
      const arma::uword r0 = cl.start[g], r1 = cl.start[g + 1];
      if (r1 == r0) continue;
      const double power = powers.of(g);
      if (power == 0) {
        for (arma::uword r = r0; r < r1; ++r) out[cl.order[r]] = e[cl.order[r]];
        continue;
      }
      try {
        adjust_cluster(X, e, cl, g, B, power, *w, out);
      } catch (...) {
#pragma omp critical(tavlo_leverage_failure)
        if (!failed) {
          failed = true;
          failure = std::current_exception();
        }
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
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

namespace {

// The singularity test of the bread on the equilibrated matrix D G D with
// D = diag(G)^-1/2, whose reciprocal condition number does not change when a
// column of X is rescaled. A column with G_jj = 0 (empty) or a failed
// Cholesky factorisation gives rcond 0. `column` (1-based) is the column
// whose pivot in the Cholesky factor of D G D is smallest: the one closest
// to a combination of the columns before it. When the test passes, A holds
// the lower Cholesky factor of D G D and d the diagonal of D.
bool equilibrated_factor(const arma::mat& G, double tol, bread_result& res, arma::mat& A,
                         arma::vec& d) {
  const arma::uword k = G.n_rows;
  d.set_size(k);
  for (arma::uword j = 0; j < k; ++j) {
    const double g = G(j, j);
    if (!(g > 0) || !std::isfinite(g)) {
      res.column = j + 1;
      return false;
    }
    d[j] = 1 / std::sqrt(g);
  }
  A = G;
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
    return false;
  }
  arma::vec pivots = arma::square(A.diag());
  res.column = pivots.index_min() + 1;
  double rcond = 0;
  arma::lapack::pocon(&uplo, &n, A.memptr(), &n, &anorm, &rcond, work.memptr(), iwork.memptr(), &info);
  res.rcond = info == 0 ? rcond : 0;
  return res.rcond >= tol;
}

}  // namespace

// The bread B = G^-1 of a symmetric G that passes the singularity test of
// equilibrated_factor(): B = D (D G D)^-1 D from the Cholesky factor.
bread_result bread_of(const arma::mat& G, double tol) {
  bread_result res;
  const arma::uword k = G.n_rows;
  if (k == 0) {
    res.rcond = 1;
    res.ok = true;
    return res;
  }
  arma::mat A;
  arma::vec d;
  if (!equilibrated_factor(G, tol, res, A, d)) return res;
  arma::blas_int n = static_cast<arma::blas_int>(k), info = 0;
  char uplo = 'L';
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
  // adjusted at all: a single power above 0, or one per cluster, some above 0
  const bool adjust = std::any_of(power.p.begin(), power.p.end(), [](double p) { return p > 0; });
  const bool by_scores = std::all_of(clusterings.begin(), clusterings.end(), [k](const clustering& cl) {
    return !cl.singletons && cl.n_clusters < k;
  });
  if (!adjust && by_scores && k > 0) {
    // every clustering has fewer clusters than columns: V = sum_d w[d] T T'
    // with T = B S = D (D G D)^-1 D S, two triangular solves with the
    // factor, so that B itself is never formed
    arma::mat A;
    arma::vec dg;
    if (!equilibrated_factor(gram::cross_self(X), tol, res.bread, A, dg)) return res;
    res.bread.ok = true;
    arma::mat V(k, k, arma::fill::zeros);
    char uplo = 'L';
    for (std::size_t d = 0; d < clusterings.size(); ++d) {
      arma::mat T = scores(X, e, clusterings[d]);       // S, k x G
      T.each_col() %= dg;
      arma::blas_int n = static_cast<arma::blas_int>(k), G = static_cast<arma::blas_int>(T.n_cols),
                     info = 0;
      arma::lapack::potrs(&uplo, &n, &G, A.memptr(), &n, T.memptr(), &n, &info);
      if (info != 0) throw std::runtime_error("the triangular solves with the bread's factor failed");
      T.each_col() %= dg;
      V += w[d] * (T * T.t());
    }
    res.V = 0.5 * (V + V.t());
    return res;
  }
  res.bread = bread_of(gram::cross_self(X), tol);      // B = (X'X)^-1
  if (!res.bread.ok) return res;
  const arma::mat& B = res.bread.B;
  // the row view, built only when a leverage adjustment or a meat by rows
  // needs it (the scores of few clusters are summed by columns)
  std::unique_ptr<const row_view::all_rows> rows;
  const auto by_rows = [&rows, &X]() -> const row_view::all_rows& {
    if (!rows) rows.reset(new row_view::all_rows(X));
    return *rows;
  };
  arma::mat M(k, k, arma::fill::zeros), V(k, k, arma::fill::zeros);
  bool any_meat = false;
  arma::vec adjusted;
  for (std::size_t d = 0; d < clusterings.size(); ++d) {
    const clustering& cl = clusterings[d];
    const arma::vec* ed = &e;
    if (adjust) {
      leverage_adjust(by_rows(), k, e, cl, B, power, adjusted);
      ed = &adjusted;
    }
    if (!cl.singletons && cl.n_clusters < k) {
      const arma::mat BS = B * scores(X, *ed, cl);      // B s_g, k x G
      V += w[d] * (BS * BS.t());
    } else {
      add_meat(by_rows(), k, *ed, cl, w[d], M);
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
