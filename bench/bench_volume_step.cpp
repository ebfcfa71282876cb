// The cost of a volume's time step per particle against a plain compiled Boris pusher on
// the same solenoid field table.
//
// 10^5 electrons of 10 MeV/c through a volume holding a solenoid of 0.5 m and a drift of
// 0.5 m, 100 steps of 5 mm/c, tracked by the volume with the "leapfrog" integrator (and
// any other named on the command line), against a loop that pushes the same particles by the same steps with one
// Boris kick per step in the solenoid's own field query (its r-z table; zero field in the
// drift), with no aperture, plane or lifetime test.  The volume asks its field for a block
// of particles at a time (one call per element and step), the pusher point by point.  Printed per method: nanoseconds per
// particle-step on one thread and on all threads, the ratio to the pusher on one thread,
// and the parallel efficiency (the speed-up over one thread divided by the thread count).
// Medians of the repeats.
//
//     build/bench/bench_volume_step [particles] [repeats] [more integrators: rk2 rk4 ...]
#include "bench_timing.hh"
#include "beam/Bunch6dT.hh"
#include "core/Constants.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "magnets/Drift.hh"
#include "magnets/Solenoid.hh"
#include "volume/Volume.hh"

#include <gsl/gsl_errno.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double PZ = 10.0;      // MeV/c
constexpr double DT_MM = 5.0;    // mm/c
constexpr int STEPS = 100;
constexpr double C_LIGHT = 299792458.0;

Bunch6dT electrons(size_t n)
{
  std::mt19937_64 rng(1);
  std::normal_distribution<double> mm(0.0, 1.0), mev(0.0, 0.01);
  MatrixNd M = MatrixNd::Zero(Eigen::Index(n), 6);
  for (Eigen::Index i = 0; i < Eigen::Index(n); ++i) {
    M(i, 0) = mm(rng);
    M(i, 1) = mev(rng);
    M(i, 2) = mm(rng);
    M(i, 3) = mev(rng);
    M(i, 5) = PZ;
  }
  return Bunch6dT(HLV::electronmass, 1e9, -1.0, M);
}

// The pushed particles, one array per coordinate.
struct Particles {
  std::vector<double> x, y, z, px, py, pz;
  explicit Particles(const Bunch6dT &b)
  {
    for (const ParticleT &p : b.get_particles()) {
      x.push_back(p.X);
      y.push_back(p.Y);
      z.push_back(p.Z);
      px.push_back(p.Px);
      py.push_back(p.Py);
      pz.push_back(p.Pz);
    }
  }
};

// Kick then drift, STEPS times, each particle on its own.
void boris(Particles &q, const Solenoid &solenoid, double solenoid_mm, size_t threads)
{
  const double mass = HLV::electronmass, k = -1.0 / 1e9, dt = DT_MM;
  parallel_for(threads, size_t(0), q.x.size(), [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      double x = q.x[i], y = q.y[i], z = q.z[i], px = q.px[i], py = q.py[i], pz = q.pz[i];
      const double E = std::sqrt(mass * mass + px * px + py * py + pz * pz);
      for (int j = 0; j < STEPS; ++j) {
        if (z >= 0.0 && z < solenoid_mm) {
          const StaticVector<3> B = solenoid.get_field(x, y, z, j * dt).second;
          const double f = 0.5 * dt * k * C_LIGHT / E;
          const double tx = B[0] * f, ty = B[1] * f, tz = B[2] * f;
          const double s = 2.0 / (1.0 + tx * tx + ty * ty + tz * tz);
          const double ux = px + (py * tz - pz * ty), uy = py + (pz * tx - px * tz), uz = pz + (px * ty - py * tx);
          px += s * (uy * tz - uz * ty);
          py += s * (uz * tx - ux * tz);
          pz += s * (ux * ty - uy * tx);
        }
        x += px / E * dt;
        y += py / E * dt;
        z += pz / E * dt;
      }
      q.x[i] = x, q.y[i] = y, q.z[i] = z, q.px[i] = px, q.py[i] = py, q.pz[i] = pz;
    }
  });
}

double pusher_seconds(const Bunch6dT &bunch, const Solenoid &solenoid, size_t threads, int repeats)
{
  return median_seconds_per_call([&] {
    Particles q(bunch);
    boris(q, solenoid, 1000.0 * solenoid.get_length(), threads);
  }, repeats);
}

double volume_seconds(Volume &volume, const Bunch6dT &bunch, size_t threads, int repeats)
{
  HLV::number_of_threads = threads;
  return median_seconds_per_call([&] { volume.track(bunch); }, repeats);
}

} // namespace

int main(int argc, char **argv)
{
  gsl_set_error_handler_off();
  const size_t n = argc > 1 ? size_t(std::atoll(argv[1])) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t all = HLV::max_number_of_threads;
  print_cpu();
  double load[3] = {0.0, 0.0, 0.0};
  if (getloadavg(load, 3) == 3)
    std::printf("load average at the start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("%zu electrons of %g MeV/c, %d steps of %g mm/c through a solenoid of 0.5 m and a drift of 0.5 m\n",
              n, PZ, STEPS, DT_MM);
  const Bunch6dT bunch = electrons(n);
  const auto solenoid = std::make_shared<Solenoid>(0.5, 0.2, 0.05);
  Volume volume;
  volume.add_ref(solenoid, 0.0, 0.0, 0.0);
  volume.add_ref(std::make_shared<Drift>(0.5), 0.0, 0.0, 0.5);
  volume.dt_mm = DT_MM;
  volume.t_max_mm = STEPS * DT_MM;
  volume.verbosity = 0;
  solenoid->get_field(0.0, 0.0, 1.0, 0.0);   // builds the table

  const double steps = double(n) * STEPS;
  const double b1 = pusher_seconds(bunch, *solenoid, 1, repeats), bn = pusher_seconds(bunch, *solenoid, all, repeats);
  std::printf("%-22s %14s %14s %18s %10s\n", "", "ns/step 1 thr", "ns/step all", "ratio to pusher", "efficiency");
  const auto row = [&](const char *name, double t1, double tn) {
    std::printf("%-22s %14.1f %14.1f %18.2f %10.2f\n", name, 1e9 * t1 / steps, 1e9 * tn / steps, t1 / b1,
                t1 / tn / double(all));
  };
  row("plain Boris pusher", b1, bn);
  // "rk4" runs under the default step control of the adaptive drivers: named on the
  // command line only (it takes minutes).
  std::vector<std::string> algorithms = {"leapfrog"};
  for (int a = 3; a < argc; ++a)
    algorithms.push_back(argv[a]);
  for (const std::string &algorithm : algorithms) {
    volume.odeint_algorithm = algorithm;
    const double t1 = volume_seconds(volume, bunch, 1, repeats), tn = volume_seconds(volume, bunch, all, repeats);
    row(("volume, " + algorithm).c_str(), t1, tn);
  }
  std::printf("(%zu threads)\n", all);
  return 0;
}
