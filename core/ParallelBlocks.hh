#pragma once
// Blocks of work handed out one at a time to the threads of a parallel loop, each taking
// the next block when it is done with its last.  A loop cut into one fixed share per
// thread waits for its slowest share: on a machine where another process holds a core,
// the thread sharing that core takes twice as long, and every other thread waits for it.
// The blocks a thread takes depend on timing, so a block's result must depend only on the
// block (per-block partial sums, added in block order afterwards, keep that).
#include "core/ParallelFor.hh"

#include <algorithm>
#include <atomic>
#include <cstddef>

// body(thread, block) for block = 0 ... n_blocks - 1, on up to nthreads threads; `thread`
// indexes per-thread scratch as in parallel_for.  ready(t0, t1), when given, readies the
// scratch of threads [t0, t1) on the thread that then uses it, before its first block (a
// loop run inline readies them all).
template <typename Body, typename Ready>
void parallel_blocks(size_t nthreads, size_t n_blocks, Body body, Ready ready)
{
  std::atomic<size_t> next{0};
  parallel_for(std::max<size_t>(nthreads, 1), size_t(0), std::min(std::max<size_t>(nthreads, 1), n_blocks),
               [&](size_t thread, size_t t0, size_t t1) {
                 ready(t0, t1);
                 for (size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < n_blocks;)
                   body(thread, b);
               });
}

template <typename Body>
void parallel_blocks(size_t nthreads, size_t n_blocks, Body body)
{
  parallel_blocks(nthreads, n_blocks, body, [](size_t, size_t) {});
}
