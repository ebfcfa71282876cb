#pragma once
// Stores past the caches, for memory that nothing reads soon (a table being filled, the
// particles a pass writes out).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
