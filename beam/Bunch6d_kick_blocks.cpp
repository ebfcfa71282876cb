// Bunch6d::kick over blocks of particles: Particle::kick's arithmetic in SIMD lanes, the
// same operations in the same order, so every particle gets the bits its own kick would
// give it.  A kick is a chain of square roots and divisions per particle, which the lanes
// share out; a matter absorber kicks every particle at each of its steps.  A particle
// whose kick leaves the plain case (a hypotenuse out of the range of the plain root, a
// momentum against the slopes, a loss row or a step that fails) is kicked by
// Particle::kick itself.
#include "beam/Bunch6d_common.hh"
#include "beam/ParticleBlock.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

constexpr size_t lanes = ParticleBlock::size;

// hypot_detail::plain_root_is_exact_enough, without a branch.
inline bool plain_root(double s)
{
  return (s >= hypot_detail::plain_root_lowest) & (s < std::numeric_limits<double>::infinity());
}

// What a kick reads of a block of particles and their force rows, and what it writes.
struct KickBlock {
  alignas(64) double xp[lanes], yp[lanes], Pc[lanes], mass[lanes];
  alignas(64) double F0[lanes], F1[lanes], F2[lanes];
  alignas(64) double new_xp[lanes], new_yp[lanes], new_Pc[lanes];
  alignas(64) int64_t plain[lanes];   // as wide as a double: flags share the lanes
  alignas(64) int64_t live[lanes];
};

// Particle::push without its move, over the lanes; plain[k] where every step of it took
// the branch written here.  The padding lanes hold a slow particle without force.
HLV_BLOCK_KERNEL void kick_block(KickBlock &b, Particle *p, size_t count, const double *F, size_t stride,
                                   double dS, double S_lost)
{
  for (size_t k = 0; k < lanes; ++k) {
    const bool here = k < count;
    const Particle &q = p[here ? k : 0];
    const double *f = F + (here ? k : 0) * stride;
    b.xp[k] = here ? q.xp : 0.0, b.yp[k] = here ? q.yp : 0.0;
    b.Pc[k] = here ? q.Pc : 1.0, b.mass[k] = here ? q.mass : 1.0;
    b.F0[k] = here ? f[0] : 0.0, b.F1[k] = here ? f[1] : 0.0, b.F2[k] = here ? f[2] : 0.0;
    b.live[k] = here && q.is_valid();
  }
  const double L = 1000.0 * dS;
#pragma GCC unroll 1
  for (size_t k = 0; k < lanes; ++k) {
    const double energy_squared = b.mass[k] * b.mass[k] + b.Pc[k] * b.Pc[k];
    const double slope_squared = 1000.0 * 1000.0 + b.xp[k] * b.xp[k] + b.yp[k] * b.yp[k];
    const double E = std::sqrt(energy_squared);
    const double c = b.Pc[k] / std::sqrt(slope_squared);
    const double P0 = c * b.xp[k], P1 = c * b.yp[k], P2 = c * 1000.0;
    const double beta0 = P0 / E, beta1 = P1 / E, bz = P2 / E;
    const double W = beta0 * b.F0[k] + beta1 * b.F1[k] + bz * b.F2[k];
    const double A = 0.5 * (b.F2[k] - bz * W) / (1000.0 * E);
    const double delta = bz * bz + 4.0 * A * L;
    const bool uniform = A == 0.0;
    const double tau = (uniform ? L : 2.0 * L) / (uniform ? bz : bz + std::sqrt(delta));
    const double Q0 = P0 + b.F0[k] * tau / 1000.0, Q1 = P1 + b.F1[k] * tau / 1000.0,
                 Q2 = P2 + b.F2[k] * tau / 1000.0;
    const double momentum_squared = Q0 * Q0 + Q1 * Q1 + Q2 * Q2;
    b.new_xp[k] = 1000.0 * Q0 / Q2;
    b.new_yp[k] = 1000.0 * Q1 / Q2;
    b.new_Pc[k] = std::sqrt(momentum_squared);
    const bool forced = (b.F0[k] == b.F0[k]) & (b.F1[k] == b.F1[k]) & (b.F2[k] == b.F2[k]);
    b.plain[k] = forced & plain_root(energy_squared) & plain_root(slope_squared) & (bz > 0.0) &
                 (uniform | (delta >= 0.0)) & (tau - tau == 0.0) & (Q2 > 0.0) & plain_root(momentum_squared);
  }
  for (size_t k = 0; k < count; ++k) {
    if (!b.live[k])
      continue;
    Particle &q = p[k];
    if (b.plain[k]) {
      q.xp = b.new_xp[k];
      q.yp = b.new_yp[k];
      q.Pc = b.new_Pc[k];
    } else if (!q.kick(F + k * stride, dS)) {
      q.lost_at(S_lost);
    }
  }
}

} // namespace

namespace bunch_detail {

void kick_in_blocks(Particle *p, size_t n, const double *F, size_t stride, double dS, double S_lost)
{
  // No length, no step: the kick loses the particles of loss rows and changes nobody.
  if (dS == 0.0) {
    for (size_t i = 0; i < n; ++i)
      if (p[i].is_valid() && !p[i].kick(F + i * stride, dS))
        p[i].lost_at(S_lost);
    return;
  }
  KickBlock block;
  for (size_t first = 0; first < n; first += lanes)
    kick_block(block, p + first, std::min(lanes, n - first), F + first * stride, stride, dS, S_lost);
}

} // namespace bunch_detail
