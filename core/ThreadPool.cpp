// The process-wide pool of worker threads behind parallel_for.
//
// Worker w prefers chunk w + 1 of a split loop (the caller runs chunk 0), so a loop
// repeated over the same data finds each chunk in the cache of the core that ran it last.
// A chunk is claimed by whoever gets to it first: after its own chunk the caller takes the
// chunks whose worker has not started yet (asleep, or descheduled on a busy machine), so a
// loop never waits for a thread that has not begun.  Each worker waits on its own ticket,
// advanced only by the caller when the worker has a chunk, next to the number of the loop
// it was posted for; a chunk records the last loop that claimed it, so a worker that
// wakes after its loop has ended finds its chunk taken and touches nothing.  Idle threads
// poll for a short while before they sleep, so that the loops of a tracking run, a few
// microseconds apart, hand over without a system call.
//
// The pool lives until the process ends and is never destroyed: a thread that the host
// leaves running at exit (a Python daemon thread inside a tracking run) still posts to its
// slots while the exit handlers run.  Its workers end with the process.
#include "core/ParallelFor.hh"

#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace {

using parallel_for_detail::Chunks;

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Long enough to bridge the serial work between the loops of one run, short enough that
// an idle pool does not hold cores for long.
constexpr auto poll_time = std::chrono::microseconds(100);

// Waits until `word` differs from `old` and returns its new value: polls first, then
// sleeps.  `sleeping` is set while the thread sleeps (or is about to), which tells the
// writer that it must notify; both sides use sequentially consistent operations, so
// either the writer sees the flag or the waiter sees the new value.
uint32_t wait_for_change(std::atomic<uint32_t> &word, uint32_t old, std::atomic<bool> &sleeping)
{
  const auto deadline = std::chrono::steady_clock::now() + poll_time;
  for (unsigned k = 1;; ++k) {
    const uint32_t v = word.load(std::memory_order_acquire);
    if (v != old)
      return v;
    cpu_relax();
    if (k % 256 == 0 && std::chrono::steady_clock::now() > deadline)
      break;
  }
  for (;;) {
    sleeping.store(true);
    const uint32_t v = word.load();
    if (v != old) {
      sleeping.store(false, std::memory_order_relaxed);
      return v;
    }
    word.wait(old);
    sleeping.store(false, std::memory_order_relaxed);
  }
}

// Everything about chunk w + 1 and its worker w.
struct alignas(64) Slot {
  std::atomic<uint32_t> ticket{0};     // advanced once per posting
  std::atomic<bool> sleeping{false};
  std::atomic<uint64_t> posted{0};     // the loop of the last posting
  std::atomic<uint64_t> claimed{0};    // the last loop in which the chunk was claimed
  std::exception_ptr error;            // of the chunk's last run, read by the caller

  bool claim(uint64_t loop)
  {
    uint64_t last = claimed.load();
    return last < loop && claimed.compare_exchange_strong(last, loop);
  }
};

void post(Slot &slot, uint64_t loop)
{
  slot.posted.store(loop, std::memory_order_release);   // after the loop's `job`
  slot.ticket.fetch_add(1);
  if (slot.sleeping.load())
    slot.ticket.notify_one();
}

// The word of the thread that owns the work a thread does: its own, or, while it runs a
// chunk of another thread's loop, that thread's.
thread_local void *own_word = nullptr;
thread_local void **borrowed_word = nullptr;

class ThreadPool {
public:
  // Makes sure that `n` workers exist; never removes any.
  void grow(size_t n)
  {
    while (workers.size() < n) {
      slots.push_back(std::make_unique<Slot>());
      Slot *slot = slots.back().get();
      const uint64_t chunk = workers.size() + 1;
      try {
        workers.emplace_back([this, slot, chunk] { work(*slot, chunk); });
      } catch (...) {
        slots.pop_back();
        throw;
      }
      started.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void run(const Chunks &chunks)
  {
    const uint64_t helpers = chunks.count - 1;
    const uint64_t loop = ++loops;
    job = chunks;
    job_word = &parallel_for_detail::owner_word();
    remaining.store(static_cast<uint32_t>(helpers), std::memory_order_relaxed);
    for (uint64_t w = 0; w < helpers; ++w)
      post(*slots[w], loop);
    std::exception_ptr first;
    try {
      chunks.run(chunks.loop, 0);
    } catch (abi::__forced_unwind &) {
      // The thread is being ended (pthread_exit), which nothing may stop; the chunks on
      // the workers still read the loop in this frame.
      wait_for_helpers();
      throw;
    } catch (...) {
      first = std::current_exception();
    }
    for (uint64_t w = 0; w < helpers; ++w)
      if (slots[w]->claim(loop))
        run_chunk(*slots[w], w + 1);
    wait_for_helpers();
    for (uint64_t w = 0; w < helpers; ++w) {
      if (!first)
        first = slots[w]->error;
      slots[w]->error = nullptr;
    }
    if (first)
      std::rethrow_exception(first);
  }

  std::atomic<size_t> started{0};

private:
  void wait_for_helpers()
  {
    for (uint32_t left = remaining.load(std::memory_order_acquire); left != 0;)
      left = wait_for_change(remaining, left, caller_sleeping);
  }

  void work(Slot &slot, uint64_t chunk)
  {
    parallel_for_detail::inside_parallel_for() = true;
    uint32_t seen = 0;
    for (;;) {
      seen = wait_for_change(slot.ticket, seen, slot.sleeping);
      if (slot.claim(slot.posted.load(std::memory_order_acquire)))
        run_chunk(slot, chunk);
    }
  }

  void run_chunk(Slot &slot, uint64_t chunk)
  {
    void **const previous = borrowed_word;
    borrowed_word = job_word;
    try {
      job.run(job.loop, chunk);
    } catch (abi::__forced_unwind &) {
      borrowed_word = previous;
      throw;
    } catch (...) {
      slot.error = std::current_exception();
    }
    borrowed_word = previous;
    if (remaining.fetch_sub(1) == 1 && caller_sleeping.load())
      remaining.notify_one();
  }

  // Written by the calling thread before it posts the tickets, read by the workers after.
  Chunks job{};
  void **job_word = nullptr;
  uint64_t loops = 0;   // split loops run so far; the calling thread's, under the loop mutex
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::thread> workers;
  std::atomic<uint32_t> remaining{0};
  std::atomic<bool> caller_sleeping{false};
};

ThreadPool &thread_pool()
{
  static ThreadPool *const pool = new ThreadPool;
  return *pool;
}

std::mutex parallel_for_mutex;

} // namespace

namespace parallel_for_detail {

std::mutex &get_parallel_for_mutex() { return parallel_for_mutex; }

bool (*may_wait_for_running_loop)() = [] { return true; };

void run_chunks(uint64_t nthreads, const Chunks &chunks)
{
  ThreadPool &pool = thread_pool();
  pool.grow(nthreads - 1);
  pool.run(chunks);
}

size_t started_workers() { return thread_pool().started.load(std::memory_order_relaxed); }

void *&owner_word() { return borrowed_word ? *borrowed_word : own_word; }

bool &inside_parallel_for()
{
  thread_local bool inside = false;
  return inside;
}

} // namespace parallel_for_detail
