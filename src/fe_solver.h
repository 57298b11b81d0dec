// The solver of the fixed effects' normal equations D'D x = b by
// conjugate gradients, and the cost of the direct factor that decides
// between them. Kernels on standard types only; their .Call wrappers are in
// interface.cpp.
//
// With two or more factors, the factor with the most levels (A, workers
// say) is eliminated exactly: its block of D'D is diagonal. What is left is
// the Schur complement over the levels of the other factors (B: firms,
// years),
//   S = D_B' W M_A D_B,   M_A = I - D_A (D_A' W D_A)^-1 D_A' W,
// solved by conjugate gradients with diag(S) as the preconditioner. S v is
// one pass over the rows, grouped by their level of A: each row's sum of v
// over its B levels, less its group's weighted mean, added back to its B
// levels. On a well-mixed graph (workers drawing firms at random) S is well
// conditioned and a handful of iterations suffice; on a sparse one the
// direct factor is cheap instead, and the cost of that factor is known
// from its symbolic analysis before any numeric work.
#ifndef TAVLO_FE_SOLVER_H
#define TAVLO_FE_SOLVER_H

#include <cstddef>
#include <vector>

namespace fe_solver {

// The fixed effects as the solver sees them: per factor each row's level
// code (from 1) and per level (from 0) whether it has a column of D (a
// level without one has its coefficient fixed at 0), with the
// square-root row weights (nullptr for none). `first` is the eliminated
// factor A; the others follow in `others`, whose levels are numbered one
// after another (B's level index).
struct design {
  std::size_t n = 0;
  std::vector<const int*> codes;
  std::vector<int> sizes;
  std::vector<std::vector<char>> has_column;
  const double* sw = nullptr;
  std::size_t first = 0;
  std::vector<std::size_t> others;
};

// The rows grouped by their level of A (a counting sort, rows in order
// within a group): perm[start[a] .. start[a + 1]) are the rows of level a.
// An empty perm means the rows already come in that order.
struct grouping {
  std::vector<int> perm;
  std::vector<std::size_t> start;
};
grouping group_rows(const design& D);

// The nonzeros and the flops of the Cholesky factor of D'D in the order
// the direct path uses (A first, then B's levels in order) from CHOLMOD's
// symbolic analysis of the pattern of S, without forming D'D. With
// stride > 1, of the rows of every stride-th level of A only: a lower
// bound (fewer rows fill less), which costs a fraction of the analysis.
struct fill {
  double lnz = 0, flops = 0;
};
fill factor_cost(const design& D, const grouping& g, std::size_t stride = 1);

// What an iteration did.
struct report {
  int iterations = 0;
  bool converged = true;
  double residual = 0;   // the largest relative residual ||b - A x|| / ||b|| over the columns
};

// Options of a solve. `full`: every level is free (the levels without a
// column are ignored; only right-hand sides of the form D'M have a
// solution then, and it is unique up to the null space of D).
struct options {
  double tol = 1e-10;
  int maxit = 1000;
  bool full = false;
  int threads = 0;
  void (*check_interrupt)() = nullptr;   // called between iterations, on the calling thread
};

// M - D x for the r columns M (n doubles each, square-root weighted), with
// x the least-squares coefficients of M on D, written to out[c]; `coef`
// gets x per level of every factor (factor by factor, levels in order:
// sum(sizes) x r, column-major).
report project(const design& D, const grouping& g, const std::vector<const double*>& M,
               const std::vector<double*>& out, std::vector<double>& coef, const options& o);

// Coefficients of every level (sum(sizes) x r, column-major, from a
// solve with every level free) moved along the null space of D to the
// ones with the levels that have no column at 0: in each connected group
// (labels: the group of every level of every factor, fe_components()), a
// later factor's dropped level's value is taken from that factor's levels
// of the group and added to the first factor's. Empty labels: a factor
// drops at most one level (one group). False when the first factor drops a
// level, or a dropped level is not 0 afterwards (the columns follow
// another convention); then coef is unusable.
bool to_convention(const design& D, std::vector<double>& coef, std::size_t r,
                   const std::vector<int>& labels);

// x = (D'D)^-1 b for r right-hand sides b given per level of every factor
// (sum(sizes) x r, column-major; the entries of levels without a column
// are ignored), written in the same layout (0 at those levels).
report solve(const design& D, const grouping& g, const std::vector<double>& b,
             std::size_t r, std::vector<double>& x, const options& o);

}  // namespace fe_solver

#endif
