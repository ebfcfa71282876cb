#pragma once
// Sums over the particles of a bunch that come out the same bits for any thread count, as
// the binned effects need them (charge profiles, a bunch's charge and mean time).  The
// particles are cut into fixed blocks whose size depends on the width of the sum only;
// each block adds its particles into a partial sum of its own, the threads taking the
// blocks as they come free, and the partial sums are then added in block order.
#include "core/ParallelBlocks.hh"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace block_sums {

// Particles per block: enough that the partial sums stay a small share of the bunch's
// memory.
inline size_t block_size(size_t width) { return std::max<size_t>(16384, 8 * width); }

} // namespace block_sums

// The sum over particles [0, n) of `width` values: add(i0, i1, partial) adds particles
// [i0, i1) into partial[0 .. width), which starts at zero.  The total is returned in the
// first `width` values of `scratch`, which keeps its capacity from call to call.
template <typename Add>
const double *sum_in_blocks(std::vector<double> &scratch, size_t nthreads, size_t n, size_t width, Add &&add)
{
  const size_t block = block_sums::block_size(width), nblocks = (n + block - 1) / block;
  scratch.resize((nblocks + 1) * width);
  double *total = scratch.data();
  parallel_blocks(nthreads, nblocks, [&](size_t, size_t b) {
    double *partial = total + (b + 1) * width;
    std::fill(partial, partial + width, 0.0);
    add(b * block, std::min(n, (b + 1) * block), partial);
  });
  std::fill(total, total + width, 0.0);
  for (size_t b = 0; b < nblocks; ++b) {
    const double *partial = total + (b + 1) * width;
    for (size_t k = 0; k < width; ++k)
      total[k] += partial[k];
  }
  return total;
}
