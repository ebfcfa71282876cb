// Particle-steps per second of field integration through a ConstantField (E and B both
// set, 1 m in 100 steps) for the leapfrog, rk2, rkf45 and the analytic push, on one
// thread and on all threads.  The baseline, measured in the same run on the same beam and
// steps, is the straight drift of Element tracking (a field-free step map), so the ratios
// read as "cost of one integrated step in drift steps".
#include "core/Settings.hh"
#include "element/ConstantField.hh"
#include "element/TransportTable.hh"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int STEPS = 100;
constexpr size_t PARTICLES = 20000;

class DriftSteps : public Element {
public:
  DriftSteps() : Element(STEPS) {}
  HLV_CONCRETE_ELEMENT(DriftSteps)
  double get_length() const override { return 1.0; }
  void track0(Particle &p, int i0, int i1, int N, size_t) const override
  {
    for (int i = i0; i < i1; ++i)
      p.drift(1.0 / N);
  }
};

Beam make_beam()
{
  Bunch6d b(PARTICLES);
  for (size_t i = 0; i < PARTICLES; ++i) {
    Particle &p = b.get_particle(i);
    p = Particle(std::sin(0.1 * i), std::cos(0.3 * i), std::cos(0.7 * i), std::sin(0.5 * i), 0.0, 100.0 + 0.001 * i);
    p.mass = 938.27208816;
    p.Q = 1.0;
    p.N = 1.0;
  }
  return Beam(b);
}

// Particle-steps per second, best of three runs.
double rate(Element &e, size_t threads)
{
  HLV::number_of_threads = threads;
  double best = 0.0;
  for (int run = 0; run < 3; ++run) {
    Beam beam = make_beam();
    const auto t0 = std::chrono::steady_clock::now();
    e.track_beam(beam);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, double(PARTICLES) * STEPS / s);
  }
  return best;
}

} // namespace

int main()
{
  const size_t all = HLV::max_number_of_threads;
  DriftSteps drift;
  const double base1 = rate(drift, 1), baseN = rate(drift, all);
  std::printf("%-10s %8s %16s %12s %14s\n", "algorithm", "threads", "steps/s", "vs drift", "vs 1 thread");
  std::printf("%-10s %8d %16.4g %12s %14s\n", "drift", 1, base1, "1", "1");
  std::printf("%-10s %8zu %16.4g %12s %14.3g\n", "drift", all, baseN, "1", baseN / base1);
  for (const char *name : {"leapfrog", "rk2", "rkf45", "analytic"}) {
    ConstantField field(1.0);
    field.set_nsteps(STEPS);
    field.set_static_Efield(1e5, 0.0, 1e6);
    field.set_static_Bfield(0.01, 0.02, 0.05);
    field.set_odeint_algorithm(name);
    const double r1 = rate(field, 1), rN = rate(field, all);
    std::printf("%-10s %8d %16.4g %12.3g %14s\n", name, 1, r1, r1 / base1, "1");
    std::printf("%-10s %8zu %16.4g %12.3g %14.3g\n", name, all, rN, rN / baseN, rN / r1);
  }
  HLV::number_of_threads = all;
}
