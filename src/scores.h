// The scores of a design by cluster (scores.cpp).
#ifndef TAVLO_SCORES_H
#define TAVLO_SCORES_H

#include "clusters.h"

#include <RcppArmadillo.h>

// S = [s_1 ... s_G]', dense G x k, with s_g = X_g' e_g = sum over the rows i
// of cluster g of e_i x_i (n x k for singletons). Every element sums the rows
// of its cluster in row order, so the result does not depend on the number
// of threads, which `parallel` allows for a large X.
arma::mat cluster_scores(const arma::sp_mat& X, const arma::vec& e, const clustering& cl,
                         bool parallel = true);
arma::mat cluster_scores(const arma::mat& X, const arma::vec& e, const clustering& cl,
                         bool parallel = true);

#endif
