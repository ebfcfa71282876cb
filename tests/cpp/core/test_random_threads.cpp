// The global engine shared by threads: draws, engine switches and seeding at once stay
// within the engine's state, and a run of draws under rng_lock() comes out whole.
#include "core/Random.hh"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

TEST(RandomThreads, DrawsSwitchesAndSeedsFromSeveralThreadsStayFinite)
{
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &bad] {
      const char *const engines[] = {"mt19937", "ranlux48", "knuth_b"};
      for (int i = 0; i < 2000; ++i) {
        // With i = 0, 50, 100 thread 0 picks engines 0, 1, 2, and i = 150 starts again at 0.
        if (t == 0 && i % 50 == 0)
          HLV::rng_set(engines[(i / 50) % 3]);
        if (t == 1 && i % 70 == 0)
          HLV::rng_set_seed(static_cast<unsigned long>(i));
        const double g = HLV::rng_gaussian(1.0), u = HLV::rng_uniform(0.0, 1.0);
        // Written as a negated range test so that a NaN u, for which both comparisons are false,
        // also counts as bad.
        if (!std::isfinite(g) || !(u >= 0.0 && u < 1.0))
          bad = true;
        HLV::rng_get();
      }
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_FALSE(bad);
  HLV::rng_set("mt19937");
}

TEST(RandomThreads, ARunOfDrawsUnderTheLockIsNotInterleaved)
{
  HLV::rng_set("mt19937");
  std::atomic<bool> stop{false};
  std::thread other([&stop] {
    while (!stop)
      HLV::rng_get_value();
  });
  std::vector<uint64_t> drawn;
  {
    // Taken before seeding: a draw by the other thread between the seed and the first draw would
    // shift the whole sequence.
    const auto lock = HLV::rng_lock();
    HLV::rng_set_seed(11);
    for (int i = 0; i < 1000; ++i)
      drawn.push_back(HLV::rng_get_value());
  }
  // Must come before the join, since the other thread loops until it sees the flag.
  stop = true;
  other.join();
  // A private engine with the same seed gives the expected run; one foreign draw in between would
  // make the values differ from there on.
  std::mt19937 reference(11);
  for (uint64_t value : drawn)
    ASSERT_EQ(value, reference());
}
