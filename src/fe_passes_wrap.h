// The .Call wrappers of the passes over fixed effects' level codes
// (fe_passes_wrap.cpp), registered after the package's other routines.
#ifndef TAVLO_FE_PASSES_WRAP_H
#define TAVLO_FE_PASSES_WRAP_H

#include <Rinternals.h>

extern "C" {
SEXP _tavlo_fe_crossprod(SEXP codes, SEXP columns, SEXP n_cols, SEXP w, SEXP threads);
SEXP _tavlo_fe_level_sums(SEXP M, SEXP codes, SEXP columns, SEXP n_cols, SEXP sw,
                          SEXP threads);
SEXP _tavlo_fe_subtract(SEXP M, SEXP codes, SEXP columns, SEXP G, SEXP sw, SEXP threads);
SEXP _tavlo_cluster_sums(SEXP X, SEXP e, SEXP codes, SEXP G, SEXP threads);
SEXP _tavlo_dense_crossprod(SEXP X, SEXP Y, SEXP threads);
SEXP _tavlo_dense_product(SEXP X, SEXP b, SEXP threads);
}

#endif
