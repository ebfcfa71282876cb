#pragma once
// parallel_for cuts an index range into contiguous chunks, one per thread, and runs them
// on the process-wide thread pool.  Loop bodies are called as body(thread, i0, i1) and
// process exactly i0 <= i < i1; `thread` indexes per-thread scratch storage sized by the
// thread count passed in.  One parallel loop runs at a time in the process (one mutex,
// held for the whole call); the first exception raised in a chunk (in chunk order) is
// rethrown after every chunk has ended.  A loop started from inside a running loop (a
// Python override called on a worker, say) runs inline on its own thread, as one chunk
// with thread index 0, instead of waiting for workers that are busy with the outer loop.
// A thread count of 0 is read as 1.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <type_traits>
#include <vector>

namespace parallel_for_detail {

std::mutex &get_parallel_for_mutex();
void resize_thread_pool(unsigned long n);
std::future<void> enqueue_task(std::function<void()> task);

// True on a thread that is running a parallel loop or one of its chunks.
bool &inside_parallel_for();

class InsideGuard {
public:
  InsideGuard() : previous(inside_parallel_for()) { inside_parallel_for() = true; }
  ~InsideGuard() { inside_parallel_for() = previous; }
  InsideGuard(const InsideGuard &) = delete;
  InsideGuard &operator=(const InsideGuard &) = delete;

private:
  bool previous;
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
  std::lock_guard<std::mutex> lock(parallel_for_detail::get_parallel_for_mutex());
  parallel_for_detail::InsideGuard inside;
  const uint64_t c = N < nthreads ? N : static_cast<uint64_t>(nthreads);
  if (c == 1) {
    body(0, begin, end);
    return;
  }
  parallel_for_detail::resize_thread_pool(nthreads);
  std::vector<std::future<void>> futures;
  futures.reserve(c);
  std::exception_ptr first;
  try {
    for (uint64_t i = 0; i < c; ++i) {
      // Bounds i*N/c in 128 bits, so that no product overflows whatever N is.
      const T i0 = static_cast<T>(begin + static_cast<T>(static_cast<unsigned __int128>(i) * N / c));
      const T i1 = static_cast<T>(begin + static_cast<T>(static_cast<unsigned __int128>(i + 1) * N / c));
      futures.push_back(parallel_for_detail::enqueue_task([body, i, i0, i1]() mutable {
        parallel_for_detail::InsideGuard chunk_inside;
        body(i, i0, i1);
      }));
    }
  } catch (...) {
    // Queuing failed part-way: the chunks already queued may use what the body captured
    // by reference, so they are waited for before the failure leaves this frame.
    first = std::current_exception();
  }
  for (auto &f : futures) {
    f.wait();
    try {
      f.get();
    } catch (...) {
      if (!first)
        first = std::current_exception();
    }
  }
  futures.clear();
  if (first)
    std::rethrow_exception(first);
}
