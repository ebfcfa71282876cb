// The particle-in-cell kick on one thread, and its gather kernel as each vector unit runs
// it, so that a machine with AVX-512 also shows what one with AVX2 alone gets.
//
// The library picks its kernels' clones by the processor it runs on, and nothing in it
// forces another one.  This program builds the gather's stencil sums itself in both lane
// layouts for the vector unit each is made for (two nodes per vector for x86-64-v4, one
// node per vector for x86-64-v3, AVX2), from the same inline code the library's clones
// are made of, and times them beside the library's own call on the same points of a
// 32^3 mesh: the points of a Gaussian bunch (as bench/bench_space_charge.py makes it),
// in particle order.  It checks that all three give the same bits.
//
// Then the whole kick of that bunch (10^5 and 10^6 particles, 32^3, free space) on one
// thread with the stage times, and the kick an AVX2 machine of the same clock and
// memory would take: the kick less the library's gather kernel plus the AVX2 one (the
// other stages' clones differ little between the two units; FFTW picks its own).
// Targets: 10^6 particles in at most 200 ms, the gather at most 100 ns per particle.
//
// Last, the kick on all threads with its parallel efficiency (the one-thread time over
// the all-thread time and the thread count), beside what this machine allows a plain
// parallel_for of comparable memory traffic: one pass over the particle records reading
// what the kick's first pass reads and writing as much per particle as it writes, whose
// efficiency bounds that of the kick's passes over the particles.  The machine's load
// average is printed before and after: on a shared machine the all-thread figures are only
// as good as the cores left free.
//
//     cmake -B build-bench -DHALVETRA_BUILD_BENCH=ON && cmake --build build-bench --target bench_pic_kick
//     build-bench/bench/bench_pic_kick
#include "bench/bench_timing.hh"
#include "beam/Bunch6dT.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "spacecharge/PotentialGradients.hh"
#include "spacecharge/PotentialGradients_stencil.hh"
#include "spacecharge/SpaceCharge_PIC.hh"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t group = 64;   // the gather's group of particles per call

[[gnu::target("arch=x86-64-v3")]] void gradients_avx2(const TMesh3d_CINT<StaticVector<4>> &phi,
                                                      const StaticVector<3> *u, size_t n, PotentialGradient *grad)
{
  for (size_t p = 0; p < n; ++p)
    potential_stencil::gradient_at_halves(phi, u[p], grad[p]);
}

[[gnu::target("arch=x86-64-v4")]] void gradients_avx512(const TMesh3d_CINT<StaticVector<4>> &phi,
                                                        const StaticVector<3> *u, size_t n, PotentialGradient *grad)
{
  for (size_t p = 0; p < n; ++p)
    potential_stencil::gradient_at_pairs(phi, u[p], grad[p]);
}

bool has_flag(const char *flag)
{
  std::FILE *f = std::fopen("/proc/cpuinfo", "r");
  if (!f)
    return false;
  char line[8192];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "flags", 5) == 0)
      found = std::strstr(line, flag) != nullptr;
  std::fclose(f);
  return found;
}

Bunch6dT gaussian_bunch(size_t n, std::mt19937_64 &rng)
{
  std::normal_distribution<double> normal;
  Bunch6dT b(n);
  for (size_t i = 0; i < n; ++i) {
    ParticleT &p = b.get_particle(i);
    p.X = normal(rng), p.Y = normal(rng), p.Z = 2.0 * normal(rng);
    p.Px = 0.005 * normal(rng), p.Py = 0.005 * normal(rng), p.Pz = 5.0 * (1.0 + 0.001 * normal(rng));
    p.mass = 0.51099895, p.Q = -1.0, p.N = 6.241509074460763e9 / double(n);
  }
  return b;
}

// Nanoseconds per point of one gradient routine over all points, in groups as the gather
// calls it.
template <typename Gradients>
double ns_per_point(Gradients gradients, const TMesh3d_CINT<StaticVector<4>> &phi, const std::vector<StaticVector<3>> &u,
                    std::vector<PotentialGradient> &grad)
{
  const double s = median_seconds_per_call(
    [&] {
      for (size_t first = 0; first < u.size(); first += group)
        gradients(phi, u.data() + first, std::min(group, u.size() - first), grad.data() + first);
    },
    5);
  return 1e9 * s / double(u.size());
}

void compare_kernels(const Bunch6dT &bunch, double &lib_ns, double &avx2_ns)
{
  constexpr size_t n_nodes = 32;
  TMesh3d_CINT<StaticVector<4>> phi(n_nodes, n_nodes, n_nodes);
  for (size_t i = 0; i < n_nodes; ++i)
    for (size_t j = 0; j < n_nodes; ++j)
      for (size_t k = 0; k < n_nodes; ++k)
        phi.elem(i, j, k) = StaticVector<4>(std::sin(0.2 * double(i + 2 * j)) * double(k), double(i * j) - double(k),
                                            std::cos(0.1 * double(k)), std::exp(-0.01 * double(i + j + k)));
  const size_t n = bunch.size();
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (const ParticleT &p : bunch.get_particles()) {
    const double r[3] = {p.X, p.Y, p.Z};
    for (int a = 0; a < 3; ++a)
      lo[a] = std::min(lo[a], r[a]), hi[a] = std::max(hi[a], r[a]);
  }
  std::vector<StaticVector<3>> u(n);
  for (size_t i = 0; i < n; ++i) {
    const ParticleT &p = bunch.get_particle(i);
    const double r[3] = {p.X, p.Y, p.Z};
    for (int a = 0; a < 3; ++a)
      u[i][a] = (r[a] - lo[a]) / (hi[a] - lo[a]) * double(n_nodes - 1);
  }
  std::vector<PotentialGradient> g_lib(n), g_avx2(n), g_avx512(n);
  const bool avx512 = has_flag(" avx512f ");
  // Taken in turns, the best of three of each: on a shared machine a stretch of heavier
  // load then falls on all of them alike.
  lib_ns = avx2_ns = INFINITY;
  double avx512_ns = avx512 ? INFINITY : NAN;
  for (int turn = 0; turn < 3; ++turn) {
    lib_ns = std::min(lib_ns, ns_per_point(potential_gradients, phi, u, g_lib));
    avx2_ns = std::min(avx2_ns, ns_per_point(gradients_avx2, phi, u, g_avx2));
    if (avx512)
      avx512_ns = std::min(avx512_ns, ns_per_point(gradients_avx512, phi, u, g_avx512));
  }
  const bool same = std::memcmp(g_lib.data(), g_avx2.data(), n * sizeof(PotentialGradient)) == 0 &&
                    (!avx512 || std::memcmp(g_lib.data(), g_avx512.data(), n * sizeof(PotentialGradient)) == 0);
  std::printf("%9zu gradients, ns per particle: library's clone %.1f, AVX2 layout (x86-64-v3) %.1f, AVX-512 "
              "layout (x86-64-v4) %.1f; AVX2 / library %.2f; same bits %s\n",
              n, lib_ns, avx2_ns, avx512_ns, avx2_ns / lib_ns, same ? "True" : "False");
}

struct KickTimes {
  double kick, stage[4];
};

KickTimes time_kicks(const Bunch6dT &bunch, size_t threads)
{
  HLV::number_of_threads = HLV::max_number_of_threads;
  SpaceCharge_PIC<GreensFunction::IntegratedCoulomb> engine(32, 32, 32);   // planned for all threads
  HLV::number_of_threads = threads;
  MatrixNd F;
  const ParticleSelector all;
  std::vector<double> wall, stage[4];
  for (int r = 0; r < 6; ++r) {
    Bunch6dT scaled = bunch;
    for (ParticleT &p : scaled.get_particles())   // a new box each kick, as in tracking
      p.X *= 1.0 + 1e-6 * r, p.Y *= 1.0 + 1e-6 * r, p.Z *= 1.0 + 1e-6 * r;
    const auto t0 = std::chrono::steady_clock::now();
    engine.compute_force(F, scaled, all);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r == 0)
      continue;
    const auto t = engine.get_kick_timings();
    wall.push_back(s);
    stage[0].push_back(t.deposit), stage[1].push_back(t.green), stage[2].push_back(t.fft), stage[3].push_back(t.gather);
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return KickTimes{median(wall), {median(stage[0]), median(stage[1]), median(stage[2]), median(stage[3])}};
}

void kick(const Bunch6dT &bunch, double lib_ns, double avx2_ns)
{
  const KickTimes t = time_kicks(bunch, 1);
  const double n = double(bunch.size()), k = t.kick, gather = t.stage[3];
  const double avx2_kick = k + 1e-9 * n * (avx2_ns - lib_ns), avx2_gather = gather + 1e-9 * n * (avx2_ns - lib_ns);
  std::printf("%9zu particles, 32^3, one thread: kick %.2f ms (deposit %.2f, green %.2f, fft %.2f, gather %.2f: "
              "%.1f ns per particle)\n",
              bunch.size(), 1e3 * k, 1e3 * t.stage[0], 1e3 * t.stage[1], 1e3 * t.stage[2], 1e3 * gather,
              1e9 * gather / n);
  std::printf("%9s as AVX2 would run it: kick %.2f ms, gather %.1f ns per particle\n", "", 1e3 * avx2_kick,
              1e9 * avx2_gather / n);
}

// One pass over the records as the kick's first one makes it: position, momentum, charge
// and population read, a velocity and a position (48 bytes) written per particle.
double stream_seconds(const Bunch6dT &bunch, std::vector<StaticVector<3>> &a, std::vector<StaticVector<3>> &b,
                      size_t threads)
{
  const ParticleT *p = bunch.get_particles().data();
  const size_t n = bunch.size();
  return median_seconds_per_call(
    [&] {
      parallel_for(threads, size_t(0), n, [&](size_t, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; ++i) {
          a[i] = p[i].get_Vx_Vy_Vz() * (p[i].Q * p[i].N);
          b[i] = StaticVector<3>(p[i].X, p[i].Y, p[i].Z);
        }
      });
    },
    15);
}

void all_threads(const Bunch6dT &bunch)
{
  const size_t threads = HLV::max_number_of_threads;
  const KickTimes one = time_kicks(bunch, 1), all = time_kicks(bunch, threads);
  std::vector<StaticVector<3>> a(bunch.size()), b(bunch.size());
  const double s1 = stream_seconds(bunch, a, b, 1), sN = stream_seconds(bunch, a, b, threads);
  std::printf("%9zu particles, 32^3: kick on 1 thread %.2f ms, on %zu %.2f ms: efficiency %.2f (deposit %.2f, "
              "green %.2f, fft %.2f, gather %.2f); a plain parallel_for over the records: efficiency %.2f\n",
              bunch.size(), 1e3 * one.kick, threads, 1e3 * all.kick, one.kick / all.kick / double(threads),
              one.stage[0] / all.stage[0] / double(threads), one.stage[1] / all.stage[1] / double(threads),
              one.stage[2] / all.stage[2] / double(threads), one.stage[3] / all.stage[3] / double(threads),
              s1 / sN / double(threads));
}

} // namespace

int main()
{
  print_cpu();
  double load[1] = {0.0};
  if (getloadavg(load, 1) == 1)
    std::printf("load average %.2f\n", load[0]);
  HLV::number_of_threads = 1;
  std::mt19937_64 rng(1);
  for (size_t n : {size_t(100000), size_t(1000000)}) {
    const Bunch6dT bunch = gaussian_bunch(n, rng);
    double lib_ns = 0.0, avx2_ns = 0.0;
    compare_kernels(bunch, lib_ns, avx2_ns);
    kick(bunch, lib_ns, avx2_ns);
    all_threads(bunch);
    HLV::number_of_threads = 1;
  }
  if (getloadavg(load, 1) == 1)
    std::printf("load average %.2f\n", load[0]);
  return 0;
}
