// The wild cluster bootstrap's replications on cluster sums: O(G k) work
// and O(G + H) memory per draw, with no G x B matrix of draws.
#include "wild.h"

#include <algorithm>
#include <cmath>

namespace {

const double webb_values[6] = {-std::sqrt(1.5), -1.0, -std::sqrt(0.5),
                               std::sqrt(0.5), 1.0, std::sqrt(1.5)};

// One weight, as R's runif() and the R code of test_wild() map it.
inline double draw_weight(int kind, double (*unif)(), double (*norm)()) {
  if (kind == 3) return norm();
  double u;
  do {
    u = unif();
  } while (u <= 0.0 || u >= 1.0);
  if (kind == 0) return u < 0.5 ? -1.0 : 1.0;
  if (kind == 1) {
    const double s5 = std::sqrt(5.0);
    const double threshold = (s5 + 1.0) / (2.0 * s5);
    return u < threshold ? -(s5 - 1.0) / 2.0 : (s5 + 1.0) / 2.0;
  }
  double slot = std::floor(u * 6.0);
  if (slot > 5.0) slot = 5.0;
  return webb_values[static_cast<int>(slot)];
}

// The replications for K = k coefficients known at compile time (K > 0),
// or any k (K = 0). The draws go in groups of D, generated in the
// generator's order (draw by draw), and each pass over the clusters reads
// a cluster's pieces once for the D draws of the group.
template <int K>
arma::mat replications(const wild_input& in, arma::uword B, int kind, bool enumerated,
                       double (*unif)(), double (*norm)(), void (*interrupt)()) {
  constexpr arma::uword D = 8;
  const arma::uword G = in.num_e.n_elem;
  const arma::uword k = K > 0 ? static_cast<arma::uword>(K) : in.W_e.n_rows;
  const bool has_z = in.has_z;
  // the terms' rows q_h' contiguous: Qt is k x H
  std::vector<arma::mat> Qt;
  arma::uword H_max = 0;
  for (const wild_term& t : in.terms) {
    Qt.push_back(t.Q.t());
    H_max = std::max(H_max, t.Q.n_rows);
  }
  std::vector<double> V(G * D), ce(k * D), cz(k * D), ae(H_max * D), az(H_max * D);
  const double* we = in.W_e.memptr();
  const double* wz = has_z ? in.W_z.memptr() : nullptr;
  const double* num_e = in.num_e.memptr();
  const double* num_z = has_z ? in.num_z.memptr() : nullptr;
  arma::mat out(B, 6, arma::fill::zeros);
  for (arma::uword b0 = 0; b0 < B; b0 += D) {
    interrupt();
    const arma::uword nd = std::min(D, B - b0);
    for (arma::uword d = 0; d < nd; ++d) {
      double* v = V.data() + d * G;
      const arma::uword b = b0 + d;
      if (enumerated) {
        for (arma::uword g = 0; g < G; ++g) v[g] = ((b >> g) & 1u) ? -1.0 : 1.0;
      } else {
        for (arma::uword g = 0; g < G; ++g) v[g] = draw_weight(kind, unif, norm);
      }
    }
    // one pass: the numerators, W_e v and W_z v~ (v~ = v - v_1)
    double v1[D], ne[D], nz[D];
    bool constant[D];
    for (arma::uword d = 0; d < D; ++d) {
      v1[d] = d < nd ? V[d * G] : 0.0;
      ne[d] = nz[d] = 0.0;
      constant[d] = true;
    }
    std::fill(ce.begin(), ce.end(), 0.0);
    std::fill(cz.begin(), cz.end(), 0.0);
    for (arma::uword g = 0; g < G; ++g) {
      const double* wg = we + g * k;
      const double* zg = has_z ? wz + g * k : nullptr;
      for (arma::uword d = 0; d < nd; ++d) {
        const double vg = V[d * G + g];
        const double vt = vg - v1[d];
        constant[d] = constant[d] && vt == 0.0;
        ne[d] += num_e[g] * vg;
        double* c = ce.data() + d * k;
        for (arma::uword j = 0; j < k; ++j) c[j] += wg[j] * vg;
        if (has_z) {
          nz[d] += num_z[g] * vg;
          double* cc = cz.data() + d * k;
          for (arma::uword j = 0; j < k; ++j) cc[j] += zg[j] * vt;
        }
      }
    }
    // per term: A v = p (.) v (summed into its clusters) - Q c, and the sums
    double cee[D] = {0.0}, cez[D] = {0.0}, czz[D] = {0.0};
    for (std::size_t t = 0; t < in.terms.size(); ++t) {
      const wild_term& term = in.terms[t];
      const arma::uword H = term.Q.n_rows;
      const double* pe = in.p_e[t].memptr();
      const double* pz = has_z ? in.p_z[t].memptr() : nullptr;
      const double* q = Qt[t].memptr();
      const bool same = term.of.empty();
      if (!same) {
        std::fill(ae.begin(), ae.end(), 0.0);
        std::fill(az.begin(), az.end(), 0.0);
        for (arma::uword g = 0; g < G; ++g) {
          const arma::uword h = term.of[g];
          for (arma::uword d = 0; d < nd; ++d) {
            const double vg = V[d * G + g];
            ae[h * D + d] += pe[g] * vg;
            if (has_z) az[h * D + d] += pz[g] * (vg - v1[d]);
          }
        }
      }
      double see[D] = {0.0}, sez[D] = {0.0}, szz[D] = {0.0};
      for (arma::uword h = 0; h < H; ++h) {
        const double* qh = q + h * k;
        for (arma::uword d = 0; d < nd; ++d) {
          const double* c = ce.data() + d * k;
          double a = same ? pe[h] * V[d * G + h] : ae[h * D + d];
          for (arma::uword j = 0; j < k; ++j) a -= qh[j] * c[j];
          see[d] += a * a;
          if (has_z) {
            const double* cc = cz.data() + d * k;
            double r = same ? pz[h] * (V[d * G + h] - v1[d]) : az[h * D + d];
            for (arma::uword j = 0; j < k; ++j) r -= qh[j] * cc[j];
            sez[d] += a * r;
            szz[d] += r * r;
          }
        }
      }
      for (arma::uword d = 0; d < nd; ++d) {
        cee[d] += term.w * see[d];
        cez[d] += term.w * sez[d];
        czz[d] += term.w * szz[d];
      }
    }
    for (arma::uword d = 0; d < nd; ++d) {
      const arma::uword b = b0 + d;
      out(b, 0) = ne[d];
      out(b, 1) = nz[d];
      out(b, 2) = cee[d];
      out(b, 3) = cez[d];
      out(b, 4) = czz[d];
      out(b, 5) = constant[d] ? (v1[d] > 0 ? 1.0 : (v1[d] < 0 ? -1.0 : 0.0)) : 0.0;
    }
  }
  return out;
}

}  // namespace

arma::mat wild_replications(const wild_input& in, arma::uword B, int kind, bool enumerated,
                            double (*unif)(), double (*norm)(), void (*interrupt)()) {
  switch (in.W_e.n_rows) {
    case 1: return replications<1>(in, B, kind, enumerated, unif, norm, interrupt);
    case 2: return replications<2>(in, B, kind, enumerated, unif, norm, interrupt);
    case 3: return replications<3>(in, B, kind, enumerated, unif, norm, interrupt);
    case 4: return replications<4>(in, B, kind, enumerated, unif, norm, interrupt);
    case 5: return replications<5>(in, B, kind, enumerated, unif, norm, interrupt);
    case 6: return replications<6>(in, B, kind, enumerated, unif, norm, interrupt);
    case 8: return replications<8>(in, B, kind, enumerated, unif, norm, interrupt);
    case 10: return replications<10>(in, B, kind, enumerated, unif, norm, interrupt);
    default: return replications<0>(in, B, kind, enumerated, unif, norm, interrupt);
  }
}
