#pragma once
// An allocator for meshes that are written node by node on the thread pool right after
// they are made (a tabulated field): a vector of n values over it leaves them unwritten
// instead of zeroing them on the constructing thread.  Zeroing a table of hundreds of MB
// there costs as much as filling it.  Large arrays come from the process's cache of large
// blocks (core/LargeBlocks.hh): a table rebuilt after its predecessor was freed finds that
// memory still mapped, where fresh memory is zeroed by the kernel on first touch, a cost
// that grows with the table and hardly shrinks with more threads.
//
// The owner writes every value before anything reads it.  Values given to construct
// (copies, resizes from a value) are written as usual.  stream_values writes them the way
// a fill of such a mesh should.
#include "core/LargeBlocks.hh"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

template <typename T>
struct UninitialisedAllocator : HLV::LargeBlockAllocator<T> {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "values left unwritten must be plain data");
  using value_type = T;

  UninitialisedAllocator() noexcept = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}

  template <typename U>
  void construct(U *) noexcept
  {
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args)
  {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  friend bool operator==(const UninitialisedAllocator &, const UninitialisedAllocator<U> &) noexcept
  {
    return true;
  }
};

// Copies n values to memory that nothing reads soon (a mesh being filled) with
// non-temporal stores where the machine has them: a cache line is then written whole
// without first being fetched, which halves the memory traffic of the fill, the part of
// it that does not speed up with more threads.  Whatever the alignment does not allow
// is copied as usual.  end_streaming orders the stores before whatever the thread does
// next (a chunk of a parallel loop: before the chunk is reported done).
template <typename T>
inline void stream_values(T *to, const T *from, size_t n) noexcept
{
  static_assert(std::is_trivially_copyable_v<T>, "values are copied as bytes");
  char *out = reinterpret_cast<char *>(to);
  const char *in = reinterpret_cast<const char *>(from);
  const size_t bytes = n * sizeof(T);
  size_t done = 0;
#if defined(__SSE2__)
  if (reinterpret_cast<uintptr_t>(out) % 16 == 0)
    for (; done + 16 <= bytes; done += 16)
      _mm_stream_si128(reinterpret_cast<__m128i *>(out + done), _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + done)));
#endif
  // Nothing left may come with no array at all (n = 0, from an empty vector's data()).
  if (done < bytes)
    std::memcpy(out + done, in + done, bytes - done);
}

inline void end_streaming() noexcept
{
#if defined(__SSE2__)
  _mm_sfence();
#endif
}
