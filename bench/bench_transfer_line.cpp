// Cost of a TransferLine against a drift over the same particles in the same run, through
// Element::track_beam on one thread and on all of them; and the map of one step computed
// once per thread slot against computing it for every particle (a thread index beyond the
// slots, which keeps nothing).  Prints the times and the ratios; asserts nothing.
//
//     build-bench/bench/bench_transfer_line
#include "bench/bench_timing.hh"
#include "beam/Beam.hh"
#include "core/Settings.hh"
#include "element/TransportTable.hh"
#include "magnets/TransferLine.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

class DriftElement : public Element {
public:
  explicit DriftElement(double L) : length(L) {}
  HLV_CONCRETE_ELEMENT(DriftElement)
  double get_length() const override { return length; }
  void track0(Particle &p, int i0, int i1, int N, size_t) const override { p.drift(length * (i1 - i0) / N); }

private:
  double length;
};

template <typename F>
double milliseconds_per_call(F f, int rounds = 11)
{
  return 1e3 * median_seconds_per_call(f, rounds);
}

Bunch6d beam_of(size_t n)
{
  Bunch6d b(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = b.get_particle(i);
    p.mass = 938.272, p.Q = 1, p.N = 1, p.Pc = 1000.0 * (1.0 + 1e-3 * std::sin(double(i)));
    p.x = std::cos(0.7 * double(i)), p.xp = 0.1 * std::sin(1.3 * double(i));
    p.y = std::sin(0.9 * double(i)), p.yp = 0.1 * std::cos(1.1 * double(i));
  }
  return b;
}

// A 50-row table over 10 m with smooth Twiss functions.
MatrixNd twiss_table()
{
  MatrixNd M(50, 11);
  for (int i = 0; i < 50; ++i) {
    const double s = 10.0 * i / 49.0;
    const double row[11] = {s, 5 + 2 * std::sin(s), -std::cos(s), 0.05 * s, 6 - 2 * std::sin(s), std::cos(s),
                            0.04 * s, 0.3 * std::sin(0.5 * s), 0.15 * std::cos(0.5 * s), 0, 0};
    for (int j = 0; j < 11; ++j)
      M(i, j) = row[j];
  }
  return M;
}

} // namespace

int main()
{
  const size_t n = 200000;
  const Bunch6d bunch = beam_of(n);
  TransferLine line(twiss_table(), 1000.0, 1.5, -2.0, 1e-3);
  DriftElement drift(10.0);
  const size_t saved = HLV::number_of_threads;
  for (const size_t threads : {size_t(1), HLV::max_number_of_threads}) {
    HLV::number_of_threads = threads;
    for (const int steps : {1, 10}) {
      line.set_nsteps(steps);
      drift.set_nsteps(steps);
      auto run = [&](Element &e) {
        return milliseconds_per_call([&] {
          Beam beam(bunch);
          e.track_beam(beam);
        });
      };
      const double t_line = run(line), t_drift = run(drift);
      std::printf("%zu particles, %2d step(s), %3zu thread(s): TransferLine %8.2f ms, drift %8.2f ms, ratio %5.2f\n",
                  n, steps, threads, t_line, t_drift, t_line / t_drift);
    }
  }
  HLV::number_of_threads = saved;

  std::vector<Particle> particles = bunch.get_particles();
  auto per_particle = [&](size_t thread) {
    return milliseconds_per_call([&] {
      for (auto &p : particles)
        line.track0(p, 3, 4, 10, thread);
    });
  };
  const double kept = per_particle(0), each = per_particle(HLV::max_number_of_threads + 1);
  std::printf("one thread, one step: map kept per slot %8.2f ms, computed per particle %8.2f ms, ratio %5.2f\n", kept,
              each, each / kept);
  return 0;
}
