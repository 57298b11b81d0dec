// The boundary with R shared by every .Call wrapper of the package: the
// conversions of R arguments and results, and the call protocol that turns
// every failure into an R error after the C++ side has been released.
#ifndef TAVLO_BOUNDARY_H
#define TAVLO_BOUNDARY_H

#include <RcppArmadillo.h>

#include <exception>

namespace boundary {

// R calls made while converting.
//
// An R error raised inside a conversion (a coercion warning turned into an
// error by options(warn = 2), a failed class lookup) would jump over the C++
// frames and leak every argument converted so far. Each such call therefore
// runs under R's unwind protection: the C++ side unwinds first, releasing
// what the call had built, and R's error then continues unchanged. The
// protected functions themselves hold nothing that needs a destructor.

template <typename F>
SEXP unwind_protected(F& f) {
  struct frame {
    static SEXP call(void* data) { return (*static_cast<F*>(data))(); }
  };
  return Rcpp::unwindProtect(&frame::call, &f);
}

// x as an R vector of `type` (R's coercion, for another numeric type); any
// other type fails with Rcpp's "Not compatible" message. Unprotected.
SEXP coerce_numeric(SEXP x, SEXPTYPE type);
Rcpp::NumericVector as_doubles(SEXP x);

// A single number, as Rcpp::as<double>() reads it.
double as_scalar(SEXP x);

// Sparse input: a sparse matrix of the Matrix package or a
// "simple_triplet_matrix", always a new matrix.
arma::sp_mat as_sparse(SEXP x);

// Dense input (a copy) and vector input (a copy of the elements).
arma::mat as_dense(SEXP x);
arma::vec as_vector(SEXP x);

// Dense view input: an R numeric matrix seen in place, never copied when it
// is of R's double type and never written. The type is checked (and the
// object coerced) before "Not a matrix.". A double matrix is the caller's
// argument, which R protects for the whole call, so only a coerced copy is
// held.
struct dense_view {
  const Rcpp::RObject coerced;  // NULL unless x had to be coerced
  const SEXP storage;
  const int* dims;
  const arma::mat mat;
  explicit dense_view(SEXP x)
      : coerced(TYPEOF(x) == REALSXP ? R_NilValue : coerce_numeric(x, REALSXP)),
        storage(TYPEOF(x) == REALSXP ? x : SEXP(coerced)),
        dims(matrix_dims(storage)),
        mat(REAL(storage), dims[0], dims[1], false, true) {}
  // Rf_isMatrix()'s test, reading "dim" once
  static const int* matrix_dims(SEXP v) {
    const SEXP d = Rf_getAttrib(v, R_DimSymbol);
    if (!Rf_isVector(v) || TYPEOF(d) != INTSXP || XLENGTH(d) != 2) throw Rcpp::not_a_matrix();
    return INTEGER(d);
  }
};

// Matrix result: a new R double matrix with a "dim" attribute only.
// Unprotected: hold it at once.
SEXP as_r_matrix(const arma::mat& m);

// A new R double matrix (uninitialised) or integer vector, for a kernel to
// fill in place; an allocation that R refuses unwinds the C++ side first.
// Unprotected: hold it at once.
SEXP new_matrix(int rows, int cols);
SEXP new_integers(R_xlen_t n);

// The R condition for a C++ exception.
SEXP failure_condition(const std::exception& ex, bool include_call);

// Runs one call of a wrapper. `body` enters the random-number scope, converts
// the arguments, runs the kernel and returns the held result; every object it
// creates is released when it returns or throws. Only then is the failure
// handed to R: the condition is built while the exception lives, and stop()
// is evaluated after the handler has destroyed it.
template <typename Body>
SEXP run_protocol(Body body) {
  static const SEXP stop_sym = Rf_install("stop");  // one per wrapper
  int kind = 0;                                     // 1 interrupt, 2 error, 3 long jump
  int nprot = 0;
  SEXP signal = R_NilValue;
  try {
    return body();
  } catch (Rcpp::internal::InterruptedException&) {
    kind = 1;
  } catch (Rcpp::LongjumpException& ex) {
    kind = 3;
    signal = ex.token;
  } catch (Rcpp::exception& ex) {
    ex.copy_stack_trace_to_r();
    kind = 2;
    signal = PROTECT(failure_condition(ex, ex.include_call()));
    ++nprot;
  } catch (std::exception& ex) {
    kind = 2;
    signal = PROTECT(failure_condition(ex, true));
    ++nprot;
  } catch (...) {
    kind = 2;
    signal = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    ++nprot;
  }
  if (kind == 1) Rf_onintr();
  if (kind == 3) Rcpp::internal::resumeJump(signal);
  if (kind == 2) {
    const SEXP expr = PROTECT(Rf_lang2(stop_sym, signal));
    ++nprot;
    Rf_eval(expr, R_BaseEnv);
  }
  UNPROTECT(nprot);
  return R_NilValue;
}

// A wrapper's dense result on its way to R: a plain buffer (in the object
// for a few elements), so that the R matrix is allocated only once every
// object of the wrapper's body is gone. An R error in that allocation (out
// of memory) then has nothing of C++ to unwind: the buffer is freed on the
// way out and R's error continues unchanged. Trivially destructible on
// purpose; to_r() releases the buffer.
class matrix_result {
 public:
  // A copy of `m`; std::bad_alloc when there is no room for it.
  void take(const arma::mat& m);
  // The new R double matrix with a "dim" attribute only, unprotected.
  SEXP to_r();

 private:
  static SEXP fill(void* self);
  static void release(void* self);
  double* data_ = nullptr;
  bool on_heap_ = false;
  int rows_ = 0, cols_ = 0;
  double small_[16];
};

// Runs one call of a wrapper whose body returns a dense matrix (the body
// enters the random-number scope and converts the arguments): the protocol
// of run_protocol() for the body, then the R matrix.
template <typename Body>
SEXP run_matrix_protocol(Body body) {
  matrix_result result;
  run_protocol([&]() -> SEXP {
    result.take(body());       // the body's objects, its RNG scope included, are gone
    return R_NilValue;
  });
  return result.to_r();
}

}  // namespace boundary

#endif
