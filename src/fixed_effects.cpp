// The connected components of the levels of fixed effects given by their
// level codes. (The products with their dummies are in fe_passes.cpp.)

#include "fixed_effects.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

// The graph's nodes are the levels of all factors and its edges join the
// levels that one row has. Two fixed effects whose levels split the rows
// into C such groups have C - 1 more dependent dummies than one connected
// group has.
std::vector<int> fe_components(const std::vector<const int*>& codes,
                               const std::vector<int>& sizes, std::ptrdiff_t n) {
  const std::ptrdiff_t n_factors = static_cast<std::ptrdiff_t>(codes.size());
  std::vector<std::ptrdiff_t> offset(n_factors + 1, 0);
  for (std::ptrdiff_t f = 0; f < n_factors; ++f) offset[f + 1] = offset[f] + sizes[f];

  // union-find with path halving; the root of a set is its smallest node
  const std::ptrdiff_t n_nodes = offset[n_factors];
  std::vector<std::ptrdiff_t> parent(n_nodes);
  for (std::ptrdiff_t v = 0; v < n_nodes; ++v) parent[v] = v;
  auto find = [&parent](std::ptrdiff_t v) {
    while (parent[v] != v) {
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  };
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::ptrdiff_t a = find(offset[0] + codes[0][i] - 1);
    for (std::ptrdiff_t f = 1; f < n_factors; ++f) {
      const std::ptrdiff_t b = find(offset[f] + codes[f][i] - 1);
      const std::ptrdiff_t root_a = find(a);
      if (root_a < b) parent[b] = root_a;
      else if (b < root_a) parent[root_a] = b;
    }
  }
  std::vector<int> label(n_nodes, 0), out(n_nodes);
  int next = 0;
  for (std::ptrdiff_t v = 0; v < n_nodes; ++v) {
    const std::ptrdiff_t root = find(v);
    if (label[root] == 0) label[root] = ++next;
    out[v] = label[root];
  }
  return out;
}

// Up-looking LDL': row k of L solves L D l = A(0:k-1, k) over the pattern
// of the row, which is the set of nodes that the entries of column k of A
// reach in the elimination tree (walked in topological order). A dropped
// column has no entries in L, so a later row neither reads it nor updates
// through it: the result is the factor of A with that row and column left
// out, and the pivots of the columns kept are those of their own factor.
std::vector<int> dependent_columns(int n, const int* p, const int* i, const double* x,
                                   double tol) {
  std::vector<int> parent(n, -1), flag(n, -1), count(n, 0);
  // the elimination tree and the number of entries of each column of L
  for (int k = 0; k < n; ++k) {
    flag[k] = k;
    for (int q = p[k]; q < p[k + 1]; ++q) {
      for (int j = i[q]; j < k && flag[j] != k; j = parent[j]) {
        if (parent[j] == -1) parent[j] = k;
        ++count[j];
        flag[j] = k;
      }
    }
  }
  std::vector<std::size_t> start(static_cast<std::size_t>(n) + 1, 0);
  for (int k = 0; k < n; ++k) {
    start[k + 1] = start[k] + static_cast<std::size_t>(count[k]);
    if (start[k + 1] > std::numeric_limits<std::size_t>::max() / (sizeof(double) + sizeof(int)))
      throw std::length_error("the factor of D'D would not fit in memory");
  }
  std::vector<int> rows(start[n]);
  std::vector<double> values(start[n]);
  std::vector<double> y(n, 0.0), d(n, 0.0);
  std::vector<int> pattern(n), dropped(n, 0);
  std::fill(flag.begin(), flag.end(), -1);
  std::fill(count.begin(), count.end(), 0);
  for (int k = 0; k < n; ++k) {
    int top = n;
    double diagonal = 0.0;
    flag[k] = k;
    for (int q = p[k]; q < p[k + 1]; ++q) {
      int j = i[q];
      if (j > k) continue;
      y[j] += x[q];
      if (j == k) diagonal += x[q];
      int len = 0;
      for (; flag[j] != k; j = parent[j]) {
        pattern[len++] = j;
        flag[j] = k;
      }
      while (len > 0) pattern[--top] = pattern[--len];
    }
    double pivot = y[k];
    y[k] = 0.0;
    for (; top < n; ++top) {
      const int j = pattern[top];
      const double yj = y[j];
      y[j] = 0.0;
      if (dropped[j]) continue;
      const std::size_t end = start[j] + static_cast<std::size_t>(count[j]);
      for (std::size_t q = start[j]; q < end; ++q) y[rows[q]] -= values[q] * yj;
      const double l = yj / d[j];
      pivot -= l * yj;
      rows[end] = k;
      values[end] = l;
      ++count[j];
    }
    if (pivot > tol * diagonal && diagonal > 0) {
      d[k] = pivot;
    } else {
      dropped[k] = 1;
    }
  }
  return dropped;
}
