// The kernels of fixed effects given by their level codes (fixed_effects.cpp):
// sums by level, the subtraction of level coefficients, and the connected
// components of the levels. Level codes count from 1 and are checked by the
// caller.
#ifndef TAVLO_FIXED_EFFECTS_H
#define TAVLO_FIXED_EFFECTS_H

#include <RcppArmadillo.h>

#include <vector>

// out = D'M, the n_levels x p sums of the rows of M by level (out has that
// shape on entry; it is overwritten).
void group_sums(const arma::mat& M, const int* codes, arma::mat& out);

// out -= diag(s) Gamma[codes, ] for one factor's n_levels x p coefficients
// Gamma (s empty: no row weights).
void subtract_levels(arma::mat& out, const int* codes, const arma::mat& gamma,
                     const arma::vec& s);

// The component of every level of every factor (factor after factor, in
// level order), numbered 1, 2, ... in the order of the components' first
// levels; codes[f] holds the n codes of factor f, which has sizes[f] levels.
std::vector<int> fe_components(const std::vector<const int*>& codes,
                               const std::vector<int>& sizes, std::ptrdiff_t n);

#endif
