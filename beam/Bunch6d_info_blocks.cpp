// The moments of a statistics block of Bunch6d particles, eight particles at a time in the
// lanes of one vector per value (particle l of a group in lane l): block_moments over
// particle_values with its sums in lanes, the same operations in the same order, so the
// same bits.  One particle at a time, the covariance's products took as many operations
// for each particle as here for eight.
#include "beam/Bunch6d_info_lanes.hh"
#include "beam/ParticleBlock.hh"
#include "core/CpuFeatures.hh"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

namespace bunch6d_stats {

namespace {

typedef double Lanes __attribute__((vector_size(64)));
typedef int64_t Indices __attribute__((vector_size(64)));

static_assert(sizeof(Lanes) == lanes * sizeof(double));

// hypot_detail::plain_root_is_exact_enough for two sums, without a branch.
inline bool plain_roots(double a, double b)
{
  constexpr double lowest = hypot_detail::plain_root_lowest, inf = std::numeric_limits<double>::infinity();
  return (a >= lowest) & (a < inf) & (b >= lowest) & (b < inf);
}

// The helpers below are inlined by force into the kernel: one left out of line is built
// for the baseline vector unit, not for the kernel's clone, and took three times as long.

// c[j][l] = r[l][j]: the eight values of the records' cache lines r, one line per
// particle, as eight vectors of one value each.
[[gnu::always_inline]] inline void transpose(const Lanes (&r)[lanes], Lanes (&c)[lanes])
{
  constexpr Indices low = {0, 8, 2, 10, 4, 12, 6, 14}, high = {1, 9, 3, 11, 5, 13, 7, 15};
  constexpr Indices pairs_low = {0, 1, 8, 9, 4, 5, 12, 13}, pairs_high = {2, 3, 10, 11, 6, 7, 14, 15};
  constexpr Indices halves_low = {0, 1, 2, 3, 8, 9, 10, 11}, halves_high = {4, 5, 6, 7, 12, 13, 14, 15};
  Lanes t[lanes], u[lanes];
  for (size_t k = 0; k < lanes; k += 2) {
    t[k] = __builtin_shuffle(r[k], r[k + 1], low);
    t[k + 1] = __builtin_shuffle(r[k], r[k + 1], high);
  }
  for (size_t k = 0; k < lanes; k += 4) {
    u[k] = __builtin_shuffle(t[k], t[k + 2], pairs_low);
    u[k + 1] = __builtin_shuffle(t[k + 1], t[k + 3], pairs_low);
    u[k + 2] = __builtin_shuffle(t[k], t[k + 2], pairs_high);
    u[k + 3] = __builtin_shuffle(t[k + 1], t[k + 3], pairs_high);
  }
  for (size_t k = 0; k < 4; ++k) {
    c[k] = __builtin_shuffle(u[k], u[k + 4], halves_low);
    c[k + 4] = __builtin_shuffle(u[k], u[k + 4], halves_high);
  }
}

// The particle_values of a group of m particles (m at most `lanes`; lanes beyond m repeat
// the last particle) and which of them are selected.
struct Group {
  Lanes v[count];
  alignas(64) int64_t chosen[lanes];   // −1 selected, 0 not
  bool all_chosen;
  // The extents' values r², |x|, |y| and whether each is kept (when the block keeps them).
  alignas(64) double extent[3][lanes];
  alignas(64) int64_t kept[3][lanes];
};

// The roots and the division of particle_values and the selection, in a loop over the
// lanes that is vectorised for the clone's vector unit (compares of whole vectors of the
// compiler's own vector types came out one lane at a time): E, the factor k of the
// momentum components, whether the plain roots hold, and whether the particle is selected.
struct LaneScalars {
  alignas(64) double E[lanes], k[lanes];
  alignas(64) int64_t plain[lanes], chosen[lanes];
  int64_t all_plain;
};

[[gnu::always_inline]] inline void lane_scalars(const Lanes (&a)[lanes], const Lanes (&b)[lanes], size_t m,
                                                const uint8_t *selected, LaneScalars &r)
{
  // Whole vectors in and out of the lane arrays (a vector read of values stored one by one
  // would wait for the stores).
  alignas(64) double xp_[lanes], yp_[lanes], mass_[lanes], Pc_[lanes], lost[lanes], life[lanes];
  *reinterpret_cast<Lanes *>(xp_) = a[at_xp], *reinterpret_cast<Lanes *>(yp_) = a[at_yp];
  *reinterpret_cast<Lanes *>(mass_) = a[at_mass], *reinterpret_cast<Lanes *>(Pc_) = b[at_Pc];
  *reinterpret_cast<Lanes *>(lost) = b[at_S_lost], *reinterpret_cast<Lanes *>(life) = b[at_lifetime];
  int64_t all_plain = 1;
  // Not unrolled: the loop is vectorised as a loop, over all the lanes at once.
#pragma GCC unroll 1
  for (size_t l = 0; l < lanes; ++l) {
    const double slopes = 1000.0 * 1000.0 + xp_[l] * xp_[l] + yp_[l] * yp_[l];
    const double energy = mass_[l] * mass_[l] + Pc_[l] * Pc_[l];
    r.k[l] = Pc_[l] / std::sqrt(slopes);
    r.E[l] = std::sqrt(energy);
    r.plain[l] = plain_roots(slopes, energy);
    all_plain &= r.plain[l];
    // Particle::is_valid
    r.chosen[l] = -int64_t((lost[l] != lost[l]) & (life[l] > 0.0) & (l < m));
  }
  r.all_plain = all_plain;
  if (selected)
    for (size_t l = 0; l < lanes; ++l)
      r.chosen[l] = -int64_t(l < m && selected[l] != 0);
}

[[gnu::always_inline]] inline void group_of(const Particle *p, size_t m, const uint8_t *selected, Group &g)
{
  Lanes first[lanes], second[lanes], a[lanes], b[lanes];
  for (size_t l = 0; l < lanes; ++l) {
    const char *q = reinterpret_cast<const char *>(p + std::min(l, m - 1));
    std::memcpy(&first[l], q, sizeof(Lanes));
    std::memcpy(&second[l], q + sizeof(Lanes), sizeof(Lanes));
  }
  transpose(first, a);
  transpose(second, b);
  LaneScalars r;
  lane_scalars(a, b, m, selected, r);
  std::memcpy(g.chosen, r.chosen, sizeof g.chosen);
  int64_t all = -1;
  for (size_t l = 0; l < lanes; ++l)
    all &= r.chosen[l];
  g.all_chosen = all != 0;
  const Lanes k = *reinterpret_cast<const Lanes *>(r.k);
  g.v[x] = a[at_x], g.v[xp] = a[at_xp], g.v[y] = a[at_y], g.v[yp] = a[at_yp], g.v[t] = a[at_t];
  g.v[E] = *reinterpret_cast<const Lanes *>(r.E);
  g.v[Px] = a[at_xp] * k, g.v[Py] = a[at_yp] * k, g.v[Pz] = k * 1000.0;
  g.v[Pc] = b[at_Pc], g.v[mass] = a[at_mass];
  g.v[Sx] = b[at_Sx], g.v[Sy] = b[at_Sy], g.v[Sz] = b[at_Sz], g.v[N] = a[at_N];
  // A hypotenuse beyond the plain roots (never at a beam's magnitudes) from the particle's
  // own values.
  if (r.all_plain)
    return;
  for (size_t l = 0; l < m; ++l)
    if (r.chosen[l] && !r.plain[l]) {
      double w[count];
      particle_values(p[l], w);
      for (size_t j = 0; j < count; ++j)
        g.v[j][l] = w[j];
    }
}

// The largest of the extents' values in each lane, none to begin with.
struct LaneMaxima {
  alignas(64) double of[3][lanes];
  LaneMaxima() { std::fill(&of[0][0], &of[0][0] + 3 * lanes, ExtentCollector::Kept::none); }
};

// The extents' values of a group, whether each is kept and the lanes' maxima, in a loop
// vectorised as a loop, made with the group's other values: the slots are written from
// them a group later (keep_group), without waiting for a vector just stored.
[[gnu::always_inline]] inline void extent_values(Group &g, const double *threshold, LaneMaxima &most)
{
  alignas(64) double x_[lanes], y_[lanes];
  *reinterpret_cast<Lanes *>(x_) = g.v[x], *reinterpret_cast<Lanes *>(y_) = g.v[y];
  // Copies that the stores below cannot reach, so the loop is vectorised without a check.
  const double t[3] = {threshold[0], threshold[1], threshold[2]};
  alignas(64) double most_[3][lanes];
  std::memcpy(most_, most.of, sizeof most_);
#pragma GCC unroll 1
  for (size_t l = 0; l < lanes; ++l) {
    g.extent[0][l] = x_[l] * x_[l] + y_[l] * y_[l];
    g.extent[1][l] = std::abs(x_[l]);
    g.extent[2][l] = std::abs(y_[l]);
#pragma GCC unroll 3
    for (size_t e = 0; e < 3; ++e) {
      const double v = g.extent[e][l];
      g.kept[e][l] = !(v < t[e]);
      most_[e][l] = g.chosen[l] && v > most_[e][l] ? v : most_[e][l];
    }
  }
  std::memcpy(most.of, most_, sizeof most_);
}

// ExtentCollector::add for the selected particles of a group of m, in order, from their
// extent_values.
[[gnu::always_inline]] inline void keep_group(const Group &g, size_t m, ExtentCollector::BlockKeep &k)
{
  // One extent at a time: the three counts side by side became a vector, and each slot's
  // address waited for a lane taken out of it.  Every selected value is written, and the
  // next one overwrites it unless it is kept.
  for (size_t e = 0; e < 3; ++e) {
    double *at = k.at + e * k.stride;
    uint32_t c = k.kept.count[e];
    if (g.all_chosen) {
      // A whole group selected, the common case: without a branch.
#pragma GCC unroll 8
      for (size_t l = 0; l < lanes; ++l)
        at[c] = g.extent[e][l], c += uint32_t(g.kept[e][l]);
    } else {
      for (size_t l = 0; l < m; ++l)
        if (g.chosen[l])
          at[c] = g.extent[e][l], c += uint32_t(g.kept[e][l]);
    }
    k.kept.count[e] = c;
  }
}

// The group of particles i0 onwards of p[0 … n−1].
// The group of particles i0 onwards of p[0 … n−1], with its extent_values when keep is given.
[[gnu::always_inline]] inline void group_at(const Particle *p, size_t n, const uint8_t *selected, size_t i0,
                                            const ExtentCollector::BlockKeep *keep, LaneMaxima &most, Group &g)
{
  const uint8_t *s = selected ? selected + i0 : nullptr;
  // A whole group, the common case, without the padding's selects.
  if (n - i0 >= lanes)
    group_of(p + i0, lanes, s, g);
  else
    group_of(p + i0, n - i0, s, g);
  if (keep)
    extent_values(g, keep->kept.threshold, most);
}

// The lanes' sums of the deviations, of their squares and of their products (r < c).
struct Sums {
  static constexpr size_t pairs = LaneSums::pairs;
  Lanes deviation[count], var[Pc + 1], cov[pairs];
};

// A group's deviations from the origin into the sums.  A lane not selected adds exactly
// nothing: +0, whatever its values (NaN, say); a group whose lanes are all selected, the
// common case, needs no mask.
template <bool masked>
[[gnu::always_inline]] inline void add_group(const Group &g, const double *origin, const Indices &chosen, Sums &s)
{
  Lanes d[count];
  for (size_t j = 0; j < count; ++j) {
    d[j] = g.v[j] - origin[j];
    if constexpr (masked)
      d[j] = Lanes(Indices(d[j]) & chosen);
    s.deviation[j] += d[j];
  }
  for (size_t j = 0; j <= Pc; ++j)
    s.var[j] += d[j] * d[j];
  for (size_t r = 0, q = 0; r < 6; ++r)
    for (size_t c = r + 1; c < 6; ++c, ++q)
      s.cov[q] += d[r] * d[c];
}

// How far ahead of its sums the kernel asks for the records' lines.
constexpr size_t ahead = 4 * lanes;

HLV_BLOCK_KERNEL Block moments_of(const Particle *p, size_t n, const uint8_t *selected, ExtentCollector::BlockKeep *keep,
                                   std::span<const Particle> following)
{
  Sums sums{};
  Indices chosen_count = {};
  double origin[count] = {};
  // A copy that nothing else can reach, so its counts stay in registers.
  ExtentCollector::BlockKeep kept = keep ? *keep : ExtentCollector::BlockKeep();
  LaneMaxima most;
  // A block that takes its thresholds from its own size keeps its values after its sums
  // (lane_block_moments sends longer runs elsewhere).
  const bool later = keep && keep->per_rms;
  const ExtentCollector::BlockKeep *keep_now = later ? nullptr : keep;
  StoredGroups *const stored = later ? &stored_groups() : nullptr;
  size_t first = 0;
  while (first < n && !(selected ? selected[first] != 0 : p[first].is_valid()))
    ++first;
  if (first == n)
    return Block();
  // The next group's values are made before this group's sums: the latency of their roots,
  // some fifty cycles, then runs under the sums instead of before them.
  Group groups[2];
  size_t i0 = first / lanes * lanes;
  group_at(p, n, selected, i0, keep_now, most, groups[0]);
  // The block's first selected particle is the origin of every lane.
  for (size_t j = 0; j < count; ++j)
    origin[j] = groups[0].v[j][first - i0];
  for (size_t next = 1; i0 < n; i0 += lanes, next ^= 1) {
    // A block read from memory (a record of its own) waits less on it with the lines a few
    // groups ahead asked for; in cache, the requests cost little.
    if (i0 + ahead < n)
      for (size_t l = 0; l < lanes; ++l)
        prefetch(p + i0 + ahead + l);
    prefetch_following(following, i0);
    if (i0 + lanes < n)
      group_at(p, n, selected, i0 + lanes, keep_now, most, groups[next]);
    const Group &g = groups[next ^ 1];
    const size_t m = std::min(lanes, n - i0);
    const Indices chosen = *reinterpret_cast<const Indices *>(g.chosen);
    if (later) {
      *reinterpret_cast<Lanes *>(stored->x + i0) = g.v[x];
      *reinterpret_cast<Lanes *>(stored->y + i0) = g.v[y];
      *reinterpret_cast<Indices *>(stored->lane[i0 / lanes]) = chosen;
      stored->whole[i0 / lanes] = g.all_chosen;
    } else if (keep) {
      keep_group(g, m, kept);
    }
    chosen_count -= chosen;
    if (g.all_chosen)
      add_group<false>(g, origin, chosen, sums);
    else
      add_group<true>(g, origin, chosen, sums);
  }
  size_t chosen = 0;
  for (size_t l = 0; l < lanes; ++l)
    chosen += size_t(chosen_count[l]);
  LaneSums lane_sums;
  static_assert(sizeof(Sums) == sizeof(LaneSums));
  std::memcpy(&lane_sums, &sums, sizeof sums);
  const Block block = block_of_lane_sums(lane_sums, chosen, origin);
  if (later) {
    // Through a copy: `kept` whose address is taken would hold its counts in memory.
    double threshold[3];
    own_thresholds(block, kept.per_rms, threshold);
    std::copy(threshold, threshold + 3, kept.kept.threshold);
    Group &g = groups[0];
    for (i0 = first / lanes * lanes; i0 < n; i0 += lanes) {
      g.v[x] = *reinterpret_cast<const Lanes *>(stored->x + i0);
      g.v[y] = *reinterpret_cast<const Lanes *>(stored->y + i0);
      *reinterpret_cast<Indices *>(g.chosen) = *reinterpret_cast<const Indices *>(stored->lane[i0 / lanes]);
      g.all_chosen = stored->whole[i0 / lanes];
      extent_values(g, kept.kept.threshold, most);
      keep_group(g, std::min(lanes, n - i0), kept);
    }
  }
  if (keep) {
    lane_maxima_into(most.of, kept.kept);
    *keep = kept;
  }
  return block;
}

// A block of at most one group (a row of a bunch of a few particles): each lane holds at
// most one particle, so a lane's sum is +0 plus that particle's term, or +0, and the sums
// are added in lane_total's order without lanes of sums to clear and fill first, which
// cost such a row more than its arithmetic.
Block one_group_moments(const Particle *p, size_t n, const uint8_t *selected, ExtentCollector::BlockKeep *keep)
{
  double origin[count] = {}, d[count][lanes];
  size_t chosen = 0;
  for (size_t l = 0; l < n; ++l) {
    const bool in = selected ? selected[l] != 0 : p[l].is_valid();
    if (!in) {
      for (size_t k = 0; k < count; ++k)
        d[k][l] = 0.0;
      continue;
    }
    double v[count];
    particle_values(p[l], v);
    if (keep)
      ExtentCollector::add(*keep, v[x], v[y]);
    if (chosen++ == 0)
      std::copy_n(v, count, origin);
    // +0 plus the deviation, as a lane's sum starts: a deviation of −0 sums to +0.
    for (size_t k = 0; k < count; ++k)
      d[k][l] = 0.0 + (v[k] - origin[k]);
  }
  if (chosen == 0)
    return Block();
  // The lanes beyond n hold +0, which leaves every sum it is added to as it was (no lane
  // sum is −0): each total takes the first n lanes only.
  const auto total = [n](auto term) {
    double a[lanes] = {};
    for (size_t l = 0; l < n; ++l)
      a[l] = term(l);
    return statistics_detail::lane_total(a);
  };
  double deviation_total[count], var_total[Pc + 1];
  Covariance<6> cov_total{};
  for (size_t k = 0; k < count; ++k)
    deviation_total[k] = total([&](size_t l) { return d[k][l]; });
  for (size_t k = 0; k <= Pc; ++k)
    var_total[k] = total([&](size_t l) { return 0.0 + d[k][l] * d[k][l]; });
  for (size_t r = 0; r < 6; ++r)
    for (size_t c = r + 1; c < 6; ++c)
      cov_total[r][c] = total([&](size_t l) { return 0.0 + d[r][l] * d[c][l]; });
  return statistics_detail::block_from_sums<count, 6, Pc + 1>(chosen, origin, deviation_total, var_total, cov_total);
}

// The moments of a block that takes its thresholds from its own size, then its kept values
// one chosen particle at a time (a block of a few particles, or a run longer than a block).
template <typename Moments>
Block keep_after(const Particle *p, size_t n, const uint8_t *selected, ExtentCollector::BlockKeep &keep,
                 Moments moments)
{
  const Block b = moments();
  own_thresholds(b, keep.per_rms, keep.kept.threshold);
  for (size_t i = 0; i < n; ++i)
    if (selected ? selected[i] != 0 : p[i].is_valid())
      ExtentCollector::add(keep, p[i].x, p[i].y);
  return b;
}

} // namespace

Block block_of_lane_sums(const LaneSums &s, size_t chosen, const double *origin)
{
  using statistics_detail::lane_total;
  double deviation_total[count], var_total[Pc + 1];
  Covariance<6> cov_total{};
  for (size_t j = 0; j < count; ++j)
    deviation_total[j] = lane_total(s.deviation[j]);
  for (size_t j = 0; j <= Pc; ++j)
    var_total[j] = lane_total(s.var[j]);
  for (size_t r = 0, q = 0; r < 6; ++r)
    for (size_t c = r + 1; c < 6; ++c, ++q)
      cov_total[r][c] = lane_total(s.cov[q]);
  return statistics_detail::block_from_sums<count, 6, Pc + 1>(chosen, origin, deviation_total, var_total, cov_total);
}

void lane_maxima_into(const double (&of)[3][lanes], ExtentCollector::Kept &k)
{
  for (size_t e = 0; e < 3; ++e)
    for (size_t l = 0; l < lanes; ++l)
      k.max[e] = of[e][l] > k.max[e] ? of[e][l] : k.max[e];
}

StoredGroups &stored_groups()
{
  thread_local std::unique_ptr<StoredGroups> mine;
  if (!mine)
    mine = std::make_unique_for_overwrite<StoredGroups>();
  return *mine;
}

void own_thresholds(const Block &b, const double *per_rms, double *threshold)
{
  std::fill(threshold, threshold + 3, ExtentCollector::Kept::none);
  if (b.count < statistics_detail::block_size / 4)
    return;
  const double nb = double(b.count);
  const double xx = b.var[x] / nb + b.mean[x] * b.mean[x], yy = b.var[y] / nb + b.mean[y] * b.mean[y];
  const double rms[3] = {std::sqrt(xx + yy), std::sqrt(xx), std::sqrt(yy)};
  for (size_t e = 0; e < 3; ++e) {
    const double t = per_rms[e] * rms[e];
    if (t >= 0.0 && t <= std::numeric_limits<double>::max())
      threshold[e] = e == 0 ? t * t : t;
  }
}

Block lane_block_moments(const Particle *p, size_t n, const uint8_t *selected, ExtentCollector::BlockKeep *keep,
                         std::span<const Particle> following)
{
  // The kernel keeps a block's groups for later: a longer run keeps its values on its own.
  if (keep && keep->per_rms && n > statistics_detail::block_size)
    return keep_after(p, n, selected, *keep, [&] { return moments_of(p, n, selected, nullptr, following); });
  return moments_of(p, n, selected, keep, following);
}

Block particle_block_moments(const Particle *p, size_t n, const uint8_t *selected, ExtentCollector::BlockKeep *keep,
                             std::span<const Particle> following)
{
  if (n == 0)
    return Block();
  if (n <= lanes)
    return keep && keep->per_rms
             ? keep_after(p, n, selected, *keep, [&] { return one_group_moments(p, n, selected, nullptr); })
             : one_group_moments(p, n, selected, keep);
  // The alive particles, the rows' case, on the AVX-512 kernel where it runs; a selection
  // of the caller's on the portable one.
  if (!selected && avx512_runs())
    return wide_block_moments(p, n, keep, following);
  return lane_block_moments(p, n, selected, keep, following);
}

} // namespace bunch6d_stats
