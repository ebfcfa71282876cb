// The cache of freed large blocks: reused for a fitting request, bounded, thread-safe.
#include "core/LargeBlocks.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace lb = HLV::large_blocks;

namespace {

constexpr size_t MiB = size_t(1) << 20;

class LargeBlocks : public testing::Test {
protected:
  void SetUp() override { lb::clear_cache(); }
  void TearDown() override { lb::clear_cache(); }
};

} // namespace

TEST_F(LargeBlocks, AFreedBlockServesTheNextFittingRequestOnly)
{
  void *a = lb::allocate(40 * MiB);
  std::memset(a, 0x5a, 40 * MiB);
  lb::release(a);
  EXPECT_EQ(lb::cached().blocks, 1u);
  EXPECT_GE(lb::cached().bytes, 40 * MiB);

  // Far smaller: it would waste most of the block, so a fresh one comes.
  void *small = lb::allocate(8 * MiB);
  EXPECT_NE(small, a);
  EXPECT_EQ(lb::cached().blocks, 1u);

  void *b = lb::allocate(39 * MiB);
  EXPECT_EQ(b, a);
  EXPECT_EQ(lb::cached().blocks, 0u);
  static_cast<char *>(b)[39 * MiB - 1] = 1;  // all of the request is usable
  lb::release(b);
  lb::release(small);
  EXPECT_EQ(lb::cached().blocks, 2u);
}

TEST_F(LargeBlocks, TheCacheKeepsFewBlocksAndABoundedShareOfMemory)
{
  std::vector<void *> blocks;
  for (size_t i = 0; i < lb::max_cached_blocks + 3; ++i)
    blocks.push_back(lb::allocate((4 + 2 * i) * MiB));
  for (void *b : blocks)
    lb::release(b);
  EXPECT_EQ(lb::cached().blocks, lb::max_cached_blocks);
  EXPECT_LE(lb::cached().bytes, lb::max_cached_bytes());
  // The newest are kept: the largest request is served from the cache.
  void *last = lb::allocate((4 + 2 * (blocks.size() - 1)) * MiB);
  EXPECT_EQ(last, blocks.back());
  lb::release(last);
}

TEST_F(LargeBlocks, ManyThreadsAllocateAndReleaseAtOnce)
{
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &damaged] {
      for (int round = 0; round < 40; ++round) {
        const size_t bytes = (4 + size_t((t + round) % 5)) * MiB;
        auto *p = static_cast<unsigned char *>(lb::allocate(bytes));
        const unsigned char mark = static_cast<unsigned char>(t * 41 + round);
        p[0] = p[bytes / 2] = p[bytes - 1] = mark;
        std::this_thread::yield();
        if (p[0] != mark || p[bytes / 2] != mark || p[bytes - 1] != mark)
          ++damaged;
        lb::release(p);
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_LE(lb::cached().blocks, lb::max_cached_blocks);
}
