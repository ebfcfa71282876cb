// The effects' generators: one per chunk, seeded in chunk order from the global engine,
// so that a kick repeats bit for bit for a seed and a thread count.
#include "core/EffectRng.hh"
#include "core/ParallelFor.hh"
#include "core/Random.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Every chunk's draws of one kick of n deviates split over `chunks` chunks.
std::vector<double> kick_draws(EffectRng &rng, size_t chunks, size_t n)
{
  rng.reseed(chunks);
  std::vector<double> v(n);
  parallel_for(chunks, size_t(0), n, [&](size_t chunk, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      v[i] = (i % 2 ? rng[chunk].normal() : rng[chunk].uniform());
  });
  return v;
}

} // namespace

TEST(EffectRng, AKickRepeatsBitForBitForTheSameSeedAndChunkCount)
{
  EffectRng rng;
  for (const size_t chunks : {size_t(1), size_t(3), size_t(8)}) {
    HLV::rng_set_seed(11);
    const std::vector<double> first = kick_draws(rng, chunks, 1001);
    HLV::rng_set_seed(11);
    EXPECT_EQ(kick_draws(rng, chunks, 1001), first) << chunks << " chunks";
  }
}

// Each reseed takes exactly one global draw per chunk (0 chunks read as 1), so what a
// script draws after a kick depends only on the seed and the chunk count.
TEST(EffectRng, ASeedingTakesOneGlobalDrawPerChunk)
{
  EffectRng rng;
  for (const size_t chunks : {size_t(0), size_t(1), size_t(5)}) {
    HLV::rng_set_seed(3);
    for (size_t k = 0; k < std::max<size_t>(chunks, 1); ++k)
      HLV::rng_get_value();
    const uint64_t expected = HLV::rng_get_value();
    HLV::rng_set_seed(3);
    rng.reseed(chunks);
    EXPECT_EQ(rng.size(), std::max<size_t>(chunks, 1));
    EXPECT_EQ(HLV::rng_get_value(), expected) << chunks << " chunks";
  }
}

// Uniform deviates in [0, 1) with mean 1/2 and variance 1/12; normal deviates with mean 0,
// variance 1 and the normal's share beyond two sigma (4.55 %), each within five standard
// errors of 2e5 draws.
TEST(EffectRng, DeviatesHaveTheirDistributionsMoments)
{
  HLV::rng_set_seed(1);
  EffectRng rng(1);
  const int n = 200000;
  double su = 0, su2 = 0, sn = 0, sn2 = 0, tail = 0;
  bool in_range = true;
  for (int i = 0; i < n; ++i) {
    const double u = rng[0].uniform(), g = rng[0].normal();
    in_range = in_range && u >= 0.0 && u < 1.0;
    su += u, su2 += u * u, sn += g, sn2 += g * g, tail += std::fabs(g) > 2.0;
  }
  EXPECT_TRUE(in_range);
  EXPECT_NEAR(su / n, 0.5, 5 * std::sqrt(1.0 / 12 / n));
  EXPECT_NEAR(su2 / n - (su / n) * (su / n), 1.0 / 12, 5 * 0.0745 / std::sqrt(n));
  EXPECT_NEAR(sn / n, 0.0, 5 / std::sqrt(n));
  EXPECT_NEAR(sn2 / n, 1.0, 5 * std::sqrt(2.0 / n));
  EXPECT_NEAR(tail / n, 0.0455, 5 * std::sqrt(0.0455 * 0.9545 / n));
}
