// The kernels behind the package's covariance functions (robust.cpp): the
// bread with its singularity test, the meat of one or more clusterings, and
// the whole least-squares covariance with the leverage adjustments of HC2
// and HC3.
#ifndef TAVLO_ROBUST_H
#define TAVLO_ROBUST_H

#include "clusters.h"

#include <RcppArmadillo.h>

#include <vector>

// The bread B = G^-1 of a symmetric G, tested for singularity on the
// equilibrated matrix D G D with D = diag(G)^-1/2 (see robust.cpp).
struct bread_result {
  arma::mat B;
  double rcond = 0;
  arma::uword column = 0;  // 1-based: the column closest to the ones before it
  bool ok = false;         // rcond >= tol: B holds G^-1
};

bread_result bread_of(const arma::mat& G, double tol);

// sum_d w[d] sum_g s_dg s_dg', s_dg = X_g' e for the clusters g of
// clustering d, dense k x k.
arma::mat cluster_meat(const arma::sp_mat& X, const arma::vec& e,
                       const std::vector<clustering>& clusterings, const std::vector<double>& w);

// V = sum_d w[d] B (sum_g s_dg s_dg') B with B = (X'X)^-1, the scores taken
// from the residuals of each cluster adjusted by (I - H_gg)^-p_g when p_g > 0.
// V is left empty when X'X fails the singularity test.
struct vcov_result {
  bread_result bread;
  arma::mat V;
};

vcov_result vcov_ls(const arma::sp_mat& X, const arma::vec& e,
                    const std::vector<clustering>& clusterings, const std::vector<double>& w,
                    const leverage_powers& power, double tol);

#endif
