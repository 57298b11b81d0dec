// The leverage pass over the clusters of a design whose nuisance columns are
// partialled out (leverage_fe.cpp).
#ifndef TAVLO_LEVERAGE_FE_H
#define TAVLO_LEVERAGE_FE_H

#include "clusters.h"

#include <RcppArmadillo.h>

// For the partialled-out design Xdd (n x k), residuals e, a clustering, the
// bread B = S^-1 (k x k), the rows Z of H_D (n x r, r = 0 for none), the
// powers p_g and m contrasts C (k x m):
//   adjusted  A_g e_g = (I - H_gg)^-p_g e_g for every cluster, in the rows'
//             order;
//   pi, ups   for each cluster the m x m products P_g'P_g and W_g'W_g of
//             P_g = A_g Xdd_g B C and W_g = U_g'P_g (only their diagonals,
//             m x G, unless `full`);
//   omega     the sums over clusters of W_g[, a] W_g[, b]' in the k + r
//             coordinates of U, (k + r)^2 x m (a = b only) or x m^2 (full).
struct leverage_fe_result {
  arma::vec adjusted;
  arma::mat pi, ups, omega;
};

leverage_fe_result leverage_fe(const arma::mat& Xdd, const arma::vec& e, const clustering& cl,
                               const arma::mat& B, const arma::sp_mat& Z,
                               const leverage_powers& power, const arma::mat& C, bool full);

#endif
