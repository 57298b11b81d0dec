// Fixed effects through their level codes: the sums of a dense matrix's
// rows by level (D'M, with D the dummies of one factor) and M minus each
// row's coefficients summed over the factors (M - D Gamma), in one pass
// each, without forming D.

#include "boundary.h"
#include "robust.h"

#include <stdexcept>
#include <string>

namespace {

// A factor's codes: an integer vector of n entries from 1 to n_levels.
const int* checked_codes(SEXP codes, R_xlen_t n, int n_levels) {
  if (TYPEOF(codes) != INTSXP || Rf_xlength(codes) != n)
    throw std::invalid_argument("level codes must be an integer vector with one entry per row");
  const int* c = INTEGER(codes);
  for (R_xlen_t i = 0; i < n; ++i)
    if (c[i] < 1 || c[i] > n_levels)
      throw std::invalid_argument("level code " + std::to_string(c[i]) + " outside 1.." +
                                  std::to_string(n_levels));
  return c;
}

// A new double matrix; an allocation that R refuses unwinds the C++ side.
SEXP dense_matrix(int rows, int cols) {
  auto alloc = [rows, cols]() { return Rf_allocMatrix(REALSXP, rows, cols); };
  return boundary::unwind_protected(alloc);
}

}  // namespace

// The n_levels x p sums of the rows of M (n x p, double) by level.
extern "C" SEXP _tavlo_group_sums(SEXP MSEXP, SEXP codesSEXP, SEXP n_levelsSEXP) {
  return boundary::run_protocol([&]() -> SEXP {
    Rcpp::RObject result;
    if (TYPEOF(MSEXP) != REALSXP || !Rf_isMatrix(MSEXP))
      throw std::invalid_argument("M must be a double matrix");
    const int n = Rf_nrows(MSEXP), p = Rf_ncols(MSEXP);
    const int n_levels = Rf_asInteger(n_levelsSEXP);
    const int* code = checked_codes(codesSEXP, n, n_levels);
    result = dense_matrix(n_levels, p);
    double* out = REAL(result);
    std::fill(out, out + static_cast<R_xlen_t>(n_levels) * p, 0.0);
    const double* m = REAL(MSEXP);
    for (int j = 0; j < p; ++j) {
      double* out_j = out + static_cast<R_xlen_t>(j) * n_levels - 1;   // codes count from 1
      const double* m_j = m + static_cast<R_xlen_t>(j) * n;
      for (int i = 0; i < n; ++i) out_j[code[i]] += m_j[i];
    }
    return result;
  });
}

// M - diag(s) sum_f Gamma_f[codes_f, ], with Gamma_f the n_levels_f x p
// coefficients of factor f (0 for a level without a column) and s the
// square-root weights of the rows (NULL for none).
extern "C" SEXP _tavlo_subtract_levels(SEXP MSEXP, SEXP codesSEXP, SEXP gammaSEXP,
                                       SEXP sSEXP) {
  return boundary::run_protocol([&]() -> SEXP {
    Rcpp::RObject result;
    if (TYPEOF(MSEXP) != REALSXP || !Rf_isMatrix(MSEXP))
      throw std::invalid_argument("M must be a double matrix");
    if (TYPEOF(codesSEXP) != VECSXP || TYPEOF(gammaSEXP) != VECSXP ||
        Rf_xlength(codesSEXP) != Rf_xlength(gammaSEXP))
      throw std::invalid_argument("one coefficient matrix per factor is needed");
    const int n = Rf_nrows(MSEXP), p = Rf_ncols(MSEXP);
    const bool scaled = !Rf_isNull(sSEXP);
    if (scaled && (TYPEOF(sSEXP) != REALSXP || Rf_xlength(sSEXP) != n))
      throw std::invalid_argument("one weight per row is needed");
    const double* s = scaled ? REAL(sSEXP) : nullptr;
    auto copy = [MSEXP]() { return Rf_duplicate(MSEXP); };
    result = boundary::unwind_protected(copy);
    double* out = REAL(result);
    for (R_xlen_t f = 0; f < Rf_xlength(codesSEXP); ++f) {
      const SEXP gamma = VECTOR_ELT(gammaSEXP, f);
      if (TYPEOF(gamma) != REALSXP || !Rf_isMatrix(gamma) || Rf_ncols(gamma) != p)
        throw std::invalid_argument("each coefficient matrix must be a double matrix with p columns");
      const int n_levels = Rf_nrows(gamma);
      const int* code = checked_codes(VECTOR_ELT(codesSEXP, f), n, n_levels);
      const double* g = REAL(gamma);
      for (int j = 0; j < p; ++j) {
        double* out_j = out + static_cast<R_xlen_t>(j) * n;
        const double* g_j = g + static_cast<R_xlen_t>(j) * n_levels - 1;
        if (scaled)
          for (int i = 0; i < n; ++i) out_j[i] -= s[i] * g_j[code[i]];
        else
          for (int i = 0; i < n; ++i) out_j[i] -= g_j[code[i]];
      }
    }
    return result;
  });
}
