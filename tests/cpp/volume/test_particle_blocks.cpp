#include "volume/ParticleBlocks.hh"

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace {

// Takes every block `thread` can get and marks its particles.
void take_all(ParticleBlocks &blocks, size_t thread, std::vector<int> &hits)
{
  for (size_t i0, i1; blocks.take(thread, i0, i1);) {
    ASSERT_LT(i0, i1);
    ASSERT_LE(i1, hits.size());
    for (size_t i = i0; i < i1; ++i)
      ++hits[i];
  }
}

// Every particle is handed out exactly once, whether the threads take at once, only some
// of them take (the rest never started), or the blocks are handed out a second time.
TEST(ParticleBlocks, EveryParticleOnceWhoeverTakes)
{
  struct Case {
    size_t n, threads, takers;
  } cases[] = {{0, 4, 4}, {1, 8, 8}, {3, 8, 8}, {97, 3, 3}, {1000, 8, 1}, {10007, 8, 8}, {10007, 8, 3}, {50000, 1, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " particles, " << c.threads << " threads, " << c.takers << " taking");
    ParticleBlocks blocks(c.threads);
    for (int round = 0; round < 2; ++round) {
      blocks.reset(c.n);
      // Thread-private marks, summed afterwards: the test itself shares no counter.
      std::vector<std::vector<int>> hits(c.takers, std::vector<int>(c.n, 0));
      std::vector<std::thread> takers;
      for (size_t t = 0; t < c.takers; ++t)
        takers.emplace_back([&, t] { take_all(blocks, t, hits[t]); });
      for (auto &t : takers)
        t.join();
      for (size_t i = 0; i < c.n; ++i) {
        int total = 0;
        for (const auto &h : hits)
          total += h[i];
        ASSERT_EQ(total, 1) << "particle " << i;
      }
    }
  }
}

// A thread starts with its own share, in order, before it takes from others.
TEST(ParticleBlocks, OwnShareFirst)
{
  ParticleBlocks blocks(4);
  blocks.reset(4000);
  size_t i0 = 0, i1 = 0, expected = 2000;
  while (expected < 3000) {
    ASSERT_TRUE(blocks.take(2, i0, i1));
    EXPECT_EQ(i0, expected);
    expected = i1;
  }
  EXPECT_EQ(expected, 3000u);
  ASSERT_TRUE(blocks.take(2, i0, i1));
  EXPECT_EQ(i0, 3000u);   // then the next thread's share
}

} // namespace
