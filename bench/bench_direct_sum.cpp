// The direct-sum space-charge engine against a plain compiled pair loop of the same forces.
//
// A Gaussian bunch of 100 MeV/c protons (Bunch6dT) is kicked by SpaceCharge_P2P; the
// baseline is the loop anyone would write: every pair once, in the engine's rest frame
// (the same positions and velocities, taken from the engine's frame change), the force
// Q_k Q_l (1 - beta_k . beta_l) d / max(|d|, Dmin)^3 added to both particles in plain
// sums, compiled with the library's flags.  Printed: ns per pair of both on one thread and
// on all threads, the ratio engine / baseline (target: at most 1.2), and the CPU with its
// vector extensions.  The engine keeps compensated sums, turns the rest-frame sums into
// lab-frame forces, and checks the selection and finiteness of every particle; the
// baseline does none of that.
//
//     build/bench/bench_direct_sum [particles] [repeats]
#include "bench_timing.hh"

#include "beam/Bunch6dT.hh"
#include "core/Settings.hh"
#include "spacecharge/ChangeCoordinates.hh"
#include "spacecharge/SpaceCharge_P2P.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

Bunch6dT gaussian_bunch(size_t n)
{
  std::mt19937_64 g(1);
  std::normal_distribution<double> normal;
  MatrixNd M(Eigen::Index(n), 9);
  for (Eigen::Index i = 0; i < Eigen::Index(n); ++i) {
    M(i, 0) = normal(g), M(i, 2) = normal(g), M(i, 4) = 2.0 * normal(g);
    M(i, 1) = 0.1 * normal(g), M(i, 3) = 0.1 * normal(g), M(i, 5) = 100.0 * (1.0 + 0.001 * normal(g));
    M(i, 6) = 938.27208816, M(i, 7) = 1.0, M(i, 8) = 1e6;
  }
  return Bunch6dT(M);
}

// The plain pair loop, on `threads` threads sharing the rows k (each thread its own sums,
// added at the end).
std::vector<double> plain_pair_loop(const std::vector<StaticVector<3>> &r, const std::vector<StaticVector<3>> &b,
                                    const std::vector<double> &Q, const std::vector<double> &N, double Dmin,
                                    size_t threads)
{
  const size_t n = r.size();
  const double D3 = Dmin * Dmin * Dmin;
  std::vector<std::vector<double>> F(threads, std::vector<double>(3 * n, 0.0));
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      double *f = F[t].data();
      for (size_t k = t; k < n; k += threads)
        for (size_t l = k + 1; l < n; ++l) {
          const double dx = r[k][0] - r[l][0], dy = r[k][1] - r[l][1], dz = r[k][2] - r[l][2];
          const double R = std::sqrt(dx * dx + dy * dy + dz * dz);
          const double s =
            Q[k] * Q[l] * (1.0 - (b[k][0] * b[l][0] + b[k][1] * b[l][1] + b[k][2] * b[l][2])) / (R > Dmin ? R * R * R : D3);
          f[3 * k] += N[l] * s * dx, f[3 * k + 1] += N[l] * s * dy, f[3 * k + 2] += N[l] * s * dz;
          f[3 * l] -= N[k] * s * dx, f[3 * l + 1] -= N[k] * s * dy, f[3 * l + 2] -= N[k] * s * dz;
        }
    });
  for (auto &th : pool)
    th.join();
  for (size_t t = 1; t < threads; ++t)
    for (size_t i = 0; i < 3 * n; ++i)
      F[0][i] += F[t][i];
  return F[0];
}

} // namespace

int main(int argc, char **argv)
{
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  print_cpu();
  const Bunch6dT bunch = gaussian_bunch(n);
  // The baseline's particles: the engine's own rest-frame coordinates.
  const StaticVector<3> beta = bunch.get_average_particle().get_Vx_Vy_Vz();
  ChangeCoordinates frame;
  frame.change_reference_frame(bunch, beta, ParticleSelector());
  std::vector<double> Q(n), N(n);
  for (size_t i = 0; i < n; ++i)
    Q[i] = bunch.get_particles()[i].Q, N[i] = bunch.get_particles()[i].N;
  const double pairs = 0.5 * double(n) * double(n - 1);
  const size_t all = std::max<size_t>(HLV::max_number_of_threads, 1);
  std::printf("%zu particles (%.3g pairs); median of %d; ns per pair\n", n, pairs, repeats);
  std::printf("%8s %10s %10s %8s\n", "threads", "engine", "baseline", "ratio");
  SpaceCharge_P2P engine;
  for (size_t threads : {size_t(1), all}) {
    HLV::number_of_threads = threads;
    MatrixNd F;
    const double t_engine =
      median_seconds_per_call([&] { engine.compute_force(F, bunch, ParticleSelector()); }, repeats);
    std::vector<double> G;
    const double t_plain = median_seconds_per_call(
      [&] { G = plain_pair_loop(frame.positions, frame.betas, Q, N, engine.get_Dmin(), threads); }, repeats);
    std::printf("%8zu %10.3f %10.3f %8.2f\n", threads, 1e9 * t_engine / pairs, 1e9 * t_plain / pairs,
                t_engine / t_plain);
  }
  HLV::number_of_threads = all;
  return 0;
}
