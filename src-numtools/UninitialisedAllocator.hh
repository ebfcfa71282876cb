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
#include "core/StreamingStores.hh"

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

// Base gives the memory: the large-block cache by default, FFTW's aligned allocation
// (fftwAllocator) for meshes that FFTW plans run on, std::allocator for memory that must
// first be touched by the fill itself (the cache touches a fresh block at once, in one
// loop that cannot stop on Ctrl-C, and keeps freed blocks mapped).
template <typename T, template <typename> class Base = HLV::LargeBlockAllocator>
struct UninitialisedAllocator : Base<T> {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "values left unwritten must be plain data");
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U, Base>;
  };

  UninitialisedAllocator() noexcept = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U, Base> &) noexcept {}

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
  friend bool operator==(const UninitialisedAllocator &, const UninitialisedAllocator<U, Base> &) noexcept
  {
    return true;
  }
};
