#pragma once
// Allocator over FFTW's aligned allocation, for mesh storage that FFTW plans read or
// write: every block it hands out has the alignment FFTW plans assume, so one plan can
// run on any mesh of the same size.
#include <fftw3.h>

#include <cstddef>
#include <limits>
#include <new>

template <typename T>
struct fftwAllocator {
  using value_type = T;

  fftwAllocator() noexcept = default;
  template <typename U>
  fftwAllocator(const fftwAllocator<U> &) noexcept {}

  T *allocate(size_t count)
  {
    if (count > std::numeric_limits<size_t>::max() / sizeof(T))
      throw std::bad_array_new_length();
    void *p = fftw_malloc(count * sizeof(T));
    if (p == nullptr && count != 0)
      throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t) noexcept { fftw_free(p); }

  template <typename U>
  friend bool operator==(const fftwAllocator &, const fftwAllocator<U> &) noexcept
  {
    return true;
  }
};
