#pragma once
// Finite-difference checks of static magnetic fields: a field B(x, y, z) [T] of positions in
// mm is free of sources when its divergence vanishes, and of currents when its curl does.
#include "core/StaticVector.hh"

#include <cmath>

// Central differences with step h [mm]: (div B, |curl B|) in T/mm at (x, y, z).
template <typename Field>
StaticVector<2> divergence_and_curl(const Field &B, double x, double y, double z, double h)
{
  const auto d = [&](int axis, int component) {
    double p[3] = {x, y, z}, q[3] = {x, y, z};
    p[axis] += h;
    q[axis] -= h;
    return (B(p[0], p[1], p[2])[component] - B(q[0], q[1], q[2])[component]) / (2.0 * h);
  };
  const double div = d(0, 0) + d(1, 1) + d(2, 2);
  const double cx = d(1, 2) - d(2, 1), cy = d(2, 0) - d(0, 2), cz = d(0, 1) - d(1, 0);
  return StaticVector<2>(div, std::sqrt(cx * cx + cy * cy + cz * cz));
}
