#pragma once
// A long computation made for the caller (a field table, the potentials of a map) that
// holds the interpreter and must still stop on Ctrl-C: its work goes out in blocks, as
// parallel_blocks hands them out, and the calling thread asks for an interruption after
// each block it ends.  Once one has come, the other threads take no further block, and the
// interruption (TrackingInterrupted) reaches the caller after every thread has ended.  So
// blocks of a few milliseconds keep the answer to Ctrl-C well inside half a second.  The
// computation must build into storage of its own, which the caller commits only when the
// call returns, so that an interrupted one leaves everything as it was.
#include "core/ParallelBlocks.hh"
#include "element/Interruption.hh"

#include <atomic>
#include <cstddef>

// What the threads of one such call share: the calling thread asks for an interruption
// when it ends a piece of work, and once one has come no thread starts another.
class InterruptionGate {
public:
  bool closed() const { return stop.load(std::memory_order_relaxed); }
  // Thread 0 runs on the calling thread, the only one whose check can answer.
  void ask(size_t thread)
  {
    if (thread != 0)
      return;
    try {
      HLV::check_for_interruption();
    } catch (...) {
      stop.store(true, std::memory_order_relaxed);
      throw;
    }
  }

private:
  std::atomic<bool> stop{false};
};

// body(thread, block) for block = 0 ... n_blocks - 1 on up to nthreads threads, `thread`
// indexing per-thread scratch as in parallel_for.
template <typename Body>
void interruptible_blocks(size_t nthreads, size_t n_blocks, Body body)
{
  InterruptionGate gate;
  parallel_blocks(nthreads, n_blocks, [&](size_t thread, size_t block) {
    if (gate.closed())
      return;
    body(thread, block);
    gate.ask(thread);
  });
}
