// Tracking through a linear lattice: 100 aligned drifts of 0.1 m, with one
// transport-table row after each (the lattice default) and without rows.  Prints
// particles x elements per second on one thread and on all threads, and two fair
// baselines measured in the same run: the plain drift of the bunch over the same 100 steps (Bunch6d::drift, no lattice
// around it), and the memory bound (the particle bytes read and written once per element
// at the bandwidth of a plain array copy).  Asserts nothing.
//
//     build-bench/bench/bench_lattice
#include "bench/bench_timing.hh"
#include "core/Settings.hh"
#include "lattice/Lattice.hh"
#include "magnets/Drift.hh"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

template <typename F>
double median_seconds(F f, int rounds = 5)
{
  return median_seconds_per_call(f, rounds);
}

Bunch6d bunch(size_t n)
{
  Bunch6d b(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = b.get_particle(i);
    p.mass = 0.511, p.Q = -1, p.N = 1, p.Pc = 100;
    p.x = 1e-3 * double(i % 11), p.xp = 1e-3 * double(i % 7), p.yp = -1e-3 * double(i % 5);
  }
  return b;
}

} // namespace

int main()
{
  const int nelements = 100;
  auto lattice = std::make_shared<Lattice>();
  for (int i = 0; i < nelements; ++i)
    lattice->append(std::make_shared<Drift>(0.1));
  auto no_rows = std::static_pointer_cast<Lattice>(lattice->clone());
  no_rows->set_tt_nsteps(0);

  for (size_t n : {1000, 100000, 1000000}) {
    const Bunch6d b = bunch(n);
    const double work = double(n) * nelements;
    // Memory bound: one read and one write of every particle per element.
    std::vector<Particle> from(b.get_particles()), to(n);
    const double copy = median_seconds([&] { std::memcpy(to.data(), from.data(), n * sizeof(Particle)); });
    std::printf("%zu particles x %d elements (copy of the particles: %.2f GB/s)\n", n, nelements,
                2.0 * n * sizeof(Particle) / copy / 1e9);
    for (size_t threads : {size_t(1), HLV::max_number_of_threads}) {
      HLV::number_of_threads = threads;
      const double lattice_s = median_seconds([&] { lattice->track(b); });
      const double no_rows_s = median_seconds([&] { no_rows->track(b); });
      const double drift_s = median_seconds([&] {
        Bunch6d c = b;
        for (int i = 0; i < nelements; ++i)
          c.drift(0.1);
      });
      std::printf("  %2zu threads: lattice %.3g particle-elements/s (%.3g without rows), plain drifts %.3g/s "
                  "(ratios %.2f, %.2f), memory bound %.3g/s (ratio %.2f without rows)\n",
                  threads, work / lattice_s, work / no_rows_s, work / drift_s, lattice_s / drift_s,
                  no_rows_s / drift_s, work / (copy * nelements), no_rows_s / (copy * nelements));
    }
  }
  HLV::number_of_threads = HLV::max_number_of_threads;
}
