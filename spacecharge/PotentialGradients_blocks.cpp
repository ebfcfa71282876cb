// Built as a block kernel (see CMakeLists.txt): no contraction into fused multiply-adds,
// so that every vector-unit clone gives the same numbers.  A node's four potentials are
// contiguous: with AVX-512 two neighbouring nodes fill one eight-lane vector and the
// sixty-four nodes of a point's stencil take thirty-two loads and lane-wise multiply-adds;
// otherwise each node fills a four-lane vector (one AVX2 register).
#include "spacecharge/PotentialGradients.hh"
#include "spacecharge/PotentialGradients_stencil.hh"

#include "beam/ParticleBlock.hh"

#include <algorithm>

using potential_stencil::gradient_at_halves;
using potential_stencil::gradient_at_pairs;

HLV_BLOCK_KERNEL void potential_gradients(const TMesh3d_CINT<StaticVector<4>> &phi, const StaticVector<3> *u,
                                          size_t n, PotentialGradient *grad)
{
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  if (avx512)
    for (size_t p = 0; p < n; ++p)
      gradient_at_pairs(phi, u[p], grad[p]);
  else
    for (size_t p = 0; p < n; ++p)
      gradient_at_halves(phi, u[p], grad[p]);
}

// Lane-wise over the particles: the nine gradient components the fields use, scaled, in
// arrays of their own, then each field component as one vector expression (the operations
// and their order those of the StaticVector forms, so the same numbers).
HLV_BLOCK_KERNEL void lorentz_terms(const PotentialGradient *grad, const StaticVector<3> *v, size_t n,
                                    const SliceFrame &frame, StaticVector<3> *f)
{
  constexpr size_t lanes = 64;
  const double b0 = frame.beta[0], b1 = frame.beta[1], b2 = frame.beta[2];
  const double gamma = frame.gamma, g2 = frame.g2, sx = frame.s[0], sy = frame.s[1], sz = frame.s[2];
  for (size_t first = 0; first < n; first += lanes) {
    const size_t m = std::min(lanes, n - first);
    // phi and A by x, y and z: E1 = -grad phi, B1 = curl A.
    double px[lanes], py[lanes], pz[lanes], ayx[lanes], azx[lanes], axy[lanes], azy[lanes], axz[lanes],
      ayz[lanes], vx[lanes], vy[lanes], vz[lanes];
    for (size_t p = 0; p < m; ++p) {
      const PotentialGradient &g = grad[first + p];
      px[p] = g.d[0][0] * sx, ayx[p] = g.d[0][2] * sx, azx[p] = g.d[0][3] * sx;
      py[p] = g.d[1][0] * sy, axy[p] = g.d[1][1] * sy, azy[p] = g.d[1][3] * sy;
      pz[p] = g.d[2][0] * sz, axz[p] = g.d[2][1] * sz, ayz[p] = g.d[2][2] * sz;
      vx[p] = v[first + p][0], vy[p] = v[first + p][1], vz[p] = v[first + p][2];
    }
    double fx[lanes], fy[lanes], fz[lanes];
    for (size_t p = 0; p < m; ++p) {
      const double E1x = -px[p], E1y = -py[p], E1z = -pz[p];
      const double B1x = azy[p] - ayz[p], B1y = axz[p] - azx[p], B1z = ayx[p] - axy[p];
      const double dE = ((0.0 + b0 * E1x) + b1 * E1y) + b2 * E1z, dB = ((0.0 + b0 * B1x) + b1 * B1y) + b2 * B1z;
      const double kE = g2 * dE, kB = g2 * dB;
      const double Ex = gamma * (E1x - (b1 * B1z - b2 * B1y)) - kE * b0;
      const double Ey = gamma * (E1y - (b2 * B1x - b0 * B1z)) - kE * b1;
      const double Ez = gamma * (E1z - (b0 * B1y - b1 * B1x)) - kE * b2;
      const double Bx = gamma * (B1x + (b1 * E1z - b2 * E1y)) - kB * b0;
      const double By = gamma * (B1y + (b2 * E1x - b0 * E1z)) - kB * b1;
      const double Bz = gamma * (B1z + (b0 * E1y - b1 * E1x)) - kB * b2;
      fx[p] = Ex + (vy[p] * Bz - vz[p] * By);
      fy[p] = Ey + (vz[p] * Bx - vx[p] * Bz);
      fz[p] = Ez + (vx[p] * By - vy[p] * Bx);
    }
    for (size_t p = 0; p < m; ++p)
      f[first + p] = StaticVector<3>(fx[p], fy[p], fz[p]);
  }
}
