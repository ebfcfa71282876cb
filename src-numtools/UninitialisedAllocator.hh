#pragma once
// An allocator for meshes that are written node by node on the thread pool right after
// they are made (a tabulated field): a vector of n values over it leaves them unwritten
// instead of zeroing them on the constructing thread.  Zeroing a table of hundreds of MB
// there costs as much as filling it and, as the first touch of every page, runs the
// kernel's page faults one after the other; left to the fill, each thread faults in the
// pages it writes.  Large blocks get the huge-page hint, as other large buffers do.
//
// The owner writes every value before anything reads it.  Values given to construct
// (copies, resizes from a value) are written as usual.
#include "core/HugePages.hh"

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

template <typename T>
struct UninitialisedAllocator {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "values left unwritten must be plain data");
  using value_type = T;

  UninitialisedAllocator() noexcept = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}

  T *allocate(size_t n)
  {
    T *p = std::allocator<T>().allocate(n);
    HLV::advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T *p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }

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
