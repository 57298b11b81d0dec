// Passes over the level codes of fixed effects (see fe_passes.h).
//
// Every output element is summed by one thread, over the rows in increasing
// order, so results do not depend on the number of threads; the loops are
// split by output columns (D'D, D'M, M - D G, X'Y, X b).

#include "fp_contract.h"

#include "fe_passes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace fe_passes {

namespace {

// sum_i x_i y_i over len entries, in four interleaved partial sums added as
// (s0 + s1) + (s2 + s3): a fixed order whatever the thread.
inline double dot4(const double* x, const double* y, arma::uword len) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  const arma::uword len4 = len - len % 4;
  for (arma::uword i = 0; i < len4; i += 4) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  for (arma::uword i = len4; i < len; ++i) s0 += x[i] * y[i];
  return (s0 + s1) + (s2 + s3);
}

int this_thread() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// Level code of row i of factor f as its column of D, or -1.
inline long long column_of(const levels& D, std::size_t f, arma::uword i) {
  return D.column[f][D.codes[f][i] - 1];
}

}  // namespace

sparse_upper crossprod(const levels& D, const double* w, int threads) {
  const std::size_t F = D.codes.size();
  const arma::uword n = D.n, m = D.n_cols;
  // the rows of each column of D, in row order (a counting sort)
  std::vector<arma::uword> start(m + 1, 0);
  for (std::size_t f = 0; f < F; ++f)
    for (arma::uword i = 0; i < n; ++i) {
      const long long c = column_of(D, f, i);
      if (c >= 0) ++start[c + 1];
    }
  for (arma::uword c = 0; c < m; ++c) start[c + 1] += start[c];
  std::vector<arma::uword> rows(start[m]);
  std::vector<arma::uword> owner(m, 0);                 // the factor of each column
  {
    std::vector<arma::uword> next(start.begin(), start.end() - 1);
    for (std::size_t f = 0; f < F; ++f)
      for (arma::uword i = 0; i < n; ++i) {
        const long long c = column_of(D, f, i);
        if (c >= 0) {
          rows[next[c]++] = i;
          owner[c] = f;
        }
      }
  }
  const int t = thread_count(threads, static_cast<double>(start[m]) * F);
  // per-thread scratch: sums, a mark per column (the column last seen + 1)
  // and the columns touched
  std::vector<std::vector<double>> acc(t, std::vector<double>(m, 0.0));
  std::vector<std::vector<arma::uword>> mark(t, std::vector<arma::uword>(m, 0));
  std::vector<std::vector<arma::uword>> touched(t, std::vector<arma::uword>(m));

  // the entries of column j above the diagonal: the columns r < j of the
  // other factors that share a row with it; `fill` sums them, else counts
  auto column_pass = [&](arma::uword j, bool fill, double* x_out, int* i_out) -> arma::uword {
    const int me = this_thread();
    double* a = acc[me].data();
    arma::uword* mk = mark[me].data();
    arma::uword* tc = touched[me].data();
    arma::uword k = 0;
    double diagonal = 0.0;
    for (arma::uword e = start[j]; e < start[j + 1]; ++e) {
      const arma::uword i = rows[e];
      const double wi = w ? w[i] : 1.0;
      diagonal += wi;
      for (std::size_t f = 0; f < F; ++f) {
        if (f == owner[j]) continue;
        const long long r = column_of(D, f, i);
        if (r < 0 || static_cast<arma::uword>(r) >= j) continue;
        if (mk[r] != j + 1) {
          mk[r] = j + 1;
          tc[k++] = r;
          a[r] = 0.0;
        }
        a[r] += wi;
      }
    }
    const bool has_rows = start[j + 1] > start[j];
    if (fill) {
      std::sort(tc, tc + k);
      for (arma::uword q = 0; q < k; ++q) {
        i_out[q] = static_cast<int>(tc[q]);
        x_out[q] = a[tc[q]];
      }
      if (has_rows) {
        i_out[k] = static_cast<int>(j);
        x_out[k] = diagonal;
      }
    }
    for (arma::uword q = 0; q < k; ++q) mk[tc[q]] = 0;    // j + 1 is never seen again
    return k + (has_rows ? 1 : 0);
  };

  sparse_upper out;
  out.p.assign(m + 1, 0);
  std::vector<arma::uword> nnz(m, 0);
#pragma omp parallel for schedule(dynamic, 64) num_threads(t)
  for (arma::uword j = 0; j < m; ++j) nnz[j] = column_pass(j, false, nullptr, nullptr);
  std::vector<arma::uword> at(m + 1, 0);
  for (arma::uword j = 0; j < m; ++j) at[j + 1] = at[j] + nnz[j];
  if (at[m] > static_cast<arma::uword>(std::numeric_limits<int>::max()))
    throw std::length_error("D'D has too many entries for a sparse matrix of R");
  for (arma::uword j = 0; j <= m; ++j) out.p[j] = static_cast<int>(at[j]);
  out.i.resize(at[m]);
  out.x.resize(at[m]);
  double* x = out.x.data();
  int* ii = out.i.data();
#pragma omp parallel for schedule(dynamic, 64) num_threads(t)
  for (arma::uword j = 0; j < m; ++j) column_pass(j, true, x + at[j], ii + at[j]);
  return out;
}

void level_sums(const levels& D, const std::vector<column_ref>& M, arma::mat& sums,
                std::vector<double>& ss, int threads) {
  const std::size_t F = D.codes.size();
  const arma::uword n = D.n, P = M.size();
  sums.zeros(D.n_cols, P);
  ss.assign(P, 0.0);
  const double* sw = D.sw;
  const int t = thread_count(threads, static_cast<double>(n) * P * F);
#pragma omp parallel for schedule(static, 1) num_threads(t)
  for (arma::uword c = 0; c < P; ++c) {
    double* out = sums.colptr(c);
    const column_ref& col = M[c];
    double sq = 0.0;
    if (col.dense) {
      const double* m = col.dense;
      sq = dot4(m, m, n);
      for (std::size_t f = 0; f < F; ++f) {
        const int* code = D.codes[f];
        const long long* to = D.column[f].data() - 1;      // codes count from 1
        if (D.shift[f] >= 0) {                             // every level has a column
          double* o = out + D.shift[f] - 1;
          if (sw)
            for (arma::uword i = 0; i < n; ++i) o[code[i]] += m[i] * sw[i];
          else
            for (arma::uword i = 0; i < n; ++i) o[code[i]] += m[i];
        } else if (sw)
          for (arma::uword i = 0; i < n; ++i) {
            const long long r = to[code[i]];
            if (r >= 0) out[r] += m[i] * sw[i];
          }
        else
          for (arma::uword i = 0; i < n; ++i) {
            const long long r = to[code[i]];
            if (r >= 0) out[r] += m[i];
          }
      }
    } else {
      for (arma::uword e = 0; e < col.nnz; ++e) sq += col.values[e] * col.values[e];
      for (std::size_t f = 0; f < F; ++f) {
        const int* code = D.codes[f];
        const long long* to = D.column[f].data() - 1;
        for (arma::uword e = 0; e < col.nnz; ++e) {
          const arma::uword i = col.rows[e];
          const long long r = to[code[i]];
          if (r >= 0) out[r] += sw ? col.values[e] * sw[i] : col.values[e];
        }
      }
    }
    ss[c] = sq;
  }
}

void subtract_levels(const levels& D, const std::vector<column_ref>& M, const arma::mat& G,
                     const std::vector<double*>& out, int threads) {
  const std::size_t F = D.codes.size();
  const arma::uword n = D.n, P = M.size();
  const double* sw = D.sw;
  const int t = thread_count(threads, static_cast<double>(n) * P * F);
#pragma omp parallel for schedule(static, 1) num_threads(t)
  for (arma::uword c = 0; c < P; ++c) {
    double* o = out[c];
    const column_ref& col = M[c];
    if (col.dense) {
      std::memcpy(o, col.dense, n * sizeof(double));
    } else {
      std::fill(o, o + n, 0.0);
      for (arma::uword e = 0; e < col.nnz; ++e) o[col.rows[e]] = col.values[e];
    }
    const double* g = G.colptr(c);
    for (std::size_t f = 0; f < F; ++f) {
      const int* code = D.codes[f];
      const long long* to = D.column[f].data() - 1;
      if (D.shift[f] >= 0) {                               // every level has a column
        const double* gs = g + D.shift[f] - 1;
        if (sw)
          for (arma::uword i = 0; i < n; ++i) o[i] -= sw[i] * gs[code[i]];
        else
          for (arma::uword i = 0; i < n; ++i) o[i] -= gs[code[i]];
      } else if (sw)
        for (arma::uword i = 0; i < n; ++i) {
          const long long r = to[code[i]];
          if (r >= 0) o[i] -= sw[i] * g[r];
        }
      else
        for (arma::uword i = 0; i < n; ++i) {
          const long long r = to[code[i]];
          if (r >= 0) o[i] -= g[r];
        }
    }
  }
}

arma::mat crossprod(const double* X, arma::uword n, arma::uword p, const double* Y,
                    arma::uword q, int threads) {
  const bool symmetric = X == Y;
  arma::mat out(p, q, arma::fill::zeros);
  // tasks: column a of X against up to four columns b..b+3 of Y (b >= a for
  // X'X), so that a is read once for four sums
  struct task { arma::uword a, b, width; };
  std::vector<task> tasks;
  for (arma::uword a = 0; a < p; ++a)
    for (arma::uword b = symmetric ? a : 0; b < q; b += 4)
      tasks.push_back({a, b, std::min<arma::uword>(4, q - b)});
  const arma::uword block = 2048;                  // rows of X and Y kept in cache together
  const int t = std::min<int>(thread_count(threads, static_cast<double>(n) * tasks.size() * 4),
                              std::max<int>(1, static_cast<int>(tasks.size())));
#pragma omp parallel num_threads(t)
  {
#ifdef _OPENMP
    const int me = omp_get_thread_num(), all = omp_get_num_threads();
#else
    const int me = 0, all = 1;
#endif
    for (arma::uword r0 = 0; r0 < n; r0 += block) {
      const arma::uword len = std::min(block, n - r0);
      for (std::size_t k = me; k < tasks.size(); k += all) {
        const task& tk = tasks[k];
        const double* x = X + tk.a * n + r0;
        for (arma::uword w = 0; w < tk.width; ++w) {
          const double* y = Y + (tk.b + w) * n + r0;
          out(tk.a, tk.b + w) += dot4(x, y, len);
        }
      }
    }
  }
  if (symmetric)
    for (arma::uword b = 0; b < q; ++b)
      for (arma::uword a = b + 1; a < p; ++a) out(a, b) = out(b, a);
  return out;
}

void product(const double* X, arma::uword n, arma::uword p, const double* b, double* out,
             int threads) {
  const arma::uword block = 4096;
  const arma::uword n_blocks = (n + block - 1) / block;
  const int t = thread_count(threads, static_cast<double>(n) * p);
  // by blocks of rows: each row sums its columns in order, on one thread
#pragma omp parallel for schedule(static) num_threads(t)
  for (arma::uword k = 0; k < n_blocks; ++k) {
    const arma::uword r0 = k * block, r1 = std::min(n, r0 + block);
    std::fill(out + r0, out + r1, 0.0);
    for (arma::uword c = 0; c < p; ++c) {
      const double* x = X + c * n;
      const double bc = b[c];
      for (arma::uword i = r0; i < r1; ++i) out[i] += x[i] * bc;
    }
  }
}

}  // namespace fe_passes
