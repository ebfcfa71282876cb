/*
 * Checks that alive-particle selection gives the same answer whether a selector is called
 * directly, through a base reference wrapped in SelectorCall, or from pool threads. The expected
 * values come from is_valid() and the sign of t or Z, applied to one deterministic set of
 * particles that is rebuilt for each test.
 */
#include "beam/ParticleSelector.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace {

// Selects the alive particles ahead of the origin, in both domains.
class AheadSelector : public ParticleSelector {
public:
  bool operator()(const Particle &p) const override { return p.is_valid() && p.t < 0.0; }
  bool operator()(const ParticleT &p) const override { return p.is_valid() && p.Z > 0.0; }
};

std::vector<Particle> some_particles()
{
  std::vector<Particle> v;
  for (int i = 0; i < 1000; ++i) {
    // The fifth argument, t, cycles through -1, 0 and 1, so the strict t < 0 test can pass only
    // when i is a multiple of 3: i = 3 is selected, while i = 21 is ahead but lost.
    Particle p(0.0, 0.0, 0.0, 0.0, i % 3 - 1.0, 10.0);
    if (i % 7 == 0)
      p.lost_at(0.5);
    if (i % 11 == 0)
      p.lifetime = 0.0;
    v.push_back(p);
  }
  return v;
}

} // namespace

TEST(ParticleSelector, DefaultSelectsExactlyTheAliveParticles)
{
  const ParticleSelector alive;
  EXPECT_TRUE(alive.is_default());
  for (const Particle &p : some_particles())
    EXPECT_EQ(alive(p), p.is_valid());
  ParticleT q;
  EXPECT_TRUE(alive(q));
  q.lifetime = std::nan("");
  EXPECT_FALSE(alive(q));
}

TEST(ParticleSelector, DerivedTestsAreReachedThroughTheFastPath)
{
  const AheadSelector ahead;
  const ParticleSelector &base = ahead;
  EXPECT_FALSE(base.is_default());
  const SelectorCall select(base);
  ParticleT q;
  q.Z = -1.0;
  EXPECT_FALSE(select(q));
  q.Z = 1.0;
  EXPECT_TRUE(select(q));
  for (const Particle &p : some_particles())
    EXPECT_EQ(select(p), p.is_valid() && p.t < 0.0);
}

TEST(ParticleSelector, CountsAgreeWhenCalledFromPoolThreads)
{
  const std::vector<Particle> particles = some_particles();
  const AheadSelector ahead;
  const ParticleSelector alive;
  // The cast gives both list elements one pointer type; without it the list's type could not be
  // deduced.
  for (const ParticleSelector *s : {&alive, static_cast<const ParticleSelector *>(&ahead)}) {
    size_t serial = 0;
    for (const Particle &p : particles) serial += (*s)(p);
    std::atomic<size_t> parallel{0};
    const SelectorCall select(*s);
    parallel_for(HLV::number_of_threads, size_t(0), particles.size(),
                 [&](size_t, size_t i0, size_t i1) {
                   // Counting locally leaves one atomic addition per chunk.
                   size_t n = 0;
                   for (size_t i = i0; i < i1; ++i) n += select(particles[i]);
                   parallel += n;
                 });
    EXPECT_EQ(parallel, serial);
  }
}
