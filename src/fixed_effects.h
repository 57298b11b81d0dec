// The connected components of the levels of fixed effects given by their
// level codes (fixed_effects.cpp). Level codes count from 1 and are checked
// by the caller.
#ifndef TAVLO_FIXED_EFFECTS_H
#define TAVLO_FIXED_EFFECTS_H

#include <RcppArmadillo.h>

#include <vector>

// The component of every level of every factor (factor after factor, in
// level order), numbered 1, 2, ... in the order of the components' first
// levels; codes[f] holds the n codes of factor f, which has sizes[f] levels.
std::vector<int> fe_components(const std::vector<const int*>& codes,
                               const std::vector<int>& sizes, std::ptrdiff_t n);

// The columns of the symmetric positive semidefinite matrix A (its upper
// triangle in compressed columns: p of n + 1 offsets, rows i, values x; rows
// below the diagonal are ignored) that are combinations of the columns
// before them: a sparse LDL' factorisation in the given order in which a
// column whose pivot is at most tol times its diagonal entry is dropped
// (its row and column then take no part in the rest). One flag (0 or 1) per
// column. Throws std::length_error if the factor would not fit in memory.
std::vector<int> dependent_columns(int n, const int* p, const int* i, const double* x,
                                   double tol);

#endif
