// The number of OpenMP threads of a loop over level codes, shared by the
// passes over level codes and the solver of the fixed effects.
#ifndef TAVLO_THREADS_H
#define TAVLO_THREADS_H

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace fe_passes {

// Threads for a loop of `work` element operations: `requested` (at most 8),
// or OpenMP's default (at most 8) when it is 0; one for a small loop.
inline int thread_count(int requested, double work) {
  if (work < 2e5) return 1;
#ifdef _OPENMP
  const int t = requested > 0 ? requested : omp_get_max_threads();
  return std::max(1, std::min(t, 8));
#else
  (void)requested;
  return 1;
#endif
}

}  // namespace fe_passes

#endif
