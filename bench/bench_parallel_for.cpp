// Cost of handing a loop to the thread pool: an empty parallel loop split over every
// core, and a drift of a small bunch (where the hand-off is most of the work) on one
// thread and on all of them.  Prints the times and the ratios; asserts nothing.
//
//     build-bench/bench/bench_parallel_for
#include "bench/bench_timing.hh"
#include "beam/Bunch6d.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

template <typename F>
double microseconds_per_call(F f, int calls = 2000, int rounds = 15)
{
  return 1e6 * median_seconds_per_call(f, rounds, calls);
}

Bunch6d small_bunch(size_t n)
{
  Bunch6d b(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = b.get_particle(i);
    p.mass = 0.511, p.Q = -1, p.N = 1, p.Pc = 100;
    p.xp = 1e-3 * double(i % 7), p.yp = -1e-3 * double(i % 5);
  }
  return b;
}

} // namespace

int main()
{
  const size_t cores = HLV::max_number_of_threads;
  volatile size_t sink = 0;
  auto empty_loop = [&](size_t n) {
    return microseconds_per_call([&] {
      parallel_for(n, size_t(0), size_t(1000), [&](size_t t, size_t, size_t) { if (t > cores) sink = t; });
    });
  };
  const double empty_one = empty_loop(1), empty_all = empty_loop(cores);
  std::printf("empty parallel_for over 1000 indices: 1 thread %.2f us, %zu threads %.2f us\n",
              empty_one, cores, empty_all);

  for (size_t n : {100, 1000, 10000}) {
    Bunch6d b = small_bunch(n);
    HLV::number_of_threads = 1;
    const double one = microseconds_per_call([&] { b.drift(1e-3); });
    HLV::number_of_threads = cores;
    const double all = microseconds_per_call([&] { b.drift(1e-3); });
    std::printf("drift of %5zu particles: 1 thread %7.2f us, %zu threads %7.2f us, 1/all %5.2f\n",
                n, one, cores, all, one / all);
  }
  return 0;
}
