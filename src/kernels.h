// The three numeric kernels behind the registered routines.
#ifndef TAVLO_KERNELS_H
#define TAVLO_KERNELS_H

#include <RcppArmadillo.h>

// (X'X)^-1 M (X'X)^-1, dense k x k
arma::mat make_sandwich(arma::sp_mat X, arma::mat M);

// s s' with s = direct_design' direct_vector
//                 - (correction_map correction_design') correction_vector
arma::mat make_meat(const arma::sp_mat& direct_design,
                    const arma::sp_mat& correction_design,
                    arma::vec correction_vector,
                    arma::vec direct_vector,
                    const arma::mat& correction_map);

// V = (X3'X1) (X2'X2)^-1, by solving (X2'X2) S = (X3'X1)' and transposing.
// The inputs are only read, so X1 and X2 may be the same object.
arma::mat make_V(const arma::sp_mat& X1, const arma::sp_mat& X2, const arma::sp_mat& X3);

#endif
