// The cache of freed large blocks: reused for a fitting request, bounded, thread-safe.
#include "core/LargeBlocks.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lb = HLV::large_blocks;

namespace {

constexpr size_t MiB = size_t(1) << 20;

// The kernel's count of lazily freed bytes in the mapping that holds p, -1 where it keeps
// no such count.
long long lazy_free_bytes_at(const void *p)
{
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
      continue;
    }
    long long kB = 0;
    if (inside && line.rfind("LazyFree:", 0) == 0 && std::istringstream(line.substr(9)) >> kB)
      return kB * 1024;
  }
  return -1;
}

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

// A loop that frees a bunch and makes the next one gets the newest block back with its
// pages still mapped (the kernel would otherwise hand them back zeroed, a fault and a
// clear per page); older cached blocks are left for the kernel to take.
TEST_F(LargeBlocks, TheNewestCachedBlockStaysMappedTheOlderAreFreedLazily)
{
  void *a = lb::allocate(40 * MiB);
  std::memset(a, 0x5a, 40 * MiB);
  lb::release(a);
  const long long lazy_a = lazy_free_bytes_at(a);
  if (lazy_a < 0)
    GTEST_SKIP() << "the kernel does not count lazily freed memory";
  EXPECT_EQ(lazy_a, 0);

  void *b = lb::allocate(60 * MiB);   // does not fit in a: a fresh block
  ASSERT_NE(b, a);
  std::memset(b, 0x3c, 60 * MiB);
  lb::release(b);
  EXPECT_GT(lazy_free_bytes_at(a), 0);
  // The newest is the one handed out again, whole.
  void *again = lb::allocate(60 * MiB);
  EXPECT_EQ(again, b);
  EXPECT_EQ(static_cast<unsigned char *>(again)[60 * MiB - 1], 0x3c);
  lb::release(again);
}
