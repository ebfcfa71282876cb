/*
 * Checks how parallel_for cuts a range into chunks, which threads run them, and what happens with
 * nested loops, exceptions and empty ranges. The body receives the chunk's index and its half-open
 * bounds. Chunk 0 runs on the calling thread, the others on workers that are kept between loops.
 * One mutex lets loops from different threads take turns. Workers and mutex belong to the process,
 * so the tests share them and cannot assume a fresh pool.
 */
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <cmath>
#include <thread>
#include <stdexcept>
#include <tuple>

namespace {

using Chunk = std::tuple<size_t, long, long>;

// Chunks finish in no fixed order and record themselves from several threads, hence the lock
// around the vector and the sort by chunk index afterwards.
std::vector<Chunk> chunks_of(size_t nthreads, long begin, long end)
{
  std::vector<Chunk> chunks;
  std::mutex m;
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
  // The bounds are 10 * t / 4 rounded down: 0, 2, 5, 7, 10, so chunk sizes differ by one at most.
  EXPECT_EQ(chunks_of(4, 0, 10),
            (std::vector<Chunk>{{0, 0, 2}, {1, 2, 5}, {2, 5, 7}, {3, 7, 10}}));
  // With fewer indices than threads each index gets its own chunk, and no empty chunk is handed
  // out.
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
      // Chunks 1 and 3 throw at once while 0 and 2 still sleep. A count of 4 therefore shows that
      // the call waited for the sleepers before rethrowing, and "chunk 1" that the choice goes by
      // index, not by time.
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
        // The inner loop arrives as a single chunk on the thread already running the outer one, so
        // adding to sums[i] needs no lock. Each sum is 0 + ... + 99 = 4950.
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
    // Each index belongs to one chunk, so the elements are written without a lock; 3 and 7 threads
    // cut the 1000 elements at different places.
    parallel_for(n, size_t(0), v.size(), [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        v[i] = std::sqrt(double(i));
    });
  };
  fill(a, 3);
  fill(b, 7);
  EXPECT_EQ(a, b);
}

TEST(ParallelFor, AnEmptyRangeNeitherLocksNorCallsTheBody)
{
  // The loop mutex is held by another thread: a call that tried to lock it would block.
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(parallel_for_detail::get_parallel_for_mutex());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // The empty loops run on a thread of their own, so that a call stuck on the mutex shows as a
  // timeout instead of hanging the test.
  auto done = std::async(std::launch::async, [] {
    int calls = 0;
    parallel_for(size_t(4), 3, 3, [&](size_t, int, int) { ++calls; });
    parallel_for(size_t(4), 9, 2, [&](size_t, int, int) { ++calls; });
    return calls;
  });
  const bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The holder is released and joined before the assertion. ASSERT_TRUE returns on failure, and
  // destroying a thread that is still joinable would end the process.
  release.set_value();
  holder.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(done.get(), 0);
}

TEST(ParallelFor, OneChunkRunsOnTheCallingThread)
{
  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  parallel_for(size_t(8), 0, 1, [&](size_t t, int i0, int i1) {
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(i0, 0);
    EXPECT_EQ(i1, 1);
    // A plain variable is enough, since the single chunk runs on the thread that reads it
    // afterwards.
    seen = std::this_thread::get_id();
  });
  EXPECT_EQ(seen, caller);
  parallel_for(size_t(1), 0, 1000, [&](size_t, int i0, int i1) {
    EXPECT_EQ(i1 - i0, 1000);
    seen = std::this_thread::get_id();
  });
  EXPECT_EQ(seen, caller);
}

TEST(ParallelFor, AThreadCountOfZeroRunsTheWholeRangeOnce)
{
  long sum = 0;
  // Zero threads count as one: a single chunk with index 0 covers everything, so sum needs no
  // lock.
  parallel_for(size_t(0), 0L, 100L, [&](size_t t, long i0, long i1) {
    EXPECT_EQ(t, 0u);
    for (long i = i0; i < i1; ++i)
      sum += i;
  });
  EXPECT_EQ(sum, 4950);
}

TEST(ParallelFor, IndexTypesAndANonZeroBegin)
{
  std::vector<int> hits(30, 0);
  // The body may take the chunk index as another integer type than the thread count, here int and
  // further down unsigned.
  parallel_for(size_t(4), int32_t(10), int32_t(20), [&](int t, int32_t i0, int32_t i1) {
    EXPECT_LT(t, 4);
    for (int32_t i = i0; i < i1; ++i)
      hits[i]++;
  });
  // A signed range may start below zero. The shift by 25 maps -5..4 to slots 20..29, so the three
  // loops together hit each of the 30 slots exactly once.
  parallel_for(size_t(3), int64_t(-5), int64_t(5), [&](size_t, int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i)
      hits[i + 25]++;
  });
  parallel_for(size_t(5), uint64_t(0), uint64_t(10), [&](unsigned, uint64_t i0, uint64_t i1) {
    for (uint64_t i = i0; i < i1; ++i)
      hits[i]++;
  });
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(hits[i], (i < 10 ? 1 : 0) + (i >= 10 && i < 20 ? 1 : 0) + (i >= 20 ? 1 : 0)) << i;
}

TEST(ParallelFor, ChunksRunOnSeveralThreadsAtOnce)
{
  // Four chunks that each wait until all four have started: they must run concurrently.
  std::atomic<int> started{0};
  std::atomic<bool> all_met{true};
  parallel_for(size_t(4), 0, 4, [&](size_t, int, int) {
    started++;
    // The deadline turns a loop that runs its chunks one after the other into a failed check
    // instead of an endless wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < 4)
      if (std::chrono::steady_clock::now() > until) {
        all_met = false;
        return;
      }
  });
  EXPECT_TRUE(all_met.load());
}

TEST(ParallelFor, LoopsFromTwoThreadsTakeTurns)
{
  std::atomic<int> inside{0}, overlap{0};
  auto loop = [&] {
    for (int r = 0; r < 20; ++r)
      parallel_for(size_t(3), 0, 3, [&](size_t, int, int) {
        // fetch_add returns the count before the increment. One loop has three chunks, so a value
        // of 3 or more means that a chunk of the other thread's loop is inside as well.
        if (inside.fetch_add(1) >= 3)
          overlap++;
        // The pause keeps each chunk inside long enough for an overlap to show.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        inside--;
      });
  };
  std::thread a(loop), b(loop);
  a.join();
  b.join();
  EXPECT_EQ(overlap.load(), 0);
}

TEST(ParallelFor, ANestedLoopOnTheCallingThreadCompletes)
{
  // One chunk runs inline on the caller; a loop it starts runs inline too.
  long sum = 0;
  parallel_for(size_t(1), 0, 1, [&](size_t, int, int) {
    parallel_for(size_t(4), 0L, 10L, [&](size_t, long j0, long j1) {
      for (long j = j0; j < j1; ++j)
        sum += j;
    });
  });
  EXPECT_EQ(sum, 45);
}

TEST(ParallelFor, AnExceptionInANestedLoopReachesTheOuterCaller)
{
  EXPECT_THROW(parallel_for(size_t(4), 0, 4,
                            [&](size_t, int, int) {
                              // The exception leaves the inner loop inside an outer chunk, so it
                              // has to pass through both loops to reach the caller.
                              parallel_for(size_t(4), 0, 2, [&](size_t, int, int) {
                                throw std::logic_error("inner");
                              });
                            }),
               std::logic_error);
  // The loop mutex is free again.
  std::atomic<int> n{0};
  parallel_for(size_t(2), 0, 2, [&](size_t, int, int) { ++n; });
  EXPECT_EQ(n.load(), 2);
}

TEST(ParallelFor, WorkersAreKeptAcrossThreadCountsAndOnlyAddedForMoreThreads)
{
  auto touch = [](size_t n) { parallel_for(n, 0, 64, [](size_t, int, int) {}); };
  touch(6);
  const size_t started = parallel_for_detail::started_workers();
  // The caller takes part itself, so 6 threads need 5 workers. Earlier tests may have started
  // more, hence a lower bound here and counts relative to started below.
  EXPECT_GE(started, 5u);
  for (size_t n : {3, 6, 2, 5, 6})
    touch(n);
  EXPECT_EQ(parallel_for_detail::started_workers(), started);
  // started + 2 threads need started + 1 workers, exactly one more than exist. The range of 64
  // leaves room for that many chunks.
  touch(std::max<size_t>(started + 2, 6));
  EXPECT_EQ(parallel_for_detail::started_workers(), std::max<size_t>(started + 1, 5));
}

TEST(ParallelFor, TheCallingThreadRunsChunkZero)
{
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran(4);
  parallel_for(size_t(4), 0, 4, [&](size_t t, int, int) { ran[t] = std::this_thread::get_id(); });
  // The other chunks go to whichever thread claims them first (the caller takes those
  // whose worker has not started yet).
  EXPECT_EQ(ran[0], caller);
}

TEST(ParallelFor, AnExceptionOnTheCallingThreadWaitsForTheOtherChunks)
{
  std::atomic<int> finished{0};
  EXPECT_THROW(parallel_for(size_t(3), 0, 3,
                            [&](size_t t, int, int) {
                              if (t == 0)
                                throw std::out_of_range("caller");
                              // Chunk 0 has thrown by now on the calling thread. If the call
                              // returned without waiting, these chunks would go on using a local
                              // variable of a function that has moved on.
                              std::this_thread::sleep_for(std::chrono::milliseconds(20));
                              finished++;
                              // This second exception is dropped in favour of chunk 0's. Since
                              // out_of_range derives from logic_error and not the reverse, the
                              // check would fail if this one came through.
                              if (t == 2)
                                throw std::logic_error("worker");
                            }),
               std::out_of_range);
  EXPECT_EQ(finished.load(), 2);
  // A failed loop leaves nothing behind for the next one.
  EXPECT_NO_THROW(parallel_for(size_t(3), 0, 3, [](size_t, int, int) {}));
}
