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

#endif
