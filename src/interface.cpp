// The library's boundary with R: the routine table, the entry point and one
// .Call wrapper per kernel.
//
// Every wrapper converts its arguments in a fixed order, one statement each,
// so that the order never depends on how a compiler evaluates function
// arguments: when several arguments are unusable, the first one in that order
// decides the error. Failures reach R as ordinary R conditions.

#include "boundary.h"
#include "fe_passes_wrap.h"
#include "kernels.h"
#include "robust.h"

#include <R_ext/Rdynload.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace boundary {

// x as an R vector of `type`, coerced by R when it is of another numeric
// type; any other type fails as Rcpp's own conversions do. The result is
// unprotected: hold it at once.
SEXP coerce_numeric(SEXP x, SEXPTYPE type) {
  if (TYPEOF(x) == type) return x;
  switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP: {
      auto coerce = [x, type]() { return Rf_coerceVector(x, type); };
      return unwind_protected(coerce);
    }
    default:
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(x)), Rf_type2char(type));
  }
}

Rcpp::NumericVector as_doubles(SEXP x) {
  return Rcpp::NumericVector(coerce_numeric(x, REALSXP));
}

// A single number, as Rcpp::as<double>() reads it.
double as_scalar(SEXP x) {
  if (Rf_length(x) != 1)
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", Rf_length(x));
  return REAL(Rcpp::Shield<SEXP>(coerce_numeric(x, REALSXP)))[0];
}

// ---------------------------------------------------------------------------
// Sparse input: Matrix-package sparse classes and slam triplet lists.
//
// Slots are checked before anything is built from them, so that an object
// whose slots contradict each other fails with an R error instead of reading
// or writing outside its memory.

[[noreturn]] void malformed(const std::string& cls, const char* slot,
                            const std::string& what) {
  const char* part = cls == "simple_triplet_matrix" ? "component" : "slot";
  throw std::invalid_argument("invalid " + cls + ": " + part + " \"" + slot + "\" " +
                              what);
}

std::string num(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// A size from "Dim", or from "nrow" / "ncol" of a triplet list.
arma::uword checked_size(const std::string& cls, const char* slot, double v) {
  if (std::isnan(v)) malformed(cls, slot, "is NA");
  if (v < 0) malformed(cls, slot, "is negative (" + num(v) + ")");
  if (v != std::floor(v)) malformed(cls, slot, "is not a whole number (" + num(v) + ")");
  if (v > static_cast<double>(std::numeric_limits<int>::max()))
    malformed(cls, slot, "is too large (" + num(v) + ")");
  return static_cast<arma::uword>(v);
}

// An index, pointer or "perm" slot as integers. Doubles (and complex
// numbers) must be whole: R's coercion would truncate 2.5 to 2 silently.
Rcpp::IntegerVector index_slot(const std::string& cls, const char* slot, SEXP x) {
  if (TYPEOF(x) == INTSXP) return Rcpp::IntegerVector(x);
  Rcpp::Shield<SEXP> as_real(TYPEOF(x) == CPLXSXP ? coerce_numeric(x, REALSXP) : x);
  if (TYPEOF(as_real) == REALSXP) {
    const double* v = REAL(as_real);
    const R_xlen_t len = Rf_xlength(as_real);
    for (R_xlen_t e = 0; e < len; ++e)
      if (std::isfinite(v[e]) && v[e] != std::floor(v[e]))
        malformed(cls, slot, "holds the fractional index " + num(v[e]) + " at entry " +
                                 std::to_string(e + 1));
  }
  return Rcpp::IntegerVector(coerce_numeric(as_real, INTSXP));
}

// Compressed form: `ptr` has `n_outer` + 1 entries, starts at 0, never
// decreases and ends at the number of stored entries, which the index and
// value slots hold.
void check_pointers(const std::string& cls, const char* idx_slot, R_xlen_t n_idx,
                    const int* p, R_xlen_t n_ptr, R_xlen_t n_values, arma::uword n_outer) {
  if (static_cast<arma::uword>(n_ptr) != n_outer + 1)
    malformed(cls, "p", "has " + std::to_string(n_ptr) +
                            " entries, expected " + std::to_string(n_outer + 1));
  if (p[0] != 0) malformed(cls, "p", "does not start at 0");
  for (arma::uword c = 0; c < n_outer; ++c) {
    if (p[c + 1] == NA_INTEGER)
      malformed(cls, "p", "holds NA at entry " + std::to_string(c + 2));
    if (p[c + 1] < p[c])
      malformed(cls, "p", "decreases at entry " + std::to_string(c + 2));
  }
  const R_xlen_t nnz = p[n_outer];
  if (n_idx != nnz)
    malformed(cls, idx_slot, "has " + std::to_string(n_idx) +
                                 " entries but \"p\" ends at " + std::to_string(nnz));
  if (n_values != nnz)
    malformed(cls, "x", "has " + std::to_string(n_values) +
                            " entries but \"p\" ends at " + std::to_string(nnz));
}

void check_pointers(const std::string& cls, const char* idx_slot,
                    const Rcpp::IntegerVector& idx, const Rcpp::IntegerVector& ptr,
                    R_xlen_t n_values, arma::uword n_outer) {
  check_pointers(cls, idx_slot, idx.size(), ptr.begin(), ptr.size(), n_values, n_outer);
}

// Every index lies in 0..n_inner-1 and the indices within one column (row)
// strictly increase. When `out` is given, the indices are copied into it in
// the same pass.
void check_indices(const std::string& cls, const char* idx_slot, const int* idx,
                   const int* ptr, arma::uword n_outer, arma::uword n_inner,
                   arma::uword* out) {
  const bool by_column = idx_slot[0] == 'i';
  const int hi = static_cast<int>(n_inner) - 1;
  for (arma::uword c = 0; c < n_outer; ++c) {
    int prev = -1;
    for (int e = ptr[c]; e < ptr[c + 1]; ++e) {
      const int r = idx[e];
      if (r <= prev || r > hi) {
        if (r < 0 || r > hi)
          malformed(cls, idx_slot, std::string("holds ") + (by_column ? "row" : "column") +
                                       " index " +
                                       (r == NA_INTEGER ? std::string("NA") : std::to_string(r)) +
                                       " outside 0.." + std::to_string(hi));
        malformed(cls, idx_slot, std::string("is not strictly increasing within ") +
                                     (by_column ? "column " : "row ") + std::to_string(c + 1));
      }
      prev = r;
      if (out) out[e] = static_cast<arma::uword>(r);
    }
  }
}

// A sparse matrix from compressed columns whose pointers are checked; the row
// indices are checked while they are copied.
arma::sp_mat from_csc(const std::string& cls, arma::uword n_rows, arma::uword n_cols,
                      const int* row_idx, const int* col_ptr, const double* values,
                      arma::uword nnz) {
  arma::sp_mat res(arma::arma_reserve_indicator(), n_rows, n_cols, nnz);  // at full size
  check_indices(cls, "i", row_idx, col_ptr, n_cols, n_rows,
                arma::access::rwp(res.row_indices));
  std::copy(col_ptr, col_ptr + n_cols + 1, arma::access::rwp(res.col_ptrs));
  std::copy(values, values + nnz, arma::access::rwp(res.values));
  return res;
}

// Checked compressed rows, rearranged into compressed columns.
arma::sp_mat from_csr(arma::uword n_rows, arma::uword n_cols,
                      const Rcpp::IntegerVector& col_idx,
                      const Rcpp::IntegerVector& row_ptr,
                      const Rcpp::NumericVector& values) {
  const arma::uword nnz = values.size();
  arma::sp_mat res(arma::arma_reserve_indicator(), n_rows, n_cols, nnz);
  arma::uword* ri = arma::access::rwp(res.row_indices);
  arma::uword* cp = arma::access::rwp(res.col_ptrs);
  double* vx = arma::access::rwp(res.values);
  std::fill(cp, cp + n_cols + 1, arma::uword(0));
  const int* cj = col_idx.begin();
  const int* rp = row_ptr.begin();
  const double* rx = values.begin();
  for (arma::uword e = 0; e < nnz; ++e) ++cp[cj[e] + 1];
  for (arma::uword c = 0; c < n_cols; ++c) cp[c + 1] += cp[c];
  std::vector<arma::uword> next(cp, cp + n_cols);
  for (arma::uword r = 0; r < n_rows; ++r) {
    for (int e = rp[r]; e < rp[r + 1]; ++e) {
      const arma::uword dest = next[cj[e]]++;
      ri[dest] = r;
      vx[dest] = rx[e];
    }
  }
  return res;
}

// Triplets counting from `base`; values at one position are summed.
template <typename IDX>
arma::sp_mat from_triplets(const std::string& cls, const char* i_slot,
                           const char* j_slot, const IDX& ti, const IDX& tj,
                           const Rcpp::NumericVector& tx, double base,
                           arma::uword n_rows, arma::uword n_cols) {
  const R_xlen_t nnz = tx.size();
  if (ti.size() != nnz || tj.size() != nnz)
    throw std::logic_error(
        "SpMat::SpMat(): number of locations is different than number of values");
  arma::umat loc(2, nnz);
  bool inside = true;
  for (R_xlen_t e = 0; e < nnz; ++e) {
    const double r = static_cast<double>(ti[e]) - base;
    const double c = static_cast<double>(tj[e]) - base;
    if (Rcpp::traits::is_na<Rcpp::traits::r_sexptype_traits<typename IDX::stored_type>::rtype>(ti[e]))
      malformed(cls, i_slot, "holds NA at entry " + std::to_string(e + 1));
    if (Rcpp::traits::is_na<Rcpp::traits::r_sexptype_traits<typename IDX::stored_type>::rtype>(tj[e]))
      malformed(cls, j_slot, "holds NA at entry " + std::to_string(e + 1));
    if (r != std::floor(r))
      malformed(cls, i_slot, "holds the fractional index " + num(r + base) + " at entry " +
                                 std::to_string(e + 1));
    if (c != std::floor(c))
      malformed(cls, j_slot, "holds the fractional index " + num(c + base) + " at entry " +
                                 std::to_string(e + 1));
    if (!(r >= 0 && r < n_rows && c >= 0 && c < n_cols)) {
      inside = false;
      continue;
    }
    loc.at(0, e) = static_cast<arma::uword>(r);
    loc.at(1, e) = static_cast<arma::uword>(c);
  }
  if (!inside)
    throw std::logic_error("SpMat::SpMat(): invalid row or column index");
  const arma::vec values(const_cast<double*>(tx.begin()), nnz, false, true);
  return arma::sp_mat(true, loc, values, n_rows, n_cols, true, false);
}

void unit_diagonal(arma::sp_mat& res, const std::string& diag) {
  if (diag == "U") res.diag().ones();
}

void mirror(arma::sp_mat& res, const std::string& uplo) {
  res = (uplo == "U") ? arma::sp_mat(arma::symmatu(res))
                      : arma::sp_mat(arma::symmatl(res));
}

// The row of the class table that reads an object of class `cls`: the first
// row whose class is `cls` or one that `cls` extends (its class definition's
// "contains" slot names it); -1 when none does. A class without a definition
// extends nothing.
int class_row(const std::string& cls, const char* const* classes, int n_classes) {
  SEXP contains = R_NilValue;
  bool looked_up = false;
  Rcpp::Shelter<SEXP> shelter;
  for (int r = 0; r < n_classes; ++r) {
    if (cls == classes[r]) return r;
    if (!looked_up) {
      looked_up = true;
      const char* name = cls.c_str();
      auto lookup = [name]() { return R_getClassDef(name); };
      const SEXP def = shelter(unwind_protected(lookup));
      static const SEXP contains_sym = Rf_install("contains");
      if (def != R_NilValue && IS_S4_OBJECT(def) && R_has_slot(def, contains_sym))
        contains = shelter(Rf_getAttrib(R_do_slot(def, contains_sym), R_NamesSymbol));
      if (TYPEOF(contains) != STRSXP) contains = R_NilValue;
    }
    for (R_xlen_t c = 0; c < Rf_xlength(contains); ++c)
      if (!std::strcmp(classes[r], CHAR(STRING_ELT(contains, c)))) return r;
  }
  return -1;
}

arma::sp_mat sparse_from_s4(SEXP x) {
  const Rcpp::S4 obj(x);                                    // "Not an S4 object."
  const SEXP dim_slot = obj.slot("Dim");
  const bool dim_is_double = TYPEOF(dim_slot) == REALSXP;
  const Rcpp::IntegerVector dims(dim_is_double ? Rcpp::IntegerVector(0)
                                               : Rcpp::IntegerVector(coerce_numeric(dim_slot, INTSXP)));
  const R_xlen_t n_dims = Rf_xlength(dim_slot);
  const std::string cls = Rcpp::as<std::string>(obj.attr("class"));

  static const char* const classes[] = {
      "dgCMatrix", "dtCMatrix", "dsCMatrix", "dgTMatrix", "dtTMatrix", "dsTMatrix",
      "dgRMatrix", "dtRMatrix", "dsRMatrix", "indMatrix", "pMatrix",   "ddiMatrix"};
  const int row = class_row(cls, classes, 12);
  if (row < 0) Rcpp::stop(cls + " is not supported.");

  // "Dim": two whole, non-negative numbers
  if (n_dims != 2)
    malformed(cls, "Dim", "has " + std::to_string(n_dims) + " entries, expected 2");
  const arma::uword n_rows = checked_size(
      cls, "Dim", dim_is_double ? REAL(dim_slot)[0] : dims[0] == NA_INTEGER ? NA_REAL : dims[0]);
  const arma::uword n_cols = checked_size(
      cls, "Dim", dim_is_double ? REAL(dim_slot)[1] : dims[1] == NA_INTEGER ? NA_REAL : dims[1]);
  const bool square = row == 2 || row == 5 || row == 8 || row == 11;  // symmetric, diagonal
  if (square && n_rows != n_cols)
    malformed(cls, "Dim", "is not square (" + std::to_string(n_rows) + "x" +
                               std::to_string(n_cols) + ")");

  switch (row) {
    case 0: case 1: case 2: {                               // compressed columns
      const Rcpp::IntegerVector i = index_slot(cls, "i", obj.slot("i"));
      const Rcpp::IntegerVector p = index_slot(cls, "p", obj.slot("p"));
      const Rcpp::NumericVector v = as_doubles(obj.slot("x"));
      const std::string extra =
          row == 0 ? std::string() : Rcpp::as<std::string>(obj.slot(row == 1 ? "diag" : "uplo"));
      check_pointers(cls, "i", i, p, v.size(), n_cols);
      arma::sp_mat res = from_csc(cls, n_rows, n_cols, i.begin(), p.begin(), v.begin(), v.size());
      if (row == 1) unit_diagonal(res, extra);
      if (row == 2) mirror(res, extra);
      return res;
    }
    case 3: case 4: case 5: {                               // triplets
      const Rcpp::IntegerVector i = index_slot(cls, "i", obj.slot("i"));
      const Rcpp::IntegerVector j = index_slot(cls, "j", obj.slot("j"));
      const Rcpp::NumericVector v = as_doubles(obj.slot("x"));
      const std::string extra =
          row == 3 ? std::string() : Rcpp::as<std::string>(obj.slot(row == 4 ? "diag" : "uplo"));
      arma::sp_mat res = from_triplets(cls, "i", "j", i, j, v, 0, n_rows, n_cols);
      if (row == 4) unit_diagonal(res, extra);
      if (row == 5) mirror(res, extra);
      return res;
    }
    case 6: case 7: case 8: {                               // compressed rows
      const Rcpp::IntegerVector j = index_slot(cls, "j", obj.slot("j"));
      const Rcpp::IntegerVector p = index_slot(cls, "p", obj.slot("p"));
      const Rcpp::NumericVector v = as_doubles(obj.slot("x"));
      const std::string extra =
          row == 6 ? std::string() : Rcpp::as<std::string>(obj.slot(row == 7 ? "diag" : "uplo"));
      check_pointers(cls, "j", j, p, v.size(), n_rows);
      check_indices(cls, "j", j.begin(), p.begin(), n_rows, n_cols, nullptr);
      arma::sp_mat res = from_csr(n_rows, n_cols, j, p, v);
      if (row == 7) unit_diagonal(res, extra);
      if (row == 8) mirror(res, extra);
      return res;
    }
    case 9: case 10: {                                      // row r has a 1 in column perm[r]
      const Rcpp::IntegerVector perm = index_slot(cls, "perm", obj.slot("perm"));
      if (static_cast<arma::uword>(perm.size()) != n_rows)
        malformed(cls, "perm", "has " + std::to_string(perm.size()) +
                                    " entries but the matrix has " +
                                    std::to_string(n_rows) + " rows");
      for (arma::uword r = 0; r < n_rows; ++r)
        if (perm[r] < 1 || static_cast<arma::uword>(perm[r]) > n_cols)
          malformed(cls, "perm", "holds column " +
                                      (perm[r] == NA_INTEGER ? std::string("NA")
                                                             : std::to_string(perm[r])) +
                                      " outside 1.." + std::to_string(n_cols));
      std::vector<int> cp(n_cols + 1, 0), ri(n_rows);
      for (arma::uword r = 0; r < n_rows; ++r) ++cp[perm[r]];
      for (arma::uword c = 0; c < n_cols; ++c) cp[c + 1] += cp[c];
      std::vector<int> next(cp.begin(), cp.end() - 1);
      for (arma::uword r = 0; r < n_rows; ++r) ri[next[perm[r] - 1]++] = static_cast<int>(r);
      const std::vector<double> ones(n_rows, 1.0);
      return from_csc(cls, n_rows, n_cols, ri.data(), cp.data(), ones.data(), n_rows);
    }
    default: {                                              // ddiMatrix
      const std::string diag = Rcpp::as<std::string>(obj.slot("diag"));
      const arma::uword n_diag = n_cols;                  // square, checked above
      std::vector<int> cp(n_cols + 1, 0), ri;
      std::vector<double> vx;
      if (diag == "U") {
        for (arma::uword c = 0; c < n_diag; ++c) {
          ri.push_back(static_cast<int>(c));
          vx.push_back(1.0);
          cp[c + 1] = static_cast<int>(ri.size());
        }
      } else {
        const Rcpp::NumericVector v = as_doubles(obj.slot("x"));
        if (static_cast<arma::uword>(v.size()) != n_diag)
          malformed(cls, "x", "has " + std::to_string(v.size()) +
                                   " entries but the diagonal has " + std::to_string(n_diag));
        for (arma::uword c = 0; c < n_diag; ++c) {
          if (v[c] != 0) {                                  // a 0 is left out, NaN stays
            ri.push_back(static_cast<int>(c));
            vx.push_back(v[c]);
          }
          cp[c + 1] = static_cast<int>(ri.size());
        }
      }
      return from_csc(cls, n_rows, n_cols, ri.data(), cp.data(), vx.data(), vx.size());
    }
  }
}

arma::sp_mat sparse_from_triplet_list(SEXP x) {
  const Rcpp::List li(x);                                   // as.list() unless a list
  const std::string cls = "simple_triplet_matrix";
  const Rcpp::NumericVector ti = as_doubles(li["i"]);
  const Rcpp::NumericVector tj = as_doubles(li["j"]);
  const Rcpp::NumericVector tv = as_doubles(li["v"]);
  const double ncol = as_scalar(li["ncol"]);
  const double nrow = as_scalar(li["nrow"]);
  const arma::uword n_cols = checked_size(cls, "ncol", ncol);
  const arma::uword n_rows = checked_size(cls, "nrow", nrow);
  return from_triplets(cls, "i", "j", ti, tj, tv, 1, n_rows, n_cols);
}

// The common case read straight from the slots: an object whose class is
// exactly "dgCMatrix", with integer "Dim" (two entries), "i" and "p" and
// double "x". Slots are attributes: reading them as such never raises an R
// error (R_do_slot would, for a slot that was removed), and a slot of any
// other type leaves the object to sparse_from_s4(), which coerces it or
// reports it as it always has.
struct dgc_slots {
  SEXP dim, i, p, x;
};

bool dgc_form(SEXP x, dgc_slots& s) {
  if (!IS_S4_OBJECT(x)) return false;
  const SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP || XLENGTH(klass) != 1 ||
      std::strcmp(CHAR(STRING_ELT(klass, 0)), "dgCMatrix") != 0)
    return false;
  static const SEXP Dim_sym = Rf_install("Dim");
  static const SEXP i_sym = Rf_install("i");
  static const SEXP p_sym = Rf_install("p");
  static const SEXP x_sym = Rf_install("x");
  s.dim = Rf_getAttrib(x, Dim_sym);
  s.i = Rf_getAttrib(x, i_sym);
  s.p = Rf_getAttrib(x, p_sym);
  s.x = Rf_getAttrib(x, x_sym);
  return TYPEOF(s.dim) == INTSXP && XLENGTH(s.dim) == 2 && TYPEOF(s.i) == INTSXP &&
         TYPEOF(s.p) == INTSXP && TYPEOF(s.x) == REALSXP;
}

// The checks of sparse_from_s4() for its first class, in the same order.
arma::sp_mat sparse_from_dgc(const dgc_slots& s) {
  static const std::string cls = "dgCMatrix";
  const int* d = INTEGER(s.dim);
  const arma::uword n_rows = checked_size(cls, "Dim", d[0] == NA_INTEGER ? NA_REAL : d[0]);
  const arma::uword n_cols = checked_size(cls, "Dim", d[1] == NA_INTEGER ? NA_REAL : d[1]);
  check_pointers(cls, "i", XLENGTH(s.i), INTEGER(s.p), XLENGTH(s.p), XLENGTH(s.x), n_cols);
  return from_csc(cls, n_rows, n_cols, INTEGER(s.i), INTEGER(s.p), REAL(s.x), XLENGTH(s.x));
}

arma::sp_mat as_sparse(SEXP x) {
  dgc_slots slots;
  if (dgc_form(x, slots)) return sparse_from_dgc(slots);
  if (Rf_inherits(x, "simple_triplet_matrix")) return sparse_from_triplet_list(x);
  return sparse_from_s4(x);
}

// Dense input: an R numeric matrix copied into a new matrix. The "dim"
// attribute is checked before the type.
arma::mat as_dense(SEXP x) {
  const SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_isNull(dim) || Rf_length(dim) != 2) throw Rcpp::not_a_matrix();
  if (TYPEOF(dim) == INTSXP && TYPEOF(x) == REALSXP)        // nothing to coerce
    return arma::mat(REAL(x), INTEGER(dim)[0], INTEGER(dim)[1]);
  const Rcpp::IntegerVector d(coerce_numeric(dim, INTSXP));
  const Rcpp::NumericVector values = as_doubles(x);
  return arma::mat(values.begin(), d[0], d[1]);
}

// Vector input: the elements of any numeric vector (a matrix column by
// column), copied.
arma::vec as_vector(SEXP x) {
  if (TYPEOF(x) == REALSXP) return arma::vec(REAL(x), XLENGTH(x));  // nothing to coerce
  const Rcpp::NumericVector values = as_doubles(x);
  return arma::vec(values.begin(), values.size());
}

// Matrix result: a new R double matrix holding the elements of `m`, with a
// "dim" attribute and nothing else. It is returned unprotected, to be held
// at once.
SEXP as_r_matrix(const arma::mat& m) {
  const int rows = static_cast<int>(m.n_rows), cols = static_cast<int>(m.n_cols);
  auto alloc = [rows, cols]() {
    const SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows) * cols));
    const SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = rows;
    INTEGER(dim)[1] = cols;
    Rf_setAttrib(out, R_DimSymbol, dim);
    UNPROTECT(2);
    return out;
  };
  const Rcpp::Shield<SEXP> out(unwind_protected(alloc));
  std::copy(m.memptr(), m.memptr() + m.n_elem, REAL(out));
  return out;
}

void matrix_result::take(const arma::mat& m) {
  rows_ = static_cast<int>(m.n_rows);
  cols_ = static_cast<int>(m.n_cols);
  if (m.n_elem <= sizeof(small_) / sizeof(double)) {
    data_ = small_;
    on_heap_ = false;
  } else {
    data_ = static_cast<double*>(std::malloc(m.n_elem * sizeof(double)));
    if (!data_) throw std::bad_alloc();
    on_heap_ = true;
  }
  std::copy(m.memptr(), m.memptr() + m.n_elem, data_);
}

SEXP matrix_result::fill(void* self) {
  const matrix_result& r = *static_cast<const matrix_result*>(self);
  const SEXP out = Rf_allocMatrix(REALSXP, r.rows_, r.cols_);
  std::copy(r.data_, r.data_ + static_cast<R_xlen_t>(r.rows_) * r.cols_, REAL(out));
  return out;
}

void matrix_result::release(void* self) {
  matrix_result& r = *static_cast<matrix_result*>(self);
  if (r.on_heap_) std::free(r.data_);
  r.data_ = nullptr;
  r.on_heap_ = false;
}

SEXP matrix_result::to_r() {
  // held in the object, the buffer needs no cleanup if R's allocation fails
  if (!on_heap_) return fill(this);
  return R_ExecWithCleanup(&fill, this, &release, this);
}

}  // namespace boundary

// ---------------------------------------------------------------------------
// The call protocol

namespace boundary {

// The call of the R function that issued the .Call: the last call before the
// frame in which R is asked for the calls. sys.calls() alone, evaluated from
// C, sees no function frame and gives NULL; evalq() supplies one. Both are
// base R's own functions, called as objects rather than looked up by name,
// so that a sys.calls or evalq defined by the user cannot stand in for them;
// anything but a list of calls gives no call.
SEXP calling_call() {
  const SEXP evalq_fun = Rf_findFun(Rf_install("evalq"), R_BaseNamespace);
  const SEXP sys_calls_fun = Rf_findFun(Rf_install("sys.calls"), R_BaseNamespace);
  Rcpp::Shield<SEXP> inner(Rf_lang1(sys_calls_fun));
  Rcpp::Shield<SEXP> expr(Rf_lang3(evalq_fun, inner, R_GlobalEnv));
  Rcpp::Shield<SEXP> calls(Rf_eval(expr, R_GlobalEnv));
  if (TYPEOF(calls) != LISTSXP) return R_NilValue;
  SEXP prev = R_NilValue;
  for (SEXP cur = calls; TYPEOF(cur) == LISTSXP; cur = CDR(cur)) {
    const SEXP c = CAR(cur);
    const bool ours = c == expr ||
                      (TYPEOF(c) == LANGSXP && Rf_length(c) == 3 && CAR(c) == evalq_fun &&
                       TYPEOF(CADR(c)) == LANGSXP && CAR(CADR(c)) == sys_calls_fun &&
                       CADDR(c) == R_GlobalEnv);
    if (ours) break;
    prev = c;
  }
  return prev;
}

// The R condition for a C++ exception: list(message, call, cppstack) with
// the classes (exception type, "C++Error", "error", "condition").
SEXP failure_condition(const std::exception& ex, bool include_call) {
  std::string type = typeid(ex).name();
  if (!type.empty() && type[0] == '*') type.erase(0, 1);
  const std::string ex_class = demangle(type);
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = R_NilValue, cppstack = R_NilValue;
  if (include_call) {
    call = shelter(calling_call());
    cppstack = shelter(rcpp_get_stack_trace());
  }
  const SEXP classes = shelter(get_exception_classes(ex_class));
  const SEXP condition = shelter(make_condition(ex.what(), call, cppstack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

}  // namespace boundary

// ---------------------------------------------------------------------------
// .Call wrappers

extern "C" SEXP _tavlo_make_V(SEXP X1SEXP, SEXP X2SEXP, SEXP X3SEXP) {
  return boundary::run_matrix_protocol([&]() -> arma::mat {
    Rcpp::RNGScope rng_scope;
    const arma::sp_mat X3 = boundary::as_sparse(X3SEXP);  // converted 3, 2, 1
    const arma::sp_mat X2 = boundary::as_sparse(X2SEXP);
    // make_V(Z, Z, X) is the usual call: the same R object is converted once
    const bool shared = X1SEXP == X2SEXP;
    const arma::sp_mat X1_own = shared ? arma::sp_mat() : boundary::as_sparse(X1SEXP);
    const arma::sp_mat& X1 = shared ? X2 : X1_own;
    return make_V(X1, X2, X3);
  });
}

extern "C" SEXP _tavlo_make_sandwich(SEXP XSEXP, SEXP MSEXP) {
  return boundary::run_matrix_protocol([&]() -> arma::mat {
    Rcpp::RNGScope rng_scope;
    arma::mat M = boundary::as_dense(MSEXP);  // converted 2, 1
    arma::sp_mat X = boundary::as_sparse(XSEXP);
    return make_sandwich(std::move(X), std::move(M));
  });
}

extern "C" SEXP _tavlo_make_meat(SEXP direct_designSEXP, SEXP correction_designSEXP,
                                 SEXP correction_vectorSEXP, SEXP direct_vectorSEXP,
                                 SEXP correction_mapSEXP) {
  return boundary::run_matrix_protocol([&]() -> arma::mat {
    Rcpp::RNGScope rng_scope;
    // converted 1, 2, 5, 4, 3
    const arma::sp_mat direct_design = boundary::as_sparse(direct_designSEXP);
    const arma::sp_mat correction_design = boundary::as_sparse(correction_designSEXP);
    const boundary::dense_view correction_map(correction_mapSEXP);
    arma::vec direct_vector = boundary::as_vector(direct_vectorSEXP);
    arma::vec correction_vector = boundary::as_vector(correction_vectorSEXP);
    return make_meat(direct_design, correction_design, std::move(correction_vector),
                     std::move(direct_vector), correction_map.mat);
  });
}

// ---------------------------------------------------------------------------
// Routine table and entry point

static const R_CallMethodDef call_entries[] = {
    {"_tavlo_make_V", (DL_FUNC)&_tavlo_make_V, 3},
    {"_tavlo_make_sandwich", (DL_FUNC)&_tavlo_make_sandwich, 2},
    {"_tavlo_make_meat", (DL_FUNC)&_tavlo_make_meat, 5},
    // the package's own routines (robust.h)
    {"_tavlo_crossprod", (DL_FUNC)&_tavlo_crossprod, 1},
    {"_tavlo_check_sparse", (DL_FUNC)&_tavlo_check_sparse, 1},
    {"_tavlo_bread", (DL_FUNC)&_tavlo_bread, 2},
    {"_tavlo_meat", (DL_FUNC)&_tavlo_meat, 4},
    {"_tavlo_vcov_ls", (DL_FUNC)&_tavlo_vcov_ls, 6},
    {"_tavlo_group_sums", (DL_FUNC)&_tavlo_group_sums, 3},
    {"_tavlo_subtract_levels", (DL_FUNC)&_tavlo_subtract_levels, 4},
    {"_tavlo_fe_components", (DL_FUNC)&_tavlo_fe_components, 2},
    {"_tavlo_leverage_fe", (DL_FUNC)&_tavlo_leverage_fe, 8},
    // passes over fixed effects' level codes (fe_passes_wrap.h)
    {"_tavlo_fe_crossprod", (DL_FUNC)&_tavlo_fe_crossprod, 5},
    {"_tavlo_fe_level_sums", (DL_FUNC)&_tavlo_fe_level_sums, 6},
    {"_tavlo_fe_subtract", (DL_FUNC)&_tavlo_fe_subtract, 6},
    {"_tavlo_cluster_sums", (DL_FUNC)&_tavlo_cluster_sums, 5},
    {"_tavlo_dense_crossprod", (DL_FUNC)&_tavlo_dense_crossprod, 3},
    {"_tavlo_dense_product", (DL_FUNC)&_tavlo_dense_product, 3},
    {NULL, NULL, 0}};

extern "C" void R_init_tavlo(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
