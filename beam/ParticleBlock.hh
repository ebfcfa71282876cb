#pragma once
// A small block of particles copied into structure-of-arrays scratch (a few KiB, kept in
// L1) so that a kernel's arithmetic runs in SIMD lanes, and the kernels that run on such
// blocks.  Every particle of a bulk pass goes through a block, the last block padded with
// inert lanes, so that a particle's numbers never depend on where a thread's share began.
//
// Kernels over blocks live in files named *_blocks.cpp: those are built without
// floating-point contraction (a fused multiply-add would round differently from the
// element's own per-particle code, and from one machine to another), without errno from
// the math functions and without floating-point traps (either keeps the lanes from
// being vectorised).  They are
// cloned for wider vector units (HLV_BLOCK_KERNEL) and picked at load time; every clone
// computes the same numbers.
#include "beam/Particle.hh"
#include "core/StreamingStores.hh"

#include <algorithm>
#include <cstddef>

// Not under the sanitizers: the clone's resolver runs while the library is relocated,
// before a sanitizer's runtime is set up, and crashes the process there.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define HLV_BLOCK_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define HLV_BLOCK_KERNEL
#endif

struct ParticleBlock {
  static constexpr size_t size = 16;

  alignas(64) double x[size], xp[size], y[size], yp[size], t[size], Pc[size], mass[size], Q[size];
  alignas(64) double lifetime[size];
  alignas(64) int64_t live[size];   // alive when loaded (a flag as wide as a double, to share its lanes)
  size_t count = 0;  // particles loaded, the lanes beyond are padding

  // Loads p[0, n), n <= size.  The padding lanes hold a slow, alive, not live particle
  // that every kernel can run without a floating-point surprise.
  void load(const Particle *p, size_t n)
  {
    count = n;
    for (size_t k = 0; k < size; ++k) {
      if (k < n) {
        const Particle &q = p[k];
        x[k] = q.x, xp[k] = q.xp, y[k] = q.y, yp[k] = q.yp, t[k] = q.t;
        Pc[k] = q.Pc, mass[k] = q.mass, Q[k] = q.Q, lifetime[k] = q.lifetime;
        live[k] = q.is_valid();
      } else {
        x[k] = xp[k] = y[k] = yp[k] = t[k] = 0.0;
        Pc[k] = mass[k] = Q[k] = 1.0;
        lifetime[k] = std::numeric_limits<double>::infinity();
        live[k] = false;
      }
    }
  }
};

// Runs kernel(block, p + first) over p[0, n) block by block and returns what the calls
// return, summed (the particles they lost).  The particles are read from `from`: p itself,
// or a source whose particles p takes, each block copied to p as it is loaded.  A source
// in memory is so read at the pace of the arithmetic, its next lines on their way while a
// block is computed, where a copy ahead of the pass would wait for memory on its own.
// With `to`, each block is also stored there whole, past the caches, once computed: the
// stores drain while the next block is computed instead of all at once after the pass.
template <class Kernel>
inline size_t for_each_block(const Particle *from, Particle *p, size_t n, Kernel kernel, Particle *to = nullptr)
{
  ParticleBlock block;
  size_t lost = 0;
  for (size_t first = 0; first < n; first += ParticleBlock::size) {
    const size_t m = std::min(ParticleBlock::size, n - first);
    block.load(from + first, m);
    // The next block's lines are on their way while this one is computed.
    const char *next = reinterpret_cast<const char *>(from + std::min(n, first + ParticleBlock::size));
    const char *end = reinterpret_cast<const char *>(from + std::min(n, first + 2 * ParticleBlock::size));
    for (; next < end; next += 64) {
      if (from == p)
        __builtin_prefetch(next, 1);
      else
        __builtin_prefetch(next, 0);
    }
    if (from != p)
      std::copy(from + first, from + first + m, p + first);
    lost += kernel(block, p + first);
    if (to)
      stream_values(to + first, p + first, m);
  }
  return lost;
}

template <class Kernel>
inline size_t for_each_block(Particle *p, size_t n, Kernel kernel)
{
  return for_each_block(p, p, n, kernel);
}
