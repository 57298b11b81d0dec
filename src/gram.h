// Cross-products of sparse matrices added straight into dense results, formed
// row by row (rows.h).
#ifndef TAVLO_GRAM_H
#define TAVLO_GRAM_H

#include "rows.h"

#include <RcppArmadillo.h>

namespace gram {

// Rows per block for a matrix of `n_rows` rows, `n_nonzero` stored entries
// and `n_cols` columns: about `entries` stored entries per block.
arma::uword block_rows_for(arma::uword n_rows, arma::uword n_nonzero, arma::uword n_cols,
                           double entries = 8192.0);

// G = X'X, dense k x k and exactly symmetric.
arma::mat cross_self(const arma::sp_mat& X);

// A'B, dense, for A and B with equal rows.
arma::mat cross_pair(const arma::sp_mat& A, const arma::sp_mat& B);

}  // namespace gram

#endif
