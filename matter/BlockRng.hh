#pragma once
// Random numbers of the matter effects, by blocks of particles.  The particles of a call
// go in blocks of a fixed size; each block has its own generator, seeded from one raw draw
// of the global engine, drawn in block order before the loop (under the engine's lock, so
// that no other thread's draw falls in between).  A block's numbers then depend only on
// the seed and on the block: a call repeats bit for bit for a given seed on any number of
// threads, and the threads take the blocks as they come free.  The global engine advances
// by one draw per block.
//
// The generator is xoshiro256++, its state spread from the block's draw by splitmix64: a
// 64-bit draw costs a few register operations, where a 53-bit uniform deviate of mt19937
// costs two outputs and a share of its 624-word refill.
#include "core/EffectRng.hh"
#include "core/Random.hh"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace matter {

class BlockGenerator {
public:
  explicit BlockGenerator(uint64_t seed)
  {
    for (uint64_t &word : s) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }

  uint64_t next()
  {
    const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }

  // u in [0, 1), the top 53 bits of a draw.
  double uniform() { return double(next() >> 11) * 0x1p-53; }

  // Two independent standard normal deviates: both values of one pair of the polar method.
  void normal_pair(double &a, double &b) { polar_normal_pair(*this, a, b); }

  double normal()
  {
    double a, b;
    normal_pair(a, b);
    return a;
  }

private:
  uint64_t s[4];

  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
};

// The seeds of a call's blocks, kept from call to call (the storage only grows).
class BlockSeeds {
public:
  static constexpr size_t block_size = 2048;

  static size_t blocks(size_t n) { return (n + block_size - 1) / block_size; }

  // One seed per block of n particles, drawn now from the global engine.
  void reseed(size_t n)
  {
    const size_t count = blocks(n);
    if (seeds.size() < count)
      seeds.resize(count);
    const auto lock = HLV::rng_lock();
    for (size_t b = 0; b < count; ++b)
      seeds[b] = HLV::rng_get_value();
  }

  BlockGenerator generator(size_t block) const { return BlockGenerator(seeds[block]); }

private:
  std::vector<uint64_t> seeds;
};

} // namespace matter
