// Tracking through a linear lattice: 100 aligned drifts of 0.1 m, with one
// transport-table row after each (the lattice default) and without rows.  Prints
// particles x elements per second on one thread and on all threads, and two fair
// baselines measured in the same run: the plain drift of the bunch over the same 100
// steps (Bunch6d::drift, no lattice around it), and the memory bound (the particle bytes
// read and written once per element at the bandwidth of a plain array copy).
//
// Then one particle through 10^4 and 10^5 drifts of different lengths (table off), in
// nanoseconds per element, against a plain compiled loop over a contiguous array of the
// same lengths doing the same drift map (the particle's roots taken once, as a straight
// run of the lattice takes them), and whether both end with the same bits.  Also the run
// right after a change of one drift, which makes the lattice read every element again.
// Asserts nothing.
//
//     build-bench/bench/bench_lattice
#include "bench/bench_timing.hh"
#include "core/Settings.hh"
#include "lattice/Lattice.hh"
#include "magnets/Drift.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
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

// The drift map of one particle over each length in turn, written plainly: the bits of
// Particle::drift with the square roots of the particle taken once.
Particle plain_drifts(Particle p, const std::vector<double> &lengths)
{
  const double E = std::sqrt(p.mass * p.mass + p.Pc * p.Pc);
  const double slope = std::sqrt(1000.0 * 1000.0 + p.xp * p.xp + p.yp * p.yp);
  const double beta = std::fabs(p.Pc) / E;
  for (const double d : lengths) {
    p.x = p.x + p.xp * d;
    p.y = p.y + p.yp * d;
    p.t = p.t + slope * d / beta;
  }
  return p;
}

bool same_bits(const Particle &a, const Particle &b)
{
  return std::memcmp(&a.x, &b.x, sizeof(double)) == 0 && std::memcmp(&a.y, &b.y, sizeof(double)) == 0 &&
         std::memcmp(&a.t, &b.t, sizeof(double)) == 0;
}

void one_particle(size_t nelements)
{
  std::vector<double> lengths;
  auto lattice = std::make_shared<Lattice>();
  std::vector<std::shared_ptr<Drift>> drifts;
  for (size_t i = 0; i < nelements; ++i) {
    lengths.push_back(0.05 + 0.01 * double(i % 7));
    drifts.push_back(std::make_shared<Drift>(lengths.back()));
    lattice->append_ref(drifts.back());
  }
  lattice->set_tt_nsteps(0);
  Bunch6d b = bunch(1);
  Particle &p = b.get_particle(0);
  p.x = 0.3, p.xp = 1.7, p.y = -0.2, p.yp = -0.9, p.t = 0.1;
  HLV::number_of_threads = 1;
  const int calls = int(std::max<size_t>(3, 200000 / nelements));
  Particle out;
  const double track_s = median_seconds_per_call([&] { out = lattice->track(b).get_particle(0); }, 7, calls);
  Particle plain;
  const double plain_s = median_seconds_per_call([&] { plain = plain_drifts(b.get_particle(0), lengths); }, 7, calls);
  Drift &middle = *drifts[nelements / 2];
  int flip = 0;
  const double changed_s = median_seconds_per_call(
    [&] {
      middle.set_length(lengths[nelements / 2] + 1e-6 * (++flip % 2));
      lattice->track(b);
    },
    7, calls);
  const double n = double(nelements);
  std::printf("one particle through %zu drifts, 1 thread: lattice %.2f ns per element, plain loop over the lengths "
              "%.2f ns (ratio %.2f, same bits: %s); right after a change of one drift %.2f ns\n",
              nelements, track_s / n * 1e9, plain_s / n * 1e9, track_s / plain_s, same_bits(out, plain) ? "yes" : "NO",
              changed_s / n * 1e9);
}

} // namespace

int main()
{
  print_cpu();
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
  for (size_t nelements : {10000, 100000})
    one_particle(nelements);
  HLV::number_of_threads = HLV::max_number_of_threads;
}
