#pragma once
// Large blocks of memory (the particle vectors of big bunches) served from a small
// process-wide cache of freed blocks.  Memory fresh from the kernel is zeroed page by page
// on first touch, which for a vector of a million particles costs about as much as
// filling it; a block freed and soon asked for again (each copy of a bunch while
// tracking, each load into a bunch) comes from the cache instead, already mapped.
//
// The cache keeps a few blocks and at most a fixed share of the machine's memory; a block
// it does not keep goes back to the allocator.  The newest cached block stays mapped; the
// older ones' pages are handed to the kernel lazily: under memory pressure it may take
// them (a block it took arrives zeroed again when reused), otherwise they stay mapped.
// Fresh blocks get the huge-page hint and are first touched on the thread pool.  All
// functions are thread-safe.
#include <cstddef>
#include <memory>
#include <new>

namespace HLV::large_blocks {

// Requests of at least this many bytes are large blocks.
inline constexpr size_t min_bytes = size_t(4) << 20;
// The most blocks the cache keeps.
inline constexpr size_t max_cached_blocks = 4;
// The most bytes the cache keeps: an eighth of the physical memory.
size_t max_cached_bytes();

// A block for at least `bytes` (>= min_bytes) bytes, aligned to 64 bytes: the smallest
// cached block that fits without wasting more than a quarter of it, else a fresh one.
// Throws std::bad_alloc.
void *allocate(size_t bytes);
// Takes back a block from allocate (nullptr is ignored).
void release(void *block) noexcept;

struct CacheState {
  size_t blocks = 0;
  size_t bytes = 0;
};
CacheState cached();
// Gives every cached block back to the allocator.
void clear_cache() noexcept;

} // namespace HLV::large_blocks

namespace HLV {

// An allocator that serves arrays of min_bytes or more from the large-block cache and
// smaller ones from operator new.
template <typename T>
struct LargeBlockAllocator {
  using value_type = T;

  LargeBlockAllocator() = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U> &) noexcept {}

  T *allocate(size_t n)
  {
    if (n > size_t(-1) / sizeof(T))
      throw std::bad_array_new_length();
    if (!is_large(n))
      return std::allocator<T>().allocate(n);
    return static_cast<T *>(large_blocks::allocate(n * sizeof(T)));
  }
  void deallocate(T *p, size_t n) noexcept
  {
    if (!is_large(n))
      std::allocator<T>().deallocate(p, n);
    else
      large_blocks::release(p);
  }

  template <typename U>
  friend bool operator==(const LargeBlockAllocator &, const LargeBlockAllocator<U> &) noexcept
  {
    return true;
  }

private:
  static bool is_large(size_t n) { return n >= large_blocks::min_bytes / sizeof(T); }
};

} // namespace HLV
