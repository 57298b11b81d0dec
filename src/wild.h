// The wild cluster bootstrap's replications on cluster sums (wild.cpp).
#ifndef TAVLO_WILD_H
#define TAVLO_WILD_H

#include <RcppArmadillo.h>

#include <vector>

// One clustering of the covariance: Q (H x k, the rows q_h'S^-1), the
// covariance cluster of each bootstrap cluster (0-based; empty when they are
// the same clusters) and its factor w (kappa times the term's factor).
struct wild_term {
  arma::mat Q;
  std::vector<arma::uword> of;
  double w;
};

// What the replications need, for u = e and, under WCR, u = z: the
// numerators' coefficients num (G), the k x G scores W and, per term, the
// G sums p_g = z_g'u_g. With v~ = v - v_1 for the z part (exactly 0 for a
// constant draw), a draw gives
//   ne = num_e'v, nz = num_z'v,
//   A_t^u v = p_t^u (.) v (summed into the term's clusters) - Q_t (W_u v),
//   cee, cez, czz = sum_t w_t (A^e v)'(A^e v), (A^e v)'(A^z v~), (A^z v~)'(A^z v~).
struct wild_input {
  arma::vec num_e, num_z;
  arma::mat W_e, W_z;
  std::vector<arma::vec> p_e, p_z;   // one per term
  std::vector<wild_term> terms;
  bool has_z;
};

// The weights: 0 Rademacher, 1 Mammen, 2 Webb, 3 standard normal, drawn
// from `unif` and `norm` (R's generator, in the order in which runif(G * B)
// or rnorm(G * B) would fill a G x B matrix), or with `enumerated` the
// 2^G sign vectors (draw b the bits of b). Result: B x 6, the columns ne,
// nz, cee, cez, czz and 1 (-1) for a draw that is constant and positive
// (negative), 0 otherwise. `interrupt` is called every few draws.
arma::mat wild_replications(const wild_input& in, arma::uword B, int kind, bool enumerated,
                            double (*unif)(), double (*norm)(), void (*interrupt)());

#endif
