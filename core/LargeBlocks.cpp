#include "core/LargeBlocks.hh"

#include "core/HugePages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HLV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define HLV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define HLV_POISON(p, n) ((void)(p), (void)(n))
#define HLV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace HLV::large_blocks {

namespace {

constexpr size_t page = 4096;
constexpr size_t huge_page = size_t(2) << 20;
// Each block starts with its size, one cache line before the memory handed out.
constexpr size_t header = 64;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

struct Block {
  char *start = nullptr;  // as returned by aligned_alloc
  size_t room = 0;        // bytes usable after the header
  bool lazy = false;      // its pages handed to the kernel to take (free_lazily)
};

size_t &room_of(char *start) { return *reinterpret_cast<size_t *>(start); }
char *data_of(const Block &b) { return b.start + header; }

// The cached blocks, oldest first.  The newest stays mapped: a loop that frees a bunch and
// makes the next one reuses it at once, and pages the kernel took back would come again
// zeroed, a page fault and a clear of every page, which costs as much as writing the
// block.  The older ones are handed to the kernel lazily once a newer block arrives.
// Only trivially destructible members, so that a block released while the program exits
// (after the cache was emptied for good) finds the cache still usable, closed.
struct Cache {
  std::mutex mutex;
  Block blocks[max_cached_blocks];
  size_t count = 0;
  size_t bytes = 0;
  bool closed = false;

  Block take(size_t i)
  {
    const Block b = blocks[i];
    for (size_t j = i + 1; j < count; ++j)
      blocks[j - 1] = blocks[j];
    --count;
    bytes -= b.room;
    return b;
  }
};

constinit Cache cache;

// Empties the cache at exit: nothing cached outlives the program.
struct CloseAtExit {
  ~CloseAtExit()
  {
    clear_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.closed = true;
  }
} close_at_exit;

void free_block(const Block &b) noexcept
{
  HLV_UNPOISON(data_of(b), b.room);
  std::free(b.start);
}

// The whole pages of a cached block's memory, handed to the kernel to take when it needs
// them; the header page stays, though nothing reads it before the block is handed out again.
void free_lazily(const Block &b) noexcept
{
  const uintptr_t begin = round_up(reinterpret_cast<uintptr_t>(data_of(b)), page);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data_of(b)) + b.room) / page * page;
  if (begin < end)
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_FREE);
}

// A cached block that holds `bytes` and wastes at most a quarter of itself, the smallest
// (the newest of equals, the one still mapped).
bool take_cached(size_t bytes, Block &out)
{
  std::lock_guard<std::mutex> lock(cache.mutex);
  size_t best = cache.count;
  for (size_t i = 0; i < cache.count; ++i) {
    const size_t room = cache.blocks[i].room;
    if (room >= bytes && room - bytes <= room / 4 && (best == cache.count || room <= cache.blocks[best].room))
      best = i;
  }
  if (best == cache.count)
    return false;
  out = cache.take(best);
  return true;
}

// Fresh memory rounded to whole huge pages, the hint given before its pages are first
// touched on the thread pool.
Block fresh_block(size_t bytes)
{
  if (bytes > size_t(-1) - header - huge_page)
    throw std::bad_alloc();
  const size_t total = round_up(bytes + header, huge_page);
  void *start = std::aligned_alloc(huge_page, total);
  if (!start) {
    clear_cache();
    start = std::aligned_alloc(huge_page, total);
    if (!start)
      throw std::bad_alloc();
  }
  char *memory = static_cast<char *>(start);
  advise_huge_pages(memory, total);
  parallel_for(number_of_threads, size_t(0), total / page, [memory](size_t, size_t p0, size_t p1) {
    for (size_t p = p0; p < p1; ++p)
      static_cast<volatile char *>(memory)[p * page] = 0;
  });
  return Block{memory, total - header};
}

} // namespace

size_t max_cached_bytes()
{
  static const size_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? size_t(pages) / 8 * size_t(size) : size_t(0);
  }();
  return bytes;
}

void *allocate(size_t bytes)
{
  Block b;
  if (!take_cached(bytes, b))
    b = fresh_block(bytes);
  HLV_UNPOISON(data_of(b), b.room);
  room_of(b.start) = b.room;
  return data_of(b);
}

void release(void *data) noexcept
{
  if (!data)
    return;
  char *start = static_cast<char *>(data) - header;
  const Block b{start, room_of(start)};
  if (b.room > max_cached_bytes()) {
    free_block(b);
    return;
  }
  HLV_POISON(data_of(b), b.room);
  Block evicted[max_cached_blocks + 1];
  size_t n_evicted = 0;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.closed) {
      evicted[n_evicted++] = b;
    } else {
      while (cache.count > 0 &&
             (cache.count == max_cached_blocks || cache.bytes + b.room > max_cached_bytes()))
        evicted[n_evicted++] = cache.take(0);
      // Under the lock: a block taken from the cache must never be advised after that.
      if (cache.count > 0 && !cache.blocks[cache.count - 1].lazy) {
        free_lazily(cache.blocks[cache.count - 1]);
        cache.blocks[cache.count - 1].lazy = true;
      }
      cache.blocks[cache.count++] = b;
      cache.bytes += b.room;
    }
  }
  for (size_t i = 0; i < n_evicted; ++i)
    free_block(evicted[i]);
}

CacheState cached()
{
  std::lock_guard<std::mutex> lock(cache.mutex);
  return CacheState{cache.count, cache.bytes};
}

void clear_cache() noexcept
{
  Block taken[max_cached_blocks];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    while (cache.count > 0)
      taken[n++] = cache.take(0);
  }
  for (size_t i = 0; i < n; ++i)
    free_block(taken[i]);
}

} // namespace HLV::large_blocks
