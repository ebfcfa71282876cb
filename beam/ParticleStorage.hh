#pragma once
// The particle vectors of bunches.  A vector of a million particles is 128 MB: its memory
// comes from the large-block cache (core/LargeBlocks.hh), so that the bunches made one
// after the other while tracking or loading do not each pay for fresh pages, and its
// copies and bulk fills run on the thread pool.  Otherwise it is a std::vector, and
// converts to one for callers that want a plain copy.
#include "core/LargeBlocks.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "core/StreamingStores.hh"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace particle_storage {

// Set while a ParticleVector grows without constructing its new particles.
inline thread_local bool construct_nothing = false;

// The large-block allocator whose value-initialising construct can be skipped for
// particles that are written whole right after.
template <typename P>
struct Allocator : HLV::LargeBlockAllocator<P> {
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U> &) noexcept {}

  template <typename U>
  void construct(U *p)
  {
    if (!construct_nothing)
      ::new (static_cast<void *>(p)) U();
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args)
  {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

// Copies below this size stay on the calling thread.
inline constexpr size_t parallel_copy_bytes = size_t(1) << 20;

} // namespace particle_storage

template <typename P>
class ParticleVector : public std::vector<P, particle_storage::Allocator<P>> {
  static_assert(std::is_trivially_copyable_v<P> && std::is_trivially_destructible_v<P>,
                "particles are copied as bytes");
  using Base = std::vector<P, particle_storage::Allocator<P>>;

public:
  using Base::Base;
  ParticleVector() = default;
  ParticleVector(const ParticleVector &other) : Base() { copy_from(other.data(), other.size()); }
  ParticleVector(ParticleVector &&) noexcept = default;
  ParticleVector &operator=(const ParticleVector &other)
  {
    if (this != &other)
      copy_from(other.data(), other.size());
    return *this;
  }
  ParticleVector &operator=(ParticleVector &&) noexcept = default;
  ~ParticleVector() = default;

  operator std::vector<P>() const { return std::vector<P>(this->begin(), this->end()); }

  // Resizes to n particles; those added are made by make(index) on the thread pool and
  // stored with put.  Particles already there are left alone.
  template <typename Make>
  void resize_with(size_t n, Make make)
  {
    grow_by_chunks(n, [this, &make](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        put(i, make(i));
      return true;
    });
  }

  // Resizes to n particles; each one added is default-constructed in place and handed to
  // init(particle, index) on the thread pool.  For fills that set a few fields of each
  // particle from a source of their own, where this is faster than put.
  template <typename Init>
  void resize_in_place(size_t n, Init init)
  {
    grow_by_chunks(n, [this, &init](size_t, size_t i0, size_t i1) {
      P *const p = this->data();
      for (size_t i = i0; i < i1; ++i)
        init(*::new (static_cast<void *>(p + i)) P(), i);
      return true;
    });
  }

  // Resizes to n particles; the added ones are written on the thread pool, a chunk at a
  // time: write(thread, i0, i1) stores every particle i0 <= i < i1 (with put, or
  // constructed in place), or returns
  // false; then, or when it throws, the vector keeps only the particles it had before.
  // Returns whether every chunk was written.
  template <typename Write>
  bool grow_by_chunks(size_t n, Write write)
  {
    const size_t old = this->size();
    if (n <= old) {
      Base::resize(n);
      return true;
    }
    grow_unconstructed(n);
    std::atomic<bool> whole{true};
    try {
      parallel_for(HLV::number_of_threads, old, n, [&write, &whole](size_t thread, size_t i0, size_t i1) {
        if (!write(thread, i0, i1))
          whole.store(false, std::memory_order_relaxed);
        end_streaming();
      });
    } catch (...) {
      Base::resize(old);
      throw;
    }
    if (!whole.load())
      Base::resize(old);
    return whole.load();
  }

  // Stores particle i whole, past the caches when the vector is a large block: it would
  // only push out what its writer reads, and what will read it next starts at the front.
  void put(size_t i, const P &p)
  {
    if (this->capacity() >= large)
      stream_values(this->data() + i, &p, 1);
    else
      ::new (static_cast<void *>(this->data() + i)) P(p);
  }

private:
  static constexpr size_t large = HLV::large_blocks::min_bytes / sizeof(P);

  // Grows to n > size() particles whose bytes are left as they were, for a caller that
  // writes them whole.
  void grow_unconstructed(size_t n)
  {
    Base::reserve(n);
    particle_storage::construct_nothing = true;
    Base::resize(n);
    particle_storage::construct_nothing = false;
  }

  // A copy of n particles; storage too small is given back first, so that the cache can
  // serve the new request with it.
  void copy_from(const P *from, size_t n)
  {
    if (this->capacity() < n)
      Base().swap(*this);
    Base::clear();
    if (n == 0)
      return;
    grow_unconstructed(n);
    P *const to = this->data();
    if (n * sizeof(P) < particle_storage::parallel_copy_bytes) {
      std::memcpy(static_cast<void *>(to), from, n * sizeof(P));
      return;
    }
    parallel_for(HLV::number_of_threads, size_t(0), n, [to, from](size_t, size_t i0, size_t i1) {
      std::memcpy(static_cast<void *>(to + i0), from + i0, (i1 - i0) * sizeof(P));
    });
  }
};
