#pragma once
// parallel_for cuts an index range into contiguous chunks, one per thread, and runs them
// on the process-wide thread pool.  Loop bodies are called as body(thread, i0, i1) and
// process exactly i0 <= i < i1; `thread` indexes per-thread scratch storage sized by the
// thread count passed in.  With c = min(N, nthreads) chunks, chunk i covers
// [begin + i*N/c, begin + (i+1)*N/c); the calling thread runs chunk 0 itself and a range
// of one chunk never touches the pool.  One parallel loop runs at a time in the process
// (one mutex, held for the whole call); the first exception raised in a chunk (in chunk
// order) is rethrown after every chunk has ended.  A loop started from inside a running
// loop (a Python override called on a worker, say) runs inline on its own thread, as one
// chunk with thread index 0, instead of waiting for workers that are busy with the outer
// loop; so does a loop whose thread may not wait for the one running now (below).  A
// thread count of 0 is read as 1.
//
// The loop is handed to the pool by address (the body stays in the caller's frame), so a
// call allocates nothing; workers are started once, kept, and only added when a loop asks
// for more threads than ever before.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace parallel_for_detail {

std::mutex &get_parallel_for_mutex();

// True on a thread that is running a parallel loop or one of its chunks.
bool &inside_parallel_for();

// A word that a layer above keeps per thread, for what belongs to the work that thread
// started (the Python binding keeps there the failure of a script's code and an
// interruption, which belong to the run whose override raised them).  While a worker runs
// a chunk of a loop, it sees the word of the thread that started the loop, so the chunk's
// work counts as that thread's.
void *&owner_word();

// Whether the calling thread may block until the loop running now ends.  A thread that
// holds a lock the running loop's chunks wait for (the Python interpreter lock, while a
// tracking run calls Python overrides on the pool) must not: its loop runs inline on its
// own thread instead.  The Python module installs its test at import; the default always
// waits.
extern bool (*may_wait_for_running_loop)();

class InsideGuard {
public:
  InsideGuard() : previous(inside_parallel_for()) { inside_parallel_for() = true; }
  ~InsideGuard() { inside_parallel_for() = previous; }
  InsideGuard(const InsideGuard &) = delete;
  InsideGuard &operator=(const InsideGuard &) = delete;

private:
  bool previous;
};

// One split loop as the pool sees it: run(loop, i) runs chunk i of the loop at `loop`.
struct Chunks {
  void (*run)(const void *loop, uint64_t chunk);
  const void *loop;
  uint64_t count;
};

// Runs chunks 1 .. count-1 on workers and chunk 0 on the calling thread, waits for all of
// them and rethrows the first exception in chunk order.  The pool first grows to serve
// `nthreads` threads.  Called with the parallel-loop mutex held.
void run_chunks(uint64_t nthreads, const Chunks &chunks);

// Worker threads started since the process began (they are never stopped before exit).
size_t started_workers();

template <typename T, typename Body>
struct Loop {
  Body *body;
  T begin;
  uint64_t N, c;

  static void run(const void *self, uint64_t i)
  {
    const Loop &l = *static_cast<const Loop *>(self);
    // Bounds i*N/c in 128 bits, so that no product overflows whatever N is.
    const T i0 = static_cast<T>(l.begin + static_cast<T>(static_cast<unsigned __int128>(i) * l.N / l.c));
    const T i1 = static_cast<T>(l.begin + static_cast<T>(static_cast<unsigned __int128>(i + 1) * l.N / l.c));
    (*l.body)(i, i0, i1);
  }
};

} // namespace parallel_for_detail

template <typename T, typename Body>
void parallel_for(size_t nthreads, T begin, T end, Body body)
{
  static_assert(std::is_integral_v<T>, "parallel_for runs over an integer range");
  if (!(begin < end))
    return;
  const uint64_t N = static_cast<uint64_t>(end) - static_cast<uint64_t>(begin);
  if (nthreads == 0)
    nthreads = 1;
  if (parallel_for_detail::inside_parallel_for()) {
    body(0, begin, end);
    return;
  }
  std::unique_lock<std::mutex> lock(parallel_for_detail::get_parallel_for_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    if (!parallel_for_detail::may_wait_for_running_loop()) {
      parallel_for_detail::InsideGuard inside;
      body(0, begin, end);
      return;
    }
    lock.lock();
  }
  parallel_for_detail::InsideGuard inside;
  const uint64_t c = N < nthreads ? N : static_cast<uint64_t>(nthreads);
  if (c == 1) {
    body(0, begin, end);
    return;
  }
  const parallel_for_detail::Loop<T, Body> loop{&body, begin, N, c};
  parallel_for_detail::run_chunks(nthreads, {&parallel_for_detail::Loop<T, Body>::run, &loop, c});
}
