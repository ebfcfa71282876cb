#pragma once
// Storage of the particle vectors of large bunches.  A vector of a million particles is
// 136 MB: left to the default, its pages are faulted in one by one, on one thread, by the
// loop that constructs its elements, which costs more than filling it.
#include "core/HugePages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <cstddef>
#include <iterator>
#include <vector>

namespace particle_storage {

// Room for n particles.  A vector that must grow moves into a new allocation placed on
// huge pages, whose pages the thread pool touches first, so that constructing elements
// into it later writes to memory that is already mapped.
template <typename P>
void reserve(std::vector<P> &particles, size_t n)
{
  if (n <= particles.capacity())
    return;
  std::vector<P> fresh;
  fresh.reserve(n);
  const size_t bytes = n * sizeof(P);
  char *storage = reinterpret_cast<char *>(fresh.data());
  HLV::advise_huge_pages(storage, bytes);
  constexpr size_t page = 4096;
  parallel_for(HLV::number_of_threads, size_t(0), (bytes + page - 1) / page,
               [storage](size_t, size_t p0, size_t p1) {
                 for (size_t p = p0; p < p1; ++p)
                   static_cast<volatile char *>(storage)[p * page] = 0;
               });
  fresh.insert(fresh.end(), std::make_move_iterator(particles.begin()),
               std::make_move_iterator(particles.end()));
  particles.swap(fresh);
}

} // namespace particle_storage
