// Kernels: the sandwich (X'X)^-1 M (X'X)^-1, one meat contribution s s' of a
// corrected score, and the projection matrix V = (X3'X1)(X2'X2)^-1.
//
// Sparse inputs are never made dense. Their cross-products (gram.h) are added
// straight into dense results in one pass over the stored entries; the dense
// algebra after them is Armadillo's.

#include "fp_contract.h"

#include "kernels.h"
#include "gram.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

// The correction term's inner loop is compiled twice where the toolchain can
// pick a clone when the library is loaded (ELF with glibc's ifunc, x86-64):
// for AVX2 and for the baseline. AVX2 has no fused multiply-add, and
// contraction is off (fp_contract.h), so both clones round alike.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GLIBC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define TAVLO_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef TAVLO_SIMD_CLONES
#define TAVLO_SIMD_CLONES
#endif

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
//
// Why Armadillo's own helpers (band_helper, trimat_helper, sym_helper and
// auxlib's solvers) rather than the public solve(): the warning line is
// "solve(): system is singular (rcond: X); attempting approx solution", and
// the public function can give neither its words nor its X. Its own line for
// a small rcond reads "system is close to singular; rcond: X; ...", and X is
// the estimate from the factorisation that it chose, which it does not
// return. Calling it with solve_opts::no_approx and printing our own line
// would need that estimate anew, and arma::rcond() forms it from another
// factorisation (Bunch-Kaufman for a symmetric G, not Cholesky), so other
// digits would be printed, at the cost of a second factorisation.
// test-solve-square.R pins the line for the LU, Cholesky and band solvers.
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

namespace {

typedef row_view::row_blocks::index index;

// Groups of elements as vectors of four doubles need GCC's vector extensions
// (clang has them too); other compilers sum one element at a time.
#if defined(__GNUC__)
#define TAVLO_VECTOR_GROUPS 1
#define TAVLO_ALWAYS_INLINE inline __attribute__((always_inline))
// The loops over the N vectors of a group are unrolled, so that the vectors
// are held in registers.
#define TAVLO_UNROLL _Pragma("GCC unroll 4")

typedef double vec4 __attribute__((vector_size(32), aligned(8), may_alias));

// Elements [i, i + 4 N) of the correction term c = P u with P = C Z', over
// the rows of one gathered block of Z (u is offset to the block's first row).
// Column r of P, the sum of C's columns w times Z(r, w) over the stored
// entries of row r, is formed and added into c at once, row after row in the
// order of the product (P u); the first term starts each sum. The elements
// of c and of P's column stay in registers, and the part of C that they read
// stays in the nearest cache, while the block's rows go by.
template <int N>
TAVLO_ALWAYS_INLINE void correct_group(
    double* c, arma::uword i, const double* Cm, arma::uword p, const index* ptr,
    const index* col, const double* val, const double* u, arma::uword nb) {
  vec4 acc[N];
  TAVLO_UNROLL
  for (int q = 0; q < N; ++q) acc[q] = *reinterpret_cast<const vec4*>(c + i + 4 * q);
  for (arma::uword r = 0; r < nb; ++r) {
    const double ur = u[r];
    const index t0 = ptr[r], t1 = ptr[r + 1];
    if (t0 == t1) {
      // P's column is zero: it adds nothing, unless u_r is not finite
      if (!std::isfinite(ur)) {
        const double w = ur * 0.0;
        TAVLO_UNROLL
        for (int q = 0; q < N; ++q) acc[q] += w;
      }
      continue;
    }
    const double* C0 = Cm + static_cast<arma::uword>(col[t0]) * p + i;
    const double z0 = val[t0];
    vec4 P[N];
    TAVLO_UNROLL
    for (int q = 0; q < N; ++q) P[q] = *reinterpret_cast<const vec4*>(C0 + 4 * q) * z0;
    for (index t = t0 + 1; t < t1; ++t) {
      const double* C_col = Cm + static_cast<arma::uword>(col[t]) * p + i;
      const double z = val[t];
      TAVLO_UNROLL
      for (int q = 0; q < N; ++q) P[q] += *reinterpret_cast<const vec4*>(C_col + 4 * q) * z;
    }
    TAVLO_UNROLL
    for (int q = 0; q < N; ++q) acc[q] += ur * P[q];
  }
  TAVLO_UNROLL
  for (int q = 0; q < N; ++q) *reinterpret_cast<vec4*>(c + i + 4 * q) = acc[q];
}
#else
#define TAVLO_ALWAYS_INLINE inline
#endif

// Element i of c, the same sums one at a time.
TAVLO_ALWAYS_INLINE void correct_one(
    double* c, arma::uword i, const double* Cm, arma::uword p, const index* ptr,
    const index* col, const double* val, const double* u, arma::uword nb) {
  double acc = c[i];
  for (arma::uword r = 0; r < nb; ++r) {
    const double ur = u[r];
    const index t0 = ptr[r], t1 = ptr[r + 1];
    if (t0 == t1) {
      if (!std::isfinite(ur)) acc += ur * 0.0;
      continue;
    }
    double P = Cm[static_cast<arma::uword>(col[t0]) * p + i] * val[t0];
    for (index t = t0 + 1; t < t1; ++t) P += Cm[static_cast<arma::uword>(col[t]) * p + i] * val[t];
    acc += ur * P;
  }
  c[i] = acc;
}

// Elements [i0, i1) of c over one block. Every element is formed by the same
// operations in the same order whatever the slice, so slices can be summed
// by different threads; slices are groups of four, so that only the last
// elements of c are ever summed one at a time. The clone for the machine's
// vector unit is chosen when the library is loaded.
TAVLO_SIMD_CLONES
void correct_slice(double* c, arma::uword i0, arma::uword i1, const double* Cm,
                   arma::uword p, const index* ptr, const index* col, const double* val,
                   const double* u, arma::uword nb) {
  arma::uword i = i0;
#ifdef TAVLO_VECTOR_GROUPS
  for (; i + 16 <= i1; i += 16) correct_group<4>(c, i, Cm, p, ptr, col, val, u, nb);
  if (i + 8 <= i1) {
    correct_group<2>(c, i, Cm, p, ptr, col, val, u, nb);
    i += 8;
  }
  if (i + 4 <= i1) {
    correct_group<1>(c, i, Cm, p, ptr, col, val, u, nb);
    i += 4;
  }
#endif
  for (; i < i1; ++i) correct_one(c, i, Cm, p, ptr, col, val, u, nb);
}

// Threads for the correction term: one unless it is large enough to pay for
// a parallel region, and never more than eight or than OpenMP allows (as
// OMP_NUM_THREADS says); each thread gets at least 32 elements of c.
int correction_threads(arma::uword p, arma::uword n_nonzero) {
#ifdef _OPENMP
  if (static_cast<double>(p) * static_cast<double>(n_nonzero) < 4e6 || p < 64) return 1;
  int threads = std::min(omp_get_max_threads(), 8);
  threads = std::min<int>(threads, static_cast<int>(p / 32));
  return std::max(threads, 1);
#else
  (void)p;
  (void)n_nonzero;
  return 1;
#endif
}

// Threads for the direct term d = X'e: as for the correction term, when X
// has enough entries to pay for a parallel region.
int direct_threads(arma::uword n_nonzero) {
#ifdef _OPENMP
  if (n_nonzero < 200000) return 1;
  return std::max(1, std::min(omp_get_max_threads(), 8));
#else
  (void)n_nonzero;
  return 1;
#endif
}

// c = P u with P = C Z' (p x m), into `c` (zeroed, p elements), by `threads`
// threads. With more than one, the rows of Z go by in rounds of `threads`
// consecutive blocks: each thread gathers one block of the round, then every
// thread adds all of them, in order, into its own slice of c. The slices
// (groups of four elements) are held apart, whole cache lines from each
// other, and copied into c at the end.
void correction_term(arma::vec& c, const arma::sp_mat& Z, const arma::mat& C,
                     const arma::vec& u, int threads) {
  const arma::uword p = C.n_rows, m = Z.n_rows;
  const double* Cm = C.memptr();
  const arma::uword block = gram::block_rows_for(m, Z.n_nonzero, Z.n_cols, 32768.0);
  if (threads <= 1) {
    row_view::row_blocks rows(Z, block);
    for (arma::uword r0 = 0; r0 < m; r0 += block) {
      const arma::uword r1 = std::min(m, r0 + block);
      rows.load(r0, r1);
      correct_slice(c.memptr(), 0, p, Cm, p, rows.ptr(), rows.cols(), rows.vals(),
                    u.memptr() + r0, r1 - r0);
    }
    return;
  }
#ifdef _OPENMP
  std::vector<std::unique_ptr<row_view::row_blocks>> gathered(threads);
  for (auto& g : gathered) g.reset(new row_view::row_blocks(Z, block));
  // thread t sums the groups of four elements [units t / threads, units (t + 1) / threads)
  const arma::uword units = (p + 3) / 4;
  const arma::uword slice = 4 * ((units + threads - 1) / threads);  // at most
  const arma::uword stride = (slice + 7) / 8 * 8 + 8;
  std::vector<double> own(stride * threads + 8, 0.0);
  // the first slice starts on a cache line
  const std::size_t skew = reinterpret_cast<std::uintptr_t>(own.data()) % 64 / sizeof(double);
  double* base = own.data() + (skew ? 8 - skew : 0);
  const arma::uword round = block * threads;
  bool failed = false;
  std::exception_ptr failure;
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    const arma::uword i0 = std::min(p, 4 * (units * t / threads));
    const arma::uword i1 = std::min(p, 4 * (units * (t + 1) / threads));
    double* mine = base + stride * t - i0;                   // mine[i] for i in [i0, i1)
    row_view::row_blocks& own_rows = *gathered[t];
    for (arma::uword R = 0; R < m; R += round) {
      const arma::uword a = R + block * t;
      if (a < m) {
        try {
          own_rows.seek(a);
          own_rows.load(a, std::min(m, a + block));
        } catch (...) {
#pragma omp critical(tavlo_correction_failure)
          {
            if (!failed) failure = std::current_exception();
            failed = true;
          }
        }
      }
#pragma omp barrier
      if (failed) break;                                     // seen by all after the barrier
      for (int b = 0; b < threads && R + block * b < m; ++b) {
        const arma::uword r0 = R + block * b;
        const row_view::row_blocks& rows = *gathered[b];
        correct_slice(mine, i0, i1, Cm, p, rows.ptr(), rows.cols(), rows.vals(),
                      u.memptr() + r0, std::min(m, r0 + block) - r0);
      }
#pragma omp barrier
    }
    if (!failed) std::copy(mine + i0, mine + i1, c.memptr() + i0);
  }
  if (failed) std::rethrow_exception(failure);
#endif
}

}  // namespace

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
  arma::vec d(X.n_cols, arma::fill::none);   // every element is written
  {
    const arma::uword k = X.n_cols;
    const arma::uword* cp = X.col_ptrs;
    const arma::uword* ri = X.row_indices;
    const double* xv = X.values;
    const double* ev = e.memptr();
    double* dv = d.memptr();
    // each element by one thread, its column's entries in order; as many
    // threads as the correction term will have when it has several (OpenMP
    // keeps one team for both)
    const int correction = correction_threads(C.n_rows, Z.n_nonzero);
    const int threads = k < 64 ? 1 : correction > 1 ? correction : direct_threads(X.n_nonzero);
    auto column = [=](arma::uword w) {
      double sum = 0;
      for (arma::uword t = cp[w]; t < cp[w + 1]; ++t) sum += xv[t] * ev[ri[t]];
      dv[w] = sum;
    };
    if (threads > 1) {
#pragma omp parallel for num_threads(threads) schedule(static)
      for (arma::uword w = 0; w < k; ++w) column(w);
    } else {
      for (arma::uword w = 0; w < k; ++w) column(w);  // no OpenMP region at all
    }
  }

  // c = P u with P = C Z' (p x m); P is never held
  const arma::uword p = C.n_rows, m = Z.n_rows;
  if (C.n_cols != Z.n_cols) incompatible(p, C.n_cols, Z.n_cols, m, "matrix multiplication");
  if (u.n_elem != m) incompatible(p, m, u.n_elem, 1, "matrix multiplication");
  arma::vec c(p, arma::fill::zeros);
  correction_term(c, Z, C, u, correction_threads(p, Z.n_nonzero));

  if (d.n_elem != c.n_elem) incompatible(d.n_elem, 1, c.n_elem, 1, "subtraction");
  const arma::vec s = d - c;                                // score, k x 1

  // s s': each product s_i s_l is formed once and stored at (i, l) and (l, i),
  // so the result is symmetric bit for bit, NaN included.
  const arma::uword k = s.n_elem;
  arma::mat out(k, k, arma::fill::none);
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
