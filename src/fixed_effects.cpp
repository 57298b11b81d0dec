// The connected components of the levels of fixed effects given by their
// level codes. (The products with their dummies are in fe_passes.cpp.)

#include "fixed_effects.h"

#include <algorithm>
#include <cstddef>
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
