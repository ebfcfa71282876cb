#pragma once
// The gradients of the particle-in-cell engine's four potentials (the scalar potential and
// the three vector-potential components, one StaticVector<4> per node) read as a tricubic
// B-spline, at many points at once: the per-particle core of the force gather.
#include "core/StaticVector.hh"
#include "src-numtools/TMesh3d.hh"

#include <cstddef>

struct PotentialGradient {
  StaticVector<4> d[3];   // d/dx, d/dy, d/dz per index unit of the four potentials
};

// grad[p] at the fractional node indices u[p], p < n; every u[p] lies in the mesh (each
// component in [0, size - 1]).  The same numbers whatever vector unit runs it.
void potential_gradients(const TMesh3d_CINT<StaticVector<4>> &phi, const StaticVector<3> *u, size_t n,
                         PotentialGradient *grad);

// The lab-frame Lorentz force terms E + v x B of the potentials' gradients grad[p] (per
// index unit; s: index units per mm) for particles of lab velocity v[p] [c], the fields
// seen from a frame moving with beta (gamma, g2 = gamma^2 / (1 + gamma)), p < n.
struct SliceFrame {
  double s[3];
  StaticVector<3> beta;
  double gamma, g2;
};
void lorentz_terms(const PotentialGradient *grad, const StaticVector<3> *v, size_t n, const SliceFrame &frame,
                   StaticVector<3> *f);
