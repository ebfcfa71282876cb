/*
 * Checks how parallel_for divides a range among threads and calls its body as (chunk index, begin,
 * end). The tests pin down the chunk bounds, the wait for all chunks before an exception is passed
 * on, the inline running of nested loops, and results that do not depend on the thread count.
 */
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <stdexcept>
#include <tuple>

namespace {

using Chunk = std::tuple<size_t, long, long>;

std::vector<Chunk> chunks_of(size_t nthreads, long begin, long end)
{
  std::vector<Chunk> chunks;
  std::mutex m;
  // The body runs on several threads at once, so the shared vector needs the lock. The chunks
  // arrive in any order and are sorted by index afterwards.
  parallel_for(nthreads, begin, end, [&](size_t t, long i0, long i1) {
    std::lock_guard<std::mutex> lock(m);
    chunks.emplace_back(t, i0, i1);
  });
  std::sort(chunks.begin(), chunks.end());
  return chunks;
}

} // namespace

TEST(ParallelFor, SplitsTheRangeIntoContiguousChunks)
{
  // The bounds are t * 10 / 4 rounded down: 0, 2, 5, 7, 10.
  EXPECT_EQ(chunks_of(4, 0, 10),
            (std::vector<Chunk>{{0, 0, 2}, {1, 2, 5}, {2, 5, 7}, {3, 7, 10}}));
  // With fewer elements than threads there are three chunks of one element, and no empty ones.
  EXPECT_EQ(chunks_of(8, 0, 3), (std::vector<Chunk>{{0, 0, 1}, {1, 1, 2}, {2, 2, 3}}));
  EXPECT_EQ(chunks_of(1, 0, 5), (std::vector<Chunk>{{0, 0, 5}}));
  EXPECT_TRUE(chunks_of(4, 5, 5).empty());
  EXPECT_TRUE(chunks_of(4, 7, 2).empty());
}

TEST(ParallelFor, FirstExceptionInChunkOrderReachesTheCallerAfterAllChunks)
{
  std::atomic<int> finished{0};
  try {
    parallel_for(size_t(4), 0, 4, [&](size_t t, int, int) {
      // Chunks 1 and 3 throw at once while 0 and 2 still sleep. A count of 4 shows that the call
      // waited for them.
      if (t == 1 || t == 3) {
        finished++;
        throw std::runtime_error("chunk " + std::to_string(t));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished++;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "chunk 1");
  }
  EXPECT_EQ(finished.load(), 4);
}

TEST(ParallelFor, NestedLoopRunsInlineInsteadOfDeadlocking)
{
  std::vector<long> sums(4, 0);
  parallel_for(size_t(4), 0, 4, [&](size_t, int i0, int i1) {
    for (int i = i0; i < i1; ++i)
      parallel_for(size_t(4), 0L, 100L, [&](size_t t, long j0, long j1) {
        EXPECT_EQ(t, 0u);
        for (long j = j0; j < j1; ++j)
          sums[i] += j;
      });
  });
  EXPECT_EQ(sums, (std::vector<long>{4950, 4950, 4950, 4950}));
}

TEST(ParallelFor, ThreadCountChangesBetweenLoopsGiveTheSameResult)
{
  std::vector<double> a(1000), b(1000);
  auto fill = [](std::vector<double> &v, size_t n) {
    parallel_for(n, size_t(0), v.size(), [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        v[i] = std::sqrt(double(i));
    });
  };
  fill(a, 3);
  fill(b, 7);
  EXPECT_EQ(a, b);
}
