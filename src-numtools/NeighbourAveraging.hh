#pragma once
// Smoothing of the nodes of an axis by sweeps of neighbour averaging: in each sweep every
// interior node becomes the mean of its two neighbours of the sweep before; the end nodes
// stay.  The sweeps converge to the line between the end nodes; once a sweep changes
// nothing the rest would repeat it, and beyond 16 n^2 sweeps what is left to change is far
// below rounding (a NaN node, which never settles, cannot make a huge count run on).
#include <algorithm>
#include <cstddef>
#include <vector>

template <typename T>
void neighbour_averaging_sweeps(T *P, size_t n, double sweeps)
{
  if (n < 3)
    return;
  const double count = std::min(sweeps, 16.0 * static_cast<double>(n) * static_cast<double>(n) + 16.0);
  std::vector<T> before(P, P + n);
  for (double m = 0.0; m < count; m += 1.0) {
    bool changed = false;
    for (size_t j = 1; j + 1 < n; ++j) {
      const T v = (before[j - 1] + before[j + 1]) * 0.5;
      changed = changed || !(v == P[j]);
      P[j] = v;
    }
    if (!changed)
      break;
    std::copy(P, P + n, before.begin());
  }
}
