#pragma once
// What the two builds of the Bunch6d moments kernel share: the lanes' sums they hand over
// at a block's end and the two kernels themselves.  The portable one
// (Bunch6d_info_blocks.cpp) is written in the compiler's vector types and cloned for each
// vector unit; the other (Bunch6d_info_avx512_blocks.cpp) is written in the AVX-512
// instructions themselves, which the portable types cannot reach (loads that do the first
// step of a transpose, compressed stores of the kept extents' values).  Both give the bits
// of block_moments over particle_values.
#include "beam/Bunch6d_info_stats.hh"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace bunch6d_stats {

inline constexpr size_t lanes = statistics_detail::moment_lanes;

// The records' two cache lines, eight values each: mass, Q, N, x, xp, y, yp, t, then Pc,
// S_lost, lifetime, the ids, Sx, Sy, Sz.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(Particle) == 2 * lanes * sizeof(double) && offsetof(Particle, mass) == 0 &&
              offsetof(Particle, N) == 2 * sizeof(double) && offsetof(Particle, x) == 3 * sizeof(double) &&
              offsetof(Particle, t) == 7 * sizeof(double) && offsetof(Particle, Pc) == 8 * sizeof(double) &&
              offsetof(Particle, S_lost) == 9 * sizeof(double) && offsetof(Particle, lifetime) == 10 * sizeof(double) &&
              offsetof(Particle, Sx) == 12 * sizeof(double) && offsetof(Particle, Sz) == 14 * sizeof(double));
#pragma GCC diagnostic pop
enum FirstLine : size_t { at_mass, at_Q, at_N, at_x, at_xp, at_y, at_yp, at_t };
enum SecondLine : size_t { at_Pc, at_S_lost, at_lifetime, at_ids, at_Sx, at_Sy, at_Sz };

// The lanes' sums of the deviations from the block's origin, of their squares and of their
// products (r < c, in row order), lane l holding particles l, l + lanes, … of the block.
struct LaneSums {
  static constexpr size_t pairs = 6 * 5 / 2;
  alignas(64) double deviation[count][lanes];
  alignas(64) double var[Pc + 1][lanes];
  alignas(64) double cov[pairs][lanes];
};

// The block of `chosen` particles whose lanes' sums are s, from their origin.
Block block_of_lane_sums(const LaneSums &s, size_t chosen, const double *origin);

// The lanes' largest extents' values (none: Kept::none) into the block's maxima, as
// ExtentCollector::add takes them: the largest value that is not NaN, whatever the order.
void lane_maxima_into(const double (&of)[3][lanes], ExtentCollector::Kept &k);

// The x and y of a block's groups and which of their lanes count, stored by a kernel's
// sums' loop for the loop after it that keeps the extents' values once the block's own
// size is known: as bit l of mask[g] for lane l of group g (the AVX-512 kernel), or as
// lane[g][l] all ones, whole[g] when all eight count (the portable one).  A line between
// x and y: a whole number of pages apart, their lanes would share the low bits of their
// addresses, which the processor takes for a store and a load that overlap.
struct StoredGroups {
  static constexpr size_t groups = statistics_detail::block_size / lanes;
  alignas(64) double x[statistics_detail::block_size + lanes], y[statistics_detail::block_size];
  uint8_t mask[groups];
  bool whole[groups];
  alignas(64) int64_t lane[groups][lanes];
};
// The calling thread's own, made at its first call: a block's worth would take some 70 KB
// of the thread's stack.  Out of line, so that a kernel holds its address in a register
// (the address of a thread_local object was looked up again on every group, a call each).
StoredGroups &stored_groups();

// The portable kernel: particle_block_moments for a block of more than `lanes` particles.
Block lane_block_moments(const Particle *p, size_t n, const uint8_t *selected, ExtentCollector::BlockKeep *keep,
                         std::span<const Particle> following = {});

// The AVX-512 kernel: particle_block_moments of the alive particles of a block of more
// than `lanes` particles.  Only where avx512_runs() (core/CpuFeatures.hh).
Block wide_block_moments(const Particle *p, size_t n, ExtentCollector::BlockKeep *keep,
                         std::span<const Particle> following = {});

// Asks for the lines of the particles following[i0 …] that match the group at i0 of the
// block at hand, for the outer cache: over a kernel's pass the whole of the next chunk
// comes in from memory, at the pace of the arithmetic, instead of the next pass over it
// waiting on each line.  A chunk's element pass would otherwise start from memory, after
// a row's pass that gave the memory nothing to do.
inline void prefetch_following(std::span<const Particle> following, size_t i0)
{
  const size_t end = std::min(following.size(), i0 + lanes);
  for (size_t i = i0; i < end; ++i)
    for (size_t line = 0; line < sizeof(Particle); line += 64)
      __builtin_prefetch(reinterpret_cast<const char *>(following.data() + i) + line, 0, 1);
}

} // namespace bunch6d_stats
