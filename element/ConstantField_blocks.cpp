#include "beam/ParticleBlock.hh"
#include "element/ConstantField.hh"
#include "element/FiniteSteps.hh"

#include <type_traits>

namespace {

// hypot_detail::plain_root_is_exact_enough for two sums, written without a branch so
// that it runs in the lanes.
inline bool plain_roots(double a, double b)
{
  constexpr double lowest = 0x1p-968, inf = std::numeric_limits<double>::infinity();
  return (a >= lowest) & (a < inf) & (b >= lowest) & (b < inf);
}

// Particle::drift over a block: the roots and divisions in SIMD lanes, in the same order
// of operations, so that every particle gets the bits Particle::drift would give it.  A
// particle whose sums of squares leave the range of the plain roots (where the
// hypotenuses scale) is drifted by Particle::drift itself.
HLV_BLOCK_KERNEL size_t drift_block(ParticleBlock &b, Particle *p, double z0, double dS)
{
  constexpr size_t B = ParticleBlock::size;
  alignas(64) double dt[B], dtau[B];
  alignas(64) int64_t plain[B];   // as wide as a double: flags share the lanes
#pragma GCC unroll 1
  for (size_t k = 0; k < B; ++k) {
    const double energy_squared = b.mass[k] * b.mass[k] + b.Pc[k] * b.Pc[k];
    const double slope_squared = 1000.0 * 1000.0 + b.xp[k] * b.xp[k] + b.yp[k] * b.yp[k];
    const double E = std::sqrt(energy_squared);
    dt[k] = std::sqrt(slope_squared) * dS / (std::fabs(b.Pc[k]) / E);
    dtau[k] = dt[k] * b.mass[k] / E;
    plain[k] = plain_roots(energy_squared, slope_squared);
  }
  size_t lost = 0;
  for (size_t k = 0; k < b.count; ++k) {
    if (!b.live[k])
      continue;
    Particle &q = p[k];
    if (!(b.Pc[k] > 0.0 && std::isfinite(b.Pc[k]))) {
      q.lost_at(z0);
      ++lost;
      continue;
    }
    if (!plain[k]) {
      const double x = q.x, y = q.y, t = q.t, lifetime = q.lifetime;
      q.drift(dS);
      if (!has_finite_coordinates(q)) [[unlikely]] {
        q.x = x, q.y = y, q.t = t, q.lifetime = lifetime;
        q.lost_at(z0);
      }
    } else {
      const double x = b.x[k] + b.xp[k] * dS, y = b.y[k] + b.yp[k] * dS, t = b.t[k] + dt[k];
      if (!has_finite_coordinates(x, b.xp[k], y, b.yp[k], t, b.Pc[k])) [[unlikely]] {
        q.lost_at(z0);
        ++lost;
        continue;
      }
      q.x = x;
      q.y = y;
      q.t = t;
      q.spend_proper_time(dtau[k]);
    }
    lost += !q.is_valid();
  }
  return lost;
}

// The straight run over the first `lanes` lanes of the block.  Written once for the
// full block (lanes = B, a constant: SIMD) and for a block of few particles (lanes =
// count: plain scalar code, where a full block would spend most of its time in the
// division of padding lanes).  Every lane gets the same operations in the same order
// either way, and the padding is never live, so both give the same bits.
// The lengths never alias the block: a lone particle's coordinates then stay in
// registers from one length to the next instead of going through memory.
template <class Lanes>
[[gnu::always_inline]] inline bool straight_lanes(ParticleBlock &b, Particle *p, const double *__restrict dS,
                                                  size_t k, Lanes lanes)
{
  constexpr size_t B = ParticleBlock::size;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const size_t n = lanes;
  alignas(64) double slope[B], beta[B];
  int64_t plain = 1;
#pragma GCC unroll 1
  for (size_t j = 0; j < n; ++j) {
    const double energy_squared = b.mass[j] * b.mass[j] + b.Pc[j] * b.Pc[j];
    const double slope_squared = 1000.0 * 1000.0 + b.xp[j] * b.xp[j] + b.yp[j] * b.yp[j];
    const double E = std::sqrt(energy_squared);
    slope[j] = std::sqrt(slope_squared);
    beta[j] = std::fabs(b.Pc[j]) / E;
    const int64_t fine = (b.Pc[j] > 0.0) & (b.Pc[j] < inf) & int64_t(plain_roots(energy_squared, slope_squared)) &
                         (b.lifetime[j] == inf);
    plain &= fine | !b.live[j];
  }
  if (!plain)
    return false;
  // Below 1e150 a time keeps dt mass / E finite: the lifetime stays as it is.
  for (size_t i = 0; i < k; ++i) {
    const double d = dS[i];
#pragma GCC unroll 1
    for (size_t j = 0; j < n; ++j) {
      const double dt = slope[j] * d / beta[j];
      plain &= (std::fabs(dt) <= 1e150) | !b.live[j];
      b.x[j] = b.x[j] + b.xp[j] * d;
      b.y[j] = b.y[j] + b.yp[j] * d;
      b.t[j] = b.t[j] + dt;
    }
  }
  if (!plain)
    return false;
  // A coordinate gone out of range on the way: each length again on its own, where the
  // drift that went out of range loses the particle.
  for (size_t j = 0; j < b.count; ++j)
    if (b.live[j] && !has_finite_coordinates(b.x[j], b.xp[j], b.y[j], b.yp[j], b.t[j], b.Pc[j]))
      return false;
  for (size_t j = 0; j < b.count; ++j)
    if (b.live[j]) {
      p[j].x = b.x[j];
      p[j].y = b.y[j];
      p[j].t = b.t[j];
    }
  return true;
}

HLV_BLOCK_KERNEL bool drift_block_straight(ParticleBlock &b, Particle *p, const double *dS, size_t k)
{
  return straight_lanes(b, p, dS, k, std::integral_constant<size_t, ParticleBlock::size>());
}

// One particle (a lone particle through a long line) with the lane count known.
bool drift_few_straight(ParticleBlock &b, Particle *p, const double *dS, size_t k)
{
  if (b.count == 1)
    return straight_lanes(b, p, dS, k, std::integral_constant<size_t, 1>());
  return straight_lanes(b, p, dS, k, b.count);
}

// A zero length moves nobody: only the momentum test stays.
size_t test_momenta(Particle *p, size_t n, double z0)
{
  size_t lost = 0;
  for (size_t i = 0; i < n; ++i)
    if (!(p[i].Pc > 0.0 && std::isfinite(p[i].Pc)) && p[i].is_valid()) {
      p[i].lost_at(z0);
      ++lost;
    }
  return lost;
}

size_t drift_pass(const Particle *from, Particle *p, size_t n, double z0, double dS, Particle *to)
{
  if (dS == 0.0) {
    if (from != p)
      std::copy(from, from + n, p);
    const size_t lost = test_momenta(p, n, z0);
    if (to)
      stream_values(to, p, n);
    return lost;
  }
  return for_each_block(
    from, p, n, [&](ParticleBlock &b, Particle *first) { return drift_block(b, first, z0, dS); }, to);
}

} // namespace

size_t ConstantField::drift_in_blocks(const Particle *from, Particle *p, size_t n, double z0, double z1, Particle *to)
{
  return drift_pass(from, p, n, z0, z1 - z0, to);
}

bool ConstantField::drift_straight(ParticleBlock &b, Particle *p, const double *dS, size_t k)
{
  if (b.count < ParticleBlock::size)
    return drift_few_straight(b, p, dS, k);
  return drift_block_straight(b, p, dS, k);
}
