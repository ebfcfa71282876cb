// The solenoid's r-z field table: its build time on one thread and on every thread (the
// build is one exact field evaluation per node, 501 x 1001 nodes), and what it buys: a
// field query from the table against the exact field at the same points.  Then what the
// build spends its time on, the three complete elliptic integrals of a sheet end, against
// the Legendre forms of Boost; and a query as a volume makes it, one point at a time
// through the volume, against the element's own query over an array of points.
#include "bench_timing.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "magnets/EllipticIntegrals.hh"
#include "magnets/Solenoid.hh"
#include "volume/Volume.hh"

#include <gsl/gsl_errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of three builds: the first field query of a new solenoid builds its table.
double build_time(size_t threads)
{
  HLV::number_of_threads = threads;
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const Solenoid s(0.5, 1.0, 0.02, 0.03, 2);
    const auto t0 = std::chrono::steady_clock::now();
    volatile double b = s.get_field(1.0, 0.0, 100.0, 0.0).second[2];
    (void)b;
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

} // namespace

// K, E and Pi of one modulus, as a sheet end needs them, over moduli and characteristics
// across their ranges.
void elliptic_integrals()
{
  constexpr int n = 20000;
  double sink = 0.0;
  const auto each = [&](auto integrals) {
    return median_seconds_per_call([&] {
      for (int i = 0; i < n; ++i) sink += integrals(0.999 * i / n, 0.98 * ((i * 7919) % n) / n);
    }, 5) / n;
  };
  const double ours = each([](double k, double c) {
    const elliptic::Complete e = elliptic::complete(k, c);
    return e.K + e.E + e.Pi;
  });
  const double legendre = each([](double k, double c) { return elliptic::K(k) + elliptic::E(k) + elliptic::Pi(c, k); });
  std::printf("K, E and Pi of one modulus: %.3f us, Boost's Legendre forms %.3f us, ratio %.1f  (%g)\n", 1e6 * ours,
              1e6 * legendre, legendre / ours, sink);
}

// Per evaluation on one thread, the table built: the scalar query of a volume holding the
// solenoid (what its integrator asks per particle and stage) and the array query.
void volume_queries()
{
  HLV::number_of_threads = 1;
  const auto s = std::make_shared<Solenoid>(0.5, 1.0, 0.02, 0.03, 2);
  Volume volume;
  volume.add_ref(s, 0.0, 0.0, 0.0);
  constexpr Eigen::Index n = 100000;
  VectorNd x(n), y(n), z(n), t = VectorNd::Zero(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    x[i] = 0.2 * double(i % 97) - 9.0;
    y[i] = 0.1 * double(i % 89) - 4.0;
    z[i] = -50.0 + 0.006 * double(i);
  }
  double sink = volume.get_field(0.0, 0.0, 250.0, 0.0).second[2];   // builds the table
  const double scalar = median_seconds_per_call([&] {
    for (Eigen::Index i = 0; i < n; ++i) sink += volume.get_field(x[i], y[i], z[i], 0.0).second[2];
  }, 5) / double(n);
  const double array = median_seconds_per_call([&] { sink += s->get_field(x, y, z, t).second(n - 1, 2); }, 5) / double(n);
  std::printf("field query, 1 thread: through the volume %.3f us, array of points %.3f us, ratio %.2f  (%g)\n",
              1e6 * scalar, 1e6 * array, scalar / array, sink);
  // A new solenoid's first query inside a parallel loop, as a volume run meets it.
  HLV::number_of_threads = HLV::max_number_of_threads;
  const double first = median_seconds_per_call([&] {
    const Solenoid s2(0.5, 1.0, 0.02, 0.03, 2);
    parallel_for(HLV::number_of_threads, 0, 64, [&](size_t, int i0, int i1) {
      for (int i = i0; i < i1; ++i) sink += s2.get_field(1.0, 0.0, 100.0 + i, 0.0).second[2];
    });
  }, 3);
  std::printf("first query inside a parallel loop (the table built on one thread): %.3f s\n", first);
}

int main()
{
  gsl_set_error_handler_off();
  print_cpu();
  const size_t all = HLV::max_number_of_threads;
  const double t1 = build_time(1), tn = build_time(all);
  const double nodes = double(Solenoid::Nr * Solenoid::Nz);
  std::printf("table build, 2 sheets, %.0f nodes\n", nodes);
  std::printf("  1 thread:   %8.3f s  (%.2f us per node)\n", t1, 1e6 * t1 / nodes);
  std::printf("  %zu threads: %8.3f s  speed-up %.2f (ideal %zu)\n", all, tn, t1 / tn, all);

  HLV::number_of_threads = 1;
  const Solenoid s(0.5, 1.0, 0.02, 0.03, 2);
  s.get_field(1.0, 0.0, 100.0, 0.0);
  std::vector<double> r(100000), z(100000);
  for (size_t i = 0; i < r.size(); ++i) {
    r[i] = 0.53 * double(i % 97);
    z[i] = -300.0 + 0.0071 * double(i);
  }
  double sink = 0.0;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < r.size(); ++i) sink += s.get_field(r[i], 0.0, z[i] + 250.0, 0.0).second[2];
  sink = 0.0;   // kept only so that the loops are not optimised away
  const double lookup = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < r.size(); ++i) sink += s.get_field_exact(r[i], z[i]).second;
  const double exact = seconds_since(t0);
  std::printf("field query, 1 thread: table %.3f us, exact %.3f us, ratio %.1f  (%g)\n", 1e6 * lookup / double(r.size()),
              1e6 * exact / double(r.size()), exact / lookup, sink);
  elliptic_integrals();
  volume_queries();
  return 0;
}
