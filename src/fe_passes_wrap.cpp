// The .Call wrappers of the passes over fixed effects' level codes
// (fe_passes.h): each checks and converts its arguments in the order of its
// statements, runs one kernel and hands back new R objects.
//
// The fixed effects arrive as `codes` (a list of integer vectors, one code
// from 1 per row), `columns` (a list of integer vectors, one entry per level:
// its column of D from 1, or NA for a level without one), the number of
// columns of D and the square-root row weights (NULL for none).

#include "boundary.h"
#include "fe_passes.h"
#include "fe_passes_wrap.h"

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fe_passes::column_ref;

int as_threads(SEXP threads) {
  if (TYPEOF(threads) != INTSXP || Rf_xlength(threads) != 1)
    throw std::invalid_argument("'threads' must be a single integer");
  const int t = INTEGER(threads)[0];
  return t == NA_INTEGER || t < 0 ? 0 : t;
}

// The fixed effects on n rows (n < 0: the rows of the first factor).
fe_passes::levels as_levels(SEXP codes, SEXP columns, SEXP n_cols, SEXP sw, R_xlen_t n) {
  if (TYPEOF(codes) != VECSXP || TYPEOF(columns) != VECSXP ||
      Rf_xlength(codes) != Rf_xlength(columns) || Rf_xlength(codes) == 0)
    throw std::invalid_argument("the fixed effects need codes and columns for each factor");
  if (TYPEOF(n_cols) != INTSXP || Rf_xlength(n_cols) != 1 || INTEGER(n_cols)[0] < 0)
    throw std::invalid_argument("the number of columns of D must be a count");
  fe_passes::levels D;
  D.n_cols = INTEGER(n_cols)[0];
  if (n < 0) n = Rf_xlength(VECTOR_ELT(codes, 0));
  D.n = n;
  for (R_xlen_t f = 0; f < Rf_xlength(codes); ++f) {
    const SEXP cf = VECTOR_ELT(codes, f), kf = VECTOR_ELT(columns, f);
    if (TYPEOF(cf) != INTSXP || Rf_xlength(cf) != n)
      throw std::invalid_argument("level codes must be an integer vector with one entry per row");
    if (TYPEOF(kf) != INTSXP || Rf_xlength(kf) == 0)
      throw std::invalid_argument("the columns of a factor must be an integer vector with one "
                                  "entry per level");
    const R_xlen_t L = Rf_xlength(kf);
    const int* k = INTEGER(kf);
    std::vector<long long> column(L);
    for (R_xlen_t l = 0; l < L; ++l) {
      if (k[l] != NA_INTEGER && (k[l] < 1 || static_cast<arma::uword>(k[l]) > D.n_cols))
        throw std::invalid_argument("column " + std::to_string(k[l]) + " of a level outside 1.." +
                                    std::to_string(D.n_cols));
      column[l] = k[l] == NA_INTEGER ? -1 : k[l] - 1;
    }
    const int* c = INTEGER(cf);
    for (R_xlen_t i = 0; i < n; ++i)
      if (c[i] < 1 || c[i] > L)
        throw std::invalid_argument("level code " + std::to_string(c[i]) + " outside 1.." +
                                    std::to_string(L));
    long long shift = column[0];
    for (R_xlen_t l = 0; l < L && shift >= 0; ++l)
      if (column[l] != shift + l) shift = -1;
    D.codes.push_back(c);
    D.column.push_back(std::move(column));
    D.shift.push_back(shift);
  }
  if (!Rf_isNull(sw)) {
    if (TYPEOF(sw) != REALSXP || Rf_xlength(sw) != n)
      throw std::invalid_argument("one weight per row is needed");
    D.sw = REAL(sw);
  }
  return D;
}

// The columns of the blocks of M: double matrices or vectors of n rows, or
// sparse matrices (converted, and held in `sparse`); `width` gets each
// block's number of columns. n < 0: the rows of the first block.
std::vector<column_ref> as_columns(SEXP blocks, R_xlen_t& n, std::deque<arma::sp_mat>& sparse,
                                   std::vector<arma::uword>& width) {
  if (TYPEOF(blocks) != VECSXP || Rf_xlength(blocks) == 0)
    throw std::invalid_argument("M must be a list of matrices or vectors");
  std::vector<column_ref> cols;
  for (R_xlen_t b = 0; b < Rf_xlength(blocks); ++b) {
    const SEXP x = VECTOR_ELT(blocks, b);
    R_xlen_t rows = 0, k = 0;
    if (Rf_isS4(x)) {
      sparse.push_back(boundary::as_sparse(x));
      const arma::sp_mat& S = sparse.back();
      rows = S.n_rows;
      k = S.n_cols;
      for (arma::uword j = 0; j < S.n_cols; ++j) {
        column_ref c;
        c.values = S.values + S.col_ptrs[j];
        c.rows = S.row_indices + S.col_ptrs[j];
        c.nnz = S.col_ptrs[j + 1] - S.col_ptrs[j];
        cols.push_back(c);
      }
    } else {
      if (TYPEOF(x) != REALSXP)
        throw std::invalid_argument("each block of M must be a double matrix or vector, or a "
                                    "sparse matrix");
      const bool matrix = Rf_isMatrix(x);
      rows = matrix ? Rf_nrows(x) : Rf_xlength(x);
      k = matrix ? Rf_ncols(x) : 1;
      for (R_xlen_t j = 0; j < k; ++j) {
        column_ref c;
        c.dense = REAL(x) + j * rows;
        cols.push_back(c);
      }
    }
    if (n < 0) n = rows;
    if (rows != n)
      throw std::invalid_argument("block " + std::to_string(b + 1) + " of M has " +
                                  std::to_string(rows) + " rows, not " + std::to_string(n));
    width.push_back(k);
  }
  return cols;
}

SEXP protected_alloc(SEXPTYPE type, R_xlen_t rows, R_xlen_t cols, bool matrix) {
  auto alloc = [=]() {
    return matrix ? Rf_allocMatrix(type, static_cast<int>(rows), static_cast<int>(cols))
                  : Rf_allocVector(type, rows);
  };
  return boundary::unwind_protected(alloc);
}

// The column names of a block, or NULL.
SEXP block_colnames(SEXP x) {
  const SEXP dn = Rf_isS4(x) ? R_do_slot(x, Rf_install("Dimnames"))
                             : Rf_getAttrib(x, R_DimNamesSymbol);
  return TYPEOF(dn) == VECSXP && Rf_xlength(dn) == 2 ? VECTOR_ELT(dn, 1) : R_NilValue;
}

}  // namespace

// D'diag(w)D as list(p, i, x), the upper triangle in compressed columns.
extern "C" SEXP _tavlo_fe_crossprod(SEXP codesSEXP, SEXP columnsSEXP, SEXP n_colsSEXP,
                                    SEXP wSEXP, SEXP threadsSEXP) {
  return boundary::run_protocol([&]() -> SEXP {
    Rcpp::List result;
    const fe_passes::levels D = as_levels(codesSEXP, columnsSEXP, n_colsSEXP, R_NilValue, -1);
    const double* w = nullptr;
    if (!Rf_isNull(wSEXP)) {
      if (TYPEOF(wSEXP) != REALSXP || static_cast<arma::uword>(Rf_xlength(wSEXP)) != D.n)
        throw std::invalid_argument("one weight per row is needed");
      w = REAL(wSEXP);
    }
    const int threads = as_threads(threadsSEXP);
    const fe_passes::sparse_upper A = fe_passes::crossprod(D, w, threads);
    Rcpp::IntegerVector p(A.p.begin(), A.p.end());
    Rcpp::IntegerVector i(A.i.begin(), A.i.end());
    Rcpp::NumericVector x(A.x.begin(), A.x.end());
    result = Rcpp::List::create(Rcpp::Named("p") = p, Rcpp::Named("i") = i,
                                Rcpp::Named("x") = x);
    return result;
  });
}

// list(sums = D'M, ss = the sums of squares of M's columns), M given as a
// list of blocks side by side.
extern "C" SEXP _tavlo_fe_level_sums(SEXP MSEXP, SEXP codesSEXP, SEXP columnsSEXP,
                                     SEXP n_colsSEXP, SEXP swSEXP, SEXP threadsSEXP) {
  return boundary::run_protocol([&]() -> SEXP {
    Rcpp::List result;
    R_xlen_t n = -1;
    std::deque<arma::sp_mat> sparse;
    std::vector<arma::uword> width;
    const std::vector<column_ref> M = as_columns(MSEXP, n, sparse, width);
    const fe_passes::levels D = as_levels(codesSEXP, columnsSEXP, n_colsSEXP, swSEXP, n);
    const int threads = as_threads(threadsSEXP);
    arma::mat sums;
    std::vector<double> ss;
    fe_passes::level_sums(D, M, sums, ss, threads);
    Rcpp::NumericMatrix s(static_cast<int>(sums.n_rows), static_cast<int>(sums.n_cols));
    std::copy(sums.begin(), sums.end(), s.begin());
    Rcpp::NumericVector sq(ss.begin(), ss.end());
    result = Rcpp::List::create(Rcpp::Named("sums") = s, Rcpp::Named("ss") = sq);
    return result;
  });
}

// The blocks of M - diag(sw) D G, one dense result per block of M (a
// matrix for a matrix, a vector for a vector), with the blocks' column
// names.
extern "C" SEXP _tavlo_fe_subtract(SEXP MSEXP, SEXP codesSEXP, SEXP columnsSEXP,
                                   SEXP GSEXP, SEXP swSEXP, SEXP threadsSEXP) {
  return boundary::run_protocol([&]() -> SEXP {
    Rcpp::List result;
    R_xlen_t n = -1;
    std::deque<arma::sp_mat> sparse;
    std::vector<arma::uword> width;
    const std::vector<column_ref> M = as_columns(MSEXP, n, sparse, width);
    if (TYPEOF(GSEXP) != REALSXP || !Rf_isMatrix(GSEXP) ||
        static_cast<std::size_t>(Rf_ncols(GSEXP)) != M.size())
      throw std::invalid_argument("G must be a double matrix with a column per column of M");
    const SEXP n_cols = Rcpp::Shield<SEXP>(Rf_ScalarInteger(Rf_nrows(GSEXP)));
    const fe_passes::levels D = as_levels(codesSEXP, columnsSEXP, n_cols, swSEXP, n);
    const int threads = as_threads(threadsSEXP);
    const arma::mat G(REAL(GSEXP), Rf_nrows(GSEXP), Rf_ncols(GSEXP), false, true);
    const R_xlen_t n_blocks = Rf_xlength(MSEXP);
    result = Rcpp::List(n_blocks);
    std::vector<double*> out;
    for (R_xlen_t b = 0; b < n_blocks; ++b) {
      const SEXP block = VECTOR_ELT(MSEXP, b);
      const bool matrix = Rf_isS4(block) || Rf_isMatrix(block);
      result[b] = protected_alloc(REALSXP, n, width[b], matrix);
      const SEXP r = result[b];
      const SEXP names = block_colnames(block);
      if (matrix && !Rf_isNull(names)) {
        auto name = [r, names]() {
          const SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
          SET_VECTOR_ELT(dn, 1, names);
          Rf_setAttrib(r, R_DimNamesSymbol, dn);
          UNPROTECT(1);
          return R_NilValue;
        };
        boundary::unwind_protected(name);
      }
      for (arma::uword j = 0; j < width[b]; ++j) out.push_back(REAL(r) + j * n);
    }
    fe_passes::subtract_levels(D, M, G, out, threads);
    return result;
  });
}

// The G x p sums by cluster of the scores X_ic e_i (X dense n x p, codes
// from 1 to G).
extern "C" SEXP _tavlo_cluster_sums(SEXP XSEXP, SEXP eSEXP, SEXP codesSEXP, SEXP GSEXP,
                                    SEXP threadsSEXP) {
  return boundary::run_matrix_protocol([&]() -> arma::mat {
    if (TYPEOF(XSEXP) != REALSXP || !Rf_isMatrix(XSEXP))
      throw std::invalid_argument("X must be a double matrix");
    const R_xlen_t n = Rf_nrows(XSEXP), p = Rf_ncols(XSEXP);
    if (TYPEOF(eSEXP) != REALSXP || Rf_xlength(eSEXP) != n)
      throw std::invalid_argument("e must be a double vector with one entry per row of X");
    if (TYPEOF(GSEXP) != INTSXP || Rf_xlength(GSEXP) != 1 || INTEGER(GSEXP)[0] < 0)
      throw std::invalid_argument("the number of clusters must be a count");
    const int G = INTEGER(GSEXP)[0];
    if (TYPEOF(codesSEXP) != INTSXP || Rf_xlength(codesSEXP) != n)
      throw std::invalid_argument("cluster codes must be an integer vector with one entry per row");
    const int* codes = INTEGER(codesSEXP);
    for (R_xlen_t i = 0; i < n; ++i)
      if (codes[i] < 1 || codes[i] > G)
        throw std::invalid_argument("cluster code " + std::to_string(codes[i]) + " outside 1.." +
                                    std::to_string(G));
    const int threads = as_threads(threadsSEXP);
    return fe_passes::cluster_sums(REAL(XSEXP), n, p, REAL(eSEXP), codes, G, threads);
  });
}

// X'Y of dense double matrices of the same rows (Y NULL: X'X; a vector Y
// is one column).
extern "C" SEXP _tavlo_dense_crossprod(SEXP XSEXP, SEXP YSEXP, SEXP threadsSEXP) {
  return boundary::run_matrix_protocol([&]() -> arma::mat {
    if (TYPEOF(XSEXP) != REALSXP || !Rf_isMatrix(XSEXP))
      throw std::invalid_argument("X must be a double matrix");
    const SEXP Y = Rf_isNull(YSEXP) ? XSEXP : YSEXP;
    if (TYPEOF(Y) != REALSXP)
      throw std::invalid_argument("Y must be a double matrix or vector");
    const bool y_matrix = Rf_isMatrix(Y);
    const R_xlen_t y_rows = y_matrix ? Rf_nrows(Y) : Rf_xlength(Y);
    if (y_rows != Rf_nrows(XSEXP))
      throw std::invalid_argument("X and Y must have the same rows");
    const int threads = as_threads(threadsSEXP);
    return fe_passes::crossprod(REAL(XSEXP), Rf_nrows(XSEXP), Rf_ncols(XSEXP), REAL(Y),
                                y_matrix ? Rf_ncols(Y) : 1, threads);
  });
}

// X b of a dense double matrix X, as a vector.
extern "C" SEXP _tavlo_dense_product(SEXP XSEXP, SEXP bSEXP, SEXP threadsSEXP) {
  return boundary::run_protocol([&]() -> SEXP {
    Rcpp::RObject result;
    if (TYPEOF(XSEXP) != REALSXP || !Rf_isMatrix(XSEXP))
      throw std::invalid_argument("X must be a double matrix");
    const R_xlen_t n = Rf_nrows(XSEXP), p = Rf_ncols(XSEXP);
    if (TYPEOF(bSEXP) != REALSXP || Rf_xlength(bSEXP) != p)
      throw std::invalid_argument("b must be a double vector with one entry per column of X");
    const int threads = as_threads(threadsSEXP);
    result = protected_alloc(REALSXP, n, 1, false);
    fe_passes::product(REAL(XSEXP), n, p, REAL(bSEXP), REAL(result), threads);
    return result;
  });
}
