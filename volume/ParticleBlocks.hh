#pragma once
// The particles of a bunch handed out in small blocks to the threads of one parallel
// loop.  Each thread works through its own contiguous share first (the one the static
// split would give it), then takes the blocks other threads have not reached yet: a
// thread descheduled on a busy machine, or a share of costlier particles (not yet
// created, lost early, in a stronger field), no longer holds up the whole loop.  A
// particle's motion does not depend on which thread moves it, so neither do the results.
//
// One counter per share, each on its own cache line: the owner's claims touch only its
// own line until it runs out of work.
#include <atomic>
#include <cstddef>
#include <vector>

class ParticleBlocks {
public:
  explicit ParticleBlocks(size_t nthreads) : shares(nthreads == 0 ? 1 : nthreads) {}

  // Hands out [0, n) anew, in blocks of up to 64 particles, some 8 or more per share (a
  // few costly particles still spread over the threads).  Not while a loop takes blocks.
  void reset(size_t n)
  {
    const size_t m = shares.size();
    const size_t per_share = n / m;
    block = per_share / 8 > 64 ? 64 : per_share / 8 > 1 ? per_share / 8 : 1;
    for (size_t t = 0; t < m; ++t) {
      // t * n / m without overflow for any n.
      shares[t].next.store(static_cast<size_t>(static_cast<unsigned __int128>(t) * n / m), std::memory_order_relaxed);
      shares[t].end = static_cast<size_t>(static_cast<unsigned __int128>(t + 1) * n / m);
    }
  }

  // The next block [i0, i1) for `thread` (< the thread count); false once every block
  // has been taken.
  bool take(size_t thread, size_t &i0, size_t &i1)
  {
    const size_t m = shares.size();
    for (size_t k = 0; k < m; ++k) {
      Share &s = shares[thread + k < m ? thread + k : thread + k - m];
      if (s.next.load(std::memory_order_relaxed) >= s.end)
        continue;
      i0 = s.next.fetch_add(block, std::memory_order_relaxed);
      if (i0 < s.end) {
        i1 = i0 + block < s.end ? i0 + block : s.end;
        return true;
      }
    }
    return false;
  }

  size_t block_size() const { return block; }

private:
  struct alignas(64) Share {
    std::atomic<size_t> next{0};
    size_t end = 0;
  };
  std::vector<Share> shares;
  size_t block = 1;
};
