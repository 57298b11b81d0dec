// The package's own routines behind its covariance functions, registered
// after the three routines of the library.
#ifndef TAVLO_ROBUST_H
#define TAVLO_ROBUST_H

#include <Rinternals.h>

extern "C" {
SEXP _tavlo_crossprod(SEXP X);
SEXP _tavlo_bread(SEXP G, SEXP tol);
SEXP _tavlo_meat(SEXP X, SEXP residuals, SEXP clusters, SEXP weights);
SEXP _tavlo_vcov_ls(SEXP X, SEXP residuals, SEXP clusters, SEXP weights, SEXP power,
                    SEXP prior_weights, SEXP tol);
}

#endif
