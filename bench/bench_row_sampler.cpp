// The cost of one transport-table row of 10^6 particles, on one thread and on all threads:
//   * the row as a pass of its own (Bunch6d::get_info, what TransportTable::append takes);
//   * the row taken chunk by chunk (RowSampler) during a pass that has just moved each chunk
//     (Particle::drift, which reads both cache lines of each record: the element's work, its
//     particles in cache when add_chunk reads them): the pass with add_chunk less the same
//     pass without, then finish() with the previous row as hint, and finish() with a hint
//     that proves too high (the extents then read the particles once more);
// against the memory-bound time of one read of every particle record (both cache lines),
// measured in the same run, and the drift pass itself.  The sampler is hinted with the
// previous row, as a row after an element is; the line "extents from the chunks" says
// whether finish() needed a read of the particles of its own.  Asserts nothing.
//
//     build-bench/bench/bench_row_sampler [particles]
#include "beam/RowSampler.hh"
#include "bench/bench_timing.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using statistics_detail::block_size;

double median_seconds(auto f) { return median_seconds_per_call(f, 9); }

// The process's CPU time [s]: set against the wall time of a pass on all threads, it shows
// whether the threads had their cores (a shared machine takes some away).
double cpu_seconds()
{
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

Bunch6d gaussian_bunch(size_t n)
{
  Bunch6d b(n);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> g;
  for (size_t i = 0; i < n; ++i) {
    Particle &p = b.get_particle(i);
    p = Particle(g(rng), 0.5 * g(rng), g(rng), 0.5 * g(rng), g(rng), 2000.0 * (1.0 + 1e-3 * g(rng)));
    p.mass = 938.272, p.Q = 1.0, p.N = 1.0;
    p.set_id(int(i));
  }
  return b;
}

// One read of both cache lines of every record: what any pass over the particles costs at
// least.  The sum keeps the reads from being dropped.
double read_records(const Bunch6d &b)
{
  const Particle *p = b.get_particles().data();
  std::atomic<double> total{0.0};
  parallel_for(HLV::number_of_threads, size_t(0), b.size(), [&](size_t, size_t i0, size_t i1) {
    double s = 0.0;
    for (size_t i = i0; i < i1; ++i)
      s += p[i].x + p[i].Pc;
    total.fetch_add(s);
  });
  return total.load();
}

// A drift of every chunk, the chunks taken as they come free, each handed to `then` right
// after its particles have moved.
template <typename Then>
void drift_chunks(Bunch6d &b, double L, Then then)
{
  Particle *p = b.get_particles().data();
  statistics_detail::for_each_block(b.size(), [&](size_t c, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      p[i].drift(L);
    then(c, p + i0, i1 - i0);
  });
}

} // namespace

int main(int argc, char **argv)
{
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  Bunch6d b = gaussian_bunch(n);
  RowSampler sampler;
  std::printf("one row of %zu particles (%.0f MB of records); medians of 9\n", n,
              double(n * sizeof(Particle)) / 1e6);
  {
    // The moments kernel alone on one chunk in cache, on this thread: what a row costs per
    // particle beyond the element's own pass, before the extents.
    const Particle *p = b.get_particles().data();
    const size_t m = std::min(block_size, n);
    volatile double sink = 0.0;
    const double kernel = median_seconds_per_call(
        [&] { sink = sink + bunch6d_stats::particle_block_moments(p, m, nullptr, nullptr).var[0]; }, 9, 200);
    std::printf("moments kernel on a chunk in cache: %.2f ns per particle\n", kernel / double(m) * 1e9);
  }
  for (size_t threads : {size_t(1), HLV::max_number_of_threads}) {
    HLV::number_of_threads = threads;
    volatile double sink = 0.0;
    const double read = median_seconds([&] { sink = sink + read_records(b); });
    const double get_info = median_seconds([&] { sink = sink + b.get_info().sigma_x; });
    // The drifts go back and forth so that the bunch, and the hint, stay as they are.
    double L = 0.1;
    const auto flip = [&] { return L = -L; };
    const double drift = median_seconds([&] { drift_chunks(b, flip(), [](size_t, const Particle *, size_t) {}); });
    Bunch6d_info hint = b.get_info();
    const double cpu0 = cpu_seconds();
    const double drift_and_chunks = median_seconds([&] {
      sampler.start(b, &hint);
      drift_chunks(b, flip(), [&](size_t c, const Particle *p, size_t m) { sampler.add_chunk(c, p, m); });
    });
    const double cpu_per_pass = (cpu_seconds() - cpu0) / 9.0;
    const auto add_chunks = [&](const Bunch6d_info &h) {
      sampler.start(b, &h);
      for (size_t c = 0; c < sampler.chunk_count(); ++c)
        sampler.add_chunk(c, b.get_particles().data() + c * block_size, std::min(block_size, n - c * block_size));
    };
    const auto finish_time = [&](const Bunch6d_info &h) {
      return median_seconds([&] {
        add_chunks(h);
        sink = sink + sampler.finish(b).sigma_x;
      }) - median_seconds([&] { add_chunks(h); });
    };
    Bunch6d_info too_high = hint;
    too_high.rmax90 *= 10.0, too_high.xmax90 *= 10.0, too_high.ymax90 *= 10.0;
    const double finish = finish_time(hint), finish_too_high = finish_time(too_high);
    add_chunks(hint);
    sampler.finish(b);
    const double chunks = drift_and_chunks - drift, row = chunks + finish;
    std::printf("%2zu thread(s): one read of the records %7.3f ms (%.1f GB/s)\n", threads, read * 1e3,
                double(n * sizeof(Particle)) / read / 1e9);
    std::printf("    row as a pass of its own (get_info)   %7.3f ms  = %5.2f reads of the records\n", get_info * 1e3,
                get_info / read);
    std::printf("    row during the pass: add_chunk        %7.3f ms  = %5.2f reads (%.1f us per chunk of %zu)\n",
                chunks * 1e3, chunks / read, chunks / double(sampler.chunk_count()) * threads * 1e6, block_size);
    std::printf("      (the pass with add_chunk: %.3f ms wall, %.3f ms of CPU per thread)\n", drift_and_chunks * 1e3,
                cpu_per_pass / double(threads) * 1e3);
    std::printf("                         finish()         %7.3f ms  = %5.2f reads; extents from the chunks: %s\n",
                finish * 1e3, finish / read, sampler.extents_from_chunks() ? "yes" : "no");
    std::printf("      finish() after a hint too high       %7.3f ms  = %5.2f reads\n", finish_too_high * 1e3,
                finish_too_high / read);
    std::printf("    row during the pass in all            %7.3f ms  = %5.2f reads, %.2f of get_info\n", row * 1e3,
                row / read, row / get_info);
    std::printf("    drift pass %7.3f ms: its speed with a row after it %.2f (get_info) and %.2f (during the pass)\n",
                drift * 1e3, drift / (drift + get_info), drift / (drift + row));
  }
  HLV::number_of_threads = HLV::max_number_of_threads;
}
