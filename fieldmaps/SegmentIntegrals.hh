#pragma once
// Potentials of a sampled vector field V by integrals along the straight segment from
// node (0, 0, 0) to every node p = (i hx, j hy, k hz), by the trapezoid rule over
// n - 1 equal intervals, n = max(3, ceil(|(i, j, k)|)), V sampled trilinearly:
//   gradient potential  G(p) = integral_0^1 V(t p) . p dt   (grad G = V for curl-free V)
//   curl potential      A(p) = integral_0^1 V(t p) x (t p) dt   (curl A = V for
//                                                               divergence-free V)
// The gradient potential is exact for any V linear in position (its integrand is then
// linear in t), the curl potential only for a uniform V (for a linear V its integrand is
// quadratic in t).  Every node sums in a fixed order with compensation, so the result
// does not depend on the thread count.
#include "src-numtools/TMesh3d.hh"

#include <array>

#ifndef SWIG
Mesh3d gradient_potential(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz, double hx, double hy, double hz);
std::array<Mesh3d, 3> curl_potential(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz, double hx, double hy,
                                     double hz);
#endif
