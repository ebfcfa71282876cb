// The moments of a statistics block of Bunch6d particles with each particle's sums in SIMD
// lanes: block_moments over particle_values, the same operations in the same order, so the
// same bits; one at a time, the fifty-odd operations per particle took longer than reading
// the particle.
#include "beam/Bunch6d_info_stats.hh"
#include "beam/ParticleBlock.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace bunch6d_stats {

namespace {

typedef double Lanes __attribute__((vector_size(64)));
typedef int64_t Indices __attribute__((vector_size(64)));

constexpr size_t lanes = 8;

// The values in two groups of lanes: x, xp, y, yp, t, E, Px, Py, then Pc, Pz, mass, Sx, Sy,
// Sz, N and an unused lane.
static_assert(x == 0 && xp == 1 && y == 2 && yp == 3 && t == 4 && E == 5 && Px == 6 && Py == 7 && Pc == 8 &&
              Pz == 9 && mass == 10 && Sx == 11 && Sy == 12 && Sz == 13 && N == 14 && count == 15);

// The pairs r < c of the covariance of the first six values, in row order, over two groups
// of lanes (the last lane a dummy pair).
constexpr Indices rows1 = {0, 0, 0, 0, 0, 1, 1, 1}, columns1 = {1, 2, 3, 4, 5, 2, 3, 4};
constexpr Indices rows2 = {1, 2, 2, 2, 3, 3, 4, 0}, columns2 = {5, 3, 4, 5, 4, 5, 5, 0};

// hypot_detail::plain_root_is_exact_enough for two sums, without a branch.
inline bool plain_roots(double a, double b)
{
  constexpr double lowest = 0x1p-968, inf = std::numeric_limits<double>::infinity();
  return (a >= lowest) & (a < inf) & (b >= lowest) & (b < inf);
}

// The roots and the division of particle_values for a group of `lanes` particles, in the
// lanes: E, the factor k of the momentum components, and whether the plain roots hold.
struct Roots {
  alignas(64) double E[lanes], k[lanes];
  alignas(64) int64_t plain[lanes];
};

inline void roots_of(const Particle *p, size_t m, Roots &r)
{
  // Whole vectors in and out of the lane arrays (a vector read of values stored one by one
  // would wait for the stores); lanes beyond m repeat the last particle.
  const Particle *q[lanes];
  for (size_t l = 0; l < lanes; ++l)
    q[l] = p + std::min(l, m - 1);
  alignas(64) double xp_[lanes], yp_[lanes], mass_[lanes], Pc_[lanes];
  *reinterpret_cast<Lanes *>(xp_) = Lanes{q[0]->xp, q[1]->xp, q[2]->xp, q[3]->xp, q[4]->xp, q[5]->xp, q[6]->xp, q[7]->xp};
  *reinterpret_cast<Lanes *>(yp_) = Lanes{q[0]->yp, q[1]->yp, q[2]->yp, q[3]->yp, q[4]->yp, q[5]->yp, q[6]->yp, q[7]->yp};
  *reinterpret_cast<Lanes *>(mass_) =
      Lanes{q[0]->mass, q[1]->mass, q[2]->mass, q[3]->mass, q[4]->mass, q[5]->mass, q[6]->mass, q[7]->mass};
  *reinterpret_cast<Lanes *>(Pc_) = Lanes{q[0]->Pc, q[1]->Pc, q[2]->Pc, q[3]->Pc, q[4]->Pc, q[5]->Pc, q[6]->Pc, q[7]->Pc};
  // Not unrolled: the loop is vectorised as a loop, over all the lanes at once.
#pragma GCC unroll 1
  for (size_t l = 0; l < lanes; ++l) {
    const double slopes = 1000.0 * 1000.0 + xp_[l] * xp_[l] + yp_[l] * yp_[l];
    const double energy = mass_[l] * mass_[l] + Pc_[l] * Pc_[l];
    r.k[l] = Pc_[l] / std::sqrt(slopes);
    r.E[l] = std::sqrt(energy);
    r.plain[l] = plain_roots(slopes, energy);
  }
}

// particle_values into the two groups of lanes, from the particle's record (its two cache
// lines: mass, Q, N, x, xp, y, yp, t, then Pc, S_lost, lifetime, the ids, Sx, Sy, Sz) and
// its roots.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(Particle) == 2 * sizeof(Lanes) && offsetof(Particle, mass) == 0 &&
              offsetof(Particle, N) == 2 * sizeof(double) && offsetof(Particle, x) == 3 * sizeof(double) &&
              offsetof(Particle, t) == 7 * sizeof(double) && offsetof(Particle, Pc) == 8 * sizeof(double) &&
              offsetof(Particle, Sx) == 12 * sizeof(double) && offsetof(Particle, Sz) == 14 * sizeof(double));
#pragma GCC diagnostic pop
// Lanes 6, 7: xp, yp; then the first group from the first line and (E, Px, Py); the
// second from the second line (Pc, Pz over S_lost, Sx, Sy, Sz, 0 over the spin flag) and
// mass and N from the first.
constexpr Indices momenta_at = {0, 0, 0, 0, 0, 0, 4, 6}, first_group = {3, 4, 5, 6, 7, 13, 14, 15};
constexpr Indices second_group = {0, 1, 8, 4, 5, 6, 10, 7};

inline void values_of(const Particle &q, double energy, double k, bool plain, Lanes &A, Lanes &B)
{
  if (!plain) {
    double v[count];
    particle_values(q, v);
    A = Lanes{v[x], v[xp], v[y], v[yp], v[t], v[E], v[Px], v[Py]};
    B = Lanes{v[Pc], v[Pz], v[mass], v[Sx], v[Sy], v[Sz], v[N], 0.0};
    return;
  }
  Lanes first, second;
  std::memcpy(&first, &q, sizeof first);
  std::memcpy(&second, reinterpret_cast<const char *>(&q) + sizeof first, sizeof second);
  Lanes momenta = __builtin_shuffle(first, momenta_at) * k;
  momenta[5] = energy;
  A = __builtin_shuffle(first, momenta, first_group);
  second[1] = k * 1000.0;   // Pz in place of S_lost
  second[7] = 0.0;
  B = __builtin_shuffle(second, first, second_group);
}

HLV_BLOCK_KERNEL Block moments_of(const Particle *p, size_t n, const uint8_t *selected, ExtentCollector::BlockKeep *keep)
{
  Lanes originA{}, originB{}, deviationA{}, deviationB{}, varA{}, varB{}, cov1{}, cov2{};
  size_t chosen = 0;
  // The roots of the next group are started before this group's sums: their latency, some
  // fifty cycles, then runs under the sums instead of before them.
  Roots roots[2];
  // A copy that nothing else can reach, so its counts stay in registers.
  ExtentCollector::BlockKeep kept = keep ? *keep : ExtentCollector::BlockKeep();
  roots_of(p, std::min(lanes, n), roots[0]);
  for (size_t i0 = 0, g = 0; i0 < n; i0 += lanes, g ^= 1) {
    const size_t m = std::min(lanes, n - i0);
    if (i0 + lanes < n)
      roots_of(p + i0 + lanes, std::min(lanes, n - i0 - lanes), roots[g ^ 1]);
    const Roots &r = roots[g];
    for (size_t l = 0; l < m; ++l) {
      const Particle &q = p[i0 + l];
      if (!(selected ? selected[i0 + l] != 0 : q.is_valid()))
        continue;
      Lanes A, B;
      values_of(q, r.E[l], r.k[l], r.plain[l], A, B);
      if (keep)
        ExtentCollector::add(kept, q.x, q.y);
      if (chosen++ == 0)
        originA = A, originB = B;
      const Lanes dA = A - originA, dB = B - originB;
      deviationA += dA;
      deviationB += dB;
      varA += dA * dA;
      varB += dB * dB;
      cov1 += __builtin_shuffle(dA, rows1) * __builtin_shuffle(dA, columns1);
      cov2 += __builtin_shuffle(dA, rows2) * __builtin_shuffle(dA, columns2);
    }
  }
  if (keep)
    *keep = kept;
  double origin[count], deviation[count], var[Pc + 1];
  Covariance<6> cov{};
  for (size_t k = 0; k < 8; ++k) {
    origin[k] = originA[k], deviation[k] = deviationA[k], var[k] = varA[k];
    if (k < count - 8)
      origin[8 + k] = originB[k], deviation[8 + k] = deviationB[k];
  }
  var[Pc] = varB[0];
  for (size_t j = 0; j < 8; ++j) {
    cov[rows1[j]][columns1[j]] = cov1[j];
    if (j < 7)
      cov[rows2[j]][columns2[j]] = cov2[j];
  }
  return statistics_detail::block_from_sums<count, 6, Pc + 1>(chosen, origin, deviation, var, cov);
}

// Four particles at a time into sums of their own, without a branch: one chain of sums
// would wait on each addition.  A plain loop: vector lanes filled from the records one
// value at a time cost three times as much.
HLV_BLOCK_KERNEL TransverseSquares squares_of(const Particle *p, size_t n, size_t step)
{
  constexpr size_t ways = 4;
  double xx[ways] = {}, yy[ways] = {};
  size_t alive[ways] = {};
  const auto add = [&](size_t l, const Particle &q) {
    // A lost particle's coordinates (NaN, say) must not reach the sums.
    const bool valid = q.is_valid();
    xx[l] += valid ? q.x * q.x : 0.0;
    yy[l] += valid ? q.y * q.y : 0.0;
    alive[l] += valid;
  };
  size_t i = 0;
  for (; i + ways * step <= n; i += ways * step)
    for (size_t l = 0; l < ways; ++l)
      add(l, p[i + l * step]);
  for (size_t l = 0; i < n; i += step, ++l)
    add(l, p[i]);
  return {alive[0] + alive[1] + alive[2] + alive[3], (xx[0] + xx[1]) + (xx[2] + xx[3]), (yy[0] + yy[1]) + (yy[2] + yy[3])};
}

} // namespace

Block particle_block_moments(const Particle *p, size_t n, const uint8_t *selected, ExtentCollector::BlockKeep *keep)
{
  return n == 0 ? Block() : moments_of(p, n, selected, keep);
}

TransverseSquares alive_transverse_squares(const Particle *p, size_t n, size_t step)
{
  return squares_of(p, n, std::max<size_t>(step, 1));
}

} // namespace bunch6d_stats
