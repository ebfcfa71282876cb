// The solenoid's r-z field table: its build time on one thread and on every thread (the
// build is one exact field evaluation per node, 501 x 1001 nodes), and what it buys: a
// field query from the table against the exact field at the same points.
#include "core/Settings.hh"
#include "magnets/Solenoid.hh"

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

int main()
{
  gsl_set_error_handler_off();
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
  return 0;
}
