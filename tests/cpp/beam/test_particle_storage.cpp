// Particle vectors: copies and bulk fills on the thread pool, in memory that the
// large-block cache hands from one vector to the next.
#include "beam/Bunch6dT.hh"
#include "beam/ParticleStorage.hh"
#include "core/LargeBlocks.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Every field different from particle to particle, NaN payloads and ids included; n
// large enough for a large block when n > 32768.
ParticleVector<Particle> numbered(size_t n, double shift = 0.0)
{
  ParticleVector<Particle> v(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = v[i];
    const double k = double(i) + shift;
    p.mass = k, p.Q = -k, p.N = 0.5 * k, p.x = 1e-3 * k, p.xp = k * k, p.y = -k, p.yp = 3 * k;
    p.t = std::sqrt(k), p.Pc = 1 + k, p.lifetime = 7 * k, p.Sx = p.Sy = p.Sz = k / 3;
    p.set_id(int(i) ^ 0x5a5a), p.set_pdg_id(-int(i));
    if (i % 7 == 0)
      p.S_lost = std::nan("77");
  }
  return v;
}

template <typename V>
bool same_bytes(const V &a, const V &b)
{
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

bool same_bytes(const Particle &a, const Particle &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

TEST(ParticleVector, CopiesAreBitForBitForAnyThreadCount)
{
  const ParticleVector<Particle> source = numbered(40000);
  for (size_t threads : {1, 3, 8}) {
    const test_support::ThreadCount count(threads);
    const ParticleVector<Particle> constructed(source);
    EXPECT_TRUE(same_bytes(constructed, source)) << threads;
    ParticleVector<Particle> larger = numbered(50000, 1.0), smaller = numbered(10, 2.0), empty;
    larger = source;
    smaller = source;
    empty = source;
    EXPECT_TRUE(same_bytes(larger, source)) << threads;
    EXPECT_TRUE(same_bytes(smaller, source)) << threads;
    EXPECT_TRUE(same_bytes(empty, source)) << threads;
    ParticleVector<Particle> self = source;
    self = static_cast<const ParticleVector<Particle> &>(self);
    EXPECT_TRUE(same_bytes(self, source)) << threads;
  }
}

// A copy owns its memory: the source's block, freed and handed to the next vector of the
// same size, leaves the copy as it was.
TEST(ParticleVector, ACopyOutlivesItsSourceWhoseBlockIsReused)
{
  HLV::large_blocks::clear_cache();
  auto source = std::make_unique<ParticleVector<Particle>>(numbered(40000));
  const Particle *block = source->data();
  const ParticleVector<Particle> copy(*source);
  source.reset();
  const ParticleVector<Particle> next = numbered(40000, 9.0);
  EXPECT_EQ(next.data(), block);
  EXPECT_TRUE(same_bytes(copy, numbered(40000)));
}

// Particles made in bulk are the same whether they are streamed into a large block or
// constructed into a small vector, and whatever the thread count; particles filled in
// place start from the defaults; a failed chunk leaves
// the particles that were there before.
TEST(ParticleVector, BulkFillsKeepWhatWasThereAndAddWhatIsMade)
{
  const ParticleVector<Particle> expected = numbered(40000);
  for (size_t threads : {1, 8}) {
    const test_support::ThreadCount count(threads);
    ParticleVector<Particle> v(expected.begin(), expected.begin() + 3);
    v.resize_with(expected.size(), [&](size_t i) { return expected[i]; });
    EXPECT_TRUE(same_bytes(v, expected)) << threads;
    ParticleVector<Particle> in_place(expected.begin(), expected.begin() + 3);
    in_place.resize_in_place(expected.size(), [&](Particle &p, size_t i) { p.x = expected[i].x; });
    EXPECT_TRUE(same_bytes(in_place[3], [&] {
      Particle p;
      p.x = expected[3].x;
      return p;
    }()));
    EXPECT_TRUE(same_bytes(in_place[2], expected[2]));
    ParticleVector<Particle> small(expected.begin(), expected.begin() + 3);
    small.resize_with(100, [&](size_t i) { return expected[i]; });
    EXPECT_TRUE(same_bytes(small, ParticleVector<Particle>(expected.begin(), expected.begin() + 100)));

    ParticleVector<Particle> kept(expected.begin(), expected.begin() + 5);
    EXPECT_FALSE(kept.grow_by_chunks(40000, [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        kept.put(i, expected[i]);
      return i1 < 40000;
    }));
    EXPECT_TRUE(same_bytes(kept, ParticleVector<Particle>(expected.begin(), expected.begin() + 5)));
  }
}

// Bunches copy and convert their particles on the thread pool too: the same bytes for
// any count.
TEST(ParticleVector, BunchCopiesAreBitForBitForAnyThreadCount)
{
  Bunch6d b;
  b.append(numbered(40000));
  Bunch6dT bt;
  {
    const test_support::ThreadCount count(1);
    bt = Bunch6dT(b, 0.5);
  }
  for (size_t threads : {1, 8}) {
    const test_support::ThreadCount count(threads);
    const Bunch6d copy(b);
    EXPECT_TRUE(same_bytes(copy.get_particles(), b.get_particles())) << threads;
    Bunch6dT assigned;
    assigned = bt;
    EXPECT_TRUE(same_bytes(assigned.get_particles(), bt.get_particles())) << threads;
    EXPECT_TRUE(same_bytes(Bunch6dT(b, 0.5).get_particles(), bt.get_particles())) << threads;
  }
}
