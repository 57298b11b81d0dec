// A clustering of the rows of a design, and the leverage rule that adjusts
// the residuals of each of its clusters: e*_g = (I - H_gg)^-p_g e_g.
#ifndef TAVLO_CLUSTERS_H
#define TAVLO_CLUSTERS_H

#include <RcppArmadillo.h>

#include <cmath>
#include <limits>
#include <vector>

// One clustering of n rows: the rows of cluster g are
// order[start[g]..start[g + 1]) in their original order, and code[i] is the
// 0-based cluster of row i. "Every row its own cluster" (singletons) is
// never expanded: then nothing is stored and cluster g is row g.
struct clustering {
  bool singletons = true;
  arma::uword n_clusters = 0;
  std::vector<arma::uword> start, order;
  std::vector<int> code;

  // every one of n rows its own cluster
  explicit clustering(arma::uword n) : n_clusters(n) {}

  // codes 1..G, one per row (checked by the caller)
  clustering(const int* codes, arma::uword n, arma::uword G)
      : singletons(false), n_clusters(G), start(G + 1, 0), order(n), code(n) {
    for (arma::uword i = 0; i < n; ++i) {
      code[i] = codes[i] - 1;
      ++start[codes[i]];
    }
    for (arma::uword g = 0; g < n_clusters; ++g) start[g + 1] += start[g];
    std::vector<arma::uword> next(start.begin(), start.end() - 1);
    for (arma::uword i = 0; i < n; ++i) order[next[code[i]]++] = i;
  }

  // the number of rows of cluster g, and its t-th row
  arma::uword size(arma::uword g) const { return singletons ? 1 : start[g + 1] - start[g]; }
  arma::uword row(arma::uword g, arma::uword t) const {
    return singletons ? g : order[start[g] + t];
  }
  // the cluster of row i
  arma::uword of(arma::uword i) const { return singletons ? i : static_cast<arma::uword>(code[i]); }
};

// The powers p of the adjustment: one for every cluster, or one per cluster.
struct leverage_powers {
  std::vector<double> p;

  bool per_cluster() const { return p.size() != 1; }
  double of(arma::uword g) const { return per_cluster() ? p[g] : p[0]; }
};

// Eigenvalues of I - H below this count as zero, as in sandwich's
// matrixpower(): those directions are fitted exactly, and the residuals have
// no component along them.
inline double leverage_tol() {
  return std::pow(std::numeric_limits<double>::epsilon(), 1 / 1.3);
}

// (I - H)^-power applied through an eigenvalue of I - H; a fitted-exactly
// direction gets 0, the Moore-Penrose choice.
inline double adjust_factor(double one_minus_h, double power) {
  static const double tol = leverage_tol();
  return one_minus_h < tol ? 0.0 : std::pow(one_minus_h, -power);
}

#endif
