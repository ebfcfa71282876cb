#include "matter/IntraBeamScattering.hh"

#include "core/ConstructionFailure.hh"
#include "core/Random.hh"
#include "support/test_support.hh"

#include <gsl/gsl_integration.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

using test_support::captured_errors;
using test_support::ThreadCount;

namespace {

constexpr double MP = 938.27208816;               // MeV
constexpr double NC = 1.4399645478469022e-15;     // e^2 / (4 pi eps0) [MeV m]
const double pi = std::numbers::pi;

double angle(const StaticVector<3> &a, const StaticVector<3> &b)
{
  return std::acos(std::clamp(dot(a, b) / (norm(a) * norm(b)), -1.0, 1.0));
}

// NRL's isotropization of like particles: dT_par/dt = 2 nu_T (T_perp - T_par), nu_T =
// 2 sqrt(pi) n (e^2/4 pi eps0)^2 ln L / (m^1/2 T_par^3/2) A^-2 (-3 + (A + 3) atan(A^1/2) / A^1/2),
// A = T_perp / T_par - 1 > 0; per metre of c t, T and m in MeV, n in 1/m^3.
double nrl_heating(double n, double lnL, double T_perp, double T_par)
{
  const double A = T_perp / T_par - 1.0;
  const double bracket = (-3.0 + (A + 3.0) * std::atan(std::sqrt(A)) / std::sqrt(A)) / (A * A);
  const double nu = 2.0 * std::sqrt(pi) * n * NC * NC * lnL / (std::sqrt(MP) * std::pow(T_par, 1.5)) * bracket;
  return 2.0 * nu * (T_perp - T_par);
}

// The growth of <v_z^2> per metre of c t in a gas of Gaussian velocities (spreads sx, sy,
// sz [c]) of density n: the Bjorken-Mtingwa integral of a beam without dispersion, with the
// normalization of the Landau collision moments, 2 sqrt(pi) r^2 ln L n (sz / (sx sy)) I,
// I = integral of mu^1/2 det(L + mu)^-1/2 (Lz Tr (L + mu)^-1 - 3 Lz / (Lz + mu)) d mu,
// L = diag(1/sx^2, 1/sy^2, 1/sz^2).
double landau_heating(double n, double lnL, double sx, double sy, double sz)
{
  struct Spreads { double lx, ly, lz; };
  Spreads L{1.0, sx * sx / (sy * sy), sx * sx / (sz * sz)};   // scaled by sx^2: I is scale free
  gsl_function f;
  f.function = [](double mu, void *p) {
    const auto &s = *static_cast<Spreads *>(p);
    const double trace = 1 / (s.lx + mu) + 1 / (s.ly + mu) + 1 / (s.lz + mu);
    return std::sqrt(mu / ((s.lx + mu) * (s.ly + mu) * (s.lz + mu))) * (s.lz * trace - 3 * s.lz / (s.lz + mu));
  };
  f.params = &L;
  gsl_integration_workspace *w = gsl_integration_workspace_alloc(1000);
  double I, err;
  gsl_integration_qagiu(&f, 0.0, 0.0, 1e-10, 1000, w, &I, &err);
  gsl_integration_workspace_free(w);
  const double r = NC / MP;
  return 2.0 * std::sqrt(pi) * r * r * lnL * n * sz / (sx * sy) * I;
}

// The Coulomb logarithm of a gas of Gaussian velocities (spreads s [c]) as its collisions see
// it: that of Rutherford's law up to b_max [m] at each pair's relative speed u, (1/2)
// [ln(1 + L^2) - L^2/(1 + L^2)], L = b_max m u^2 / (2 e^2/4 pi eps0), averaged with the weight
// (u^2 - 3 u_z^2) / u^3 of a pair in the heating of the z plane (Monte Carlo over the pairs).
double pair_logarithm(const StaticVector<3> &s, double b_max)
{
  std::mt19937 g(99);
  std::normal_distribution<double> n;
  double weighted = 0.0, weights = 0.0;
  for (int k = 0; k < 2000000; ++k) {
    const StaticVector<3> u(std::sqrt(2.0) * s[0] * n(g), std::sqrt(2.0) * s[1] * n(g), std::sqrt(2.0) * s[2] * n(g));
    const double u2 = dot(u, u), w = (u2 - 3 * u[2] * u[2]) / (u2 * std::sqrt(u2));
    const double L = b_max * MP * u2 / (2 * NC), L2 = L * L;
    weighted += w * 0.5 * (std::log1p(L2) - L2 / (1 + L2));
    weights += w;
  }
  return weighted / weights;
}

// N protons of weight w, uniform in [0, box)^3 [mm], with Gaussian momenta (spreads
// [MeV/c]) and ids from 1.
Bunch6dT box_of_protons(size_t N, double box, double weight, double sp_perp, double sp_par, std::mt19937 &g)
{
  std::uniform_real_distribution<double> u(0.0, box);
  std::normal_distribution<double> perp(0.0, sp_perp), par(0.0, sp_par);
  Bunch6dT bunch(N);
  int id = 1;
  for (auto &p : bunch.get_particles()) {
    p.mass = MP, p.Q = 1, p.N = weight;
    p.X = u(g), p.Y = u(g), p.Z = u(g);
    p.Px = perp(g), p.Py = perp(g), p.Pz = par(g);
    p.set_id(id++);
  }
  return bunch;
}

} // namespace

TEST(IntraBeamScattering, CollisionTurnsAVectorAboutItself)
{
  struct Case {
    StaticVector<3> v;
    double theta, phi;
    StaticVector<3> expected;
  };
  const std::vector<Case> cases{
    {{2, 0, 0}, 0.3, 0.0, {1.910672978251212, 0.5910404133226791, 0}},
    {{0, 0, 1}, pi / 2, 0.0, {0, 1, 0}},
    {{0, 0, 1}, pi / 2, pi / 2, {-1, 0, 0}},
    {{0, 1, 0}, pi / 2, 0.0, {-1, 0, 0}},
    {{-3, 0, 0}, 0.4, 0.9, {-3 * std::cos(0.4), -3 * std::sin(0.4) * std::sin(0.9), -3 * std::sin(0.4) * std::cos(0.9)}},
    {{0, 0, 0}, 0.5, 0.5, {0, 0, 0}},
  };
  for (const auto &c : cases) {
    const StaticVector<3> r = IntraBeamScattering::collision(c.v, c.theta, c.phi);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(r[k], c.expected[k], 1e-14) << c.v[0] << c.v[1] << c.v[2] << " " << k;
  }
  std::mt19937 g(1);
  std::normal_distribution<double> n;
  for (int k = 0; k < 100; ++k) {
    const StaticVector<3> v(n(g), n(g), n(g));
    const double theta = 0.01 + std::fabs(n(g)), phi = 2 * pi * std::fabs(n(g));
    const StaticVector<3> r = IntraBeamScattering::collision(v, theta, phi);
    EXPECT_NEAR(norm(r), norm(v), 1e-13 * norm(v));
    EXPECT_NEAR(angle(r, v), theta > pi ? 2 * pi - theta : theta, 1e-7);
  }
}

TEST(IntraBeamScattering, RefusesGridsBelowTwoNodesAndCountsBelowMinusOne)
{
  struct Case {
    size_t Nx, Ny, Nz;
    int K;
  };
  for (const Case c : {Case{1, 16, 16, -1}, Case{16, 16, 0, -1}, Case{16, 16, 16, -2}}) {
    std::string message;
    const std::string err = captured_errors([&] {
      try {
        IntraBeamScattering(c.Nx, c.Ny, c.Nz, c.K);
      } catch (const HLV::ConstructionFailure &e) {
        message = e.what();
      }
    });
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(err, "error: " + message + "\n");
  }
  EXPECT_NO_THROW(IntraBeamScattering(2, 2, 2, -1));
}

// One particle, a zero step or K = 0: zero rows, no draw of the global generator.
TEST(IntraBeamScattering, NothingToDoDrawsNothing)
{
  std::mt19937 g(3);
  const Bunch6dT bunch = box_of_protons(100, 1.0, 1e6, 0.1, 0.1, g);
  Bunch6dT one(bunch);
  one.get_particles().resize(1);
  struct Case {
    const Bunch6dT &bunch;
    double dt;
    int K;
  };
  for (const Case &c : {Case{one, 1.0, -1}, Case{bunch, 0.0, -1}, Case{bunch, 1.0, 0}}) {
    IntraBeamScattering ibs(4, 4, 4, c.K);
    HLV::rng_set_seed(9);
    const uint64_t first = HLV::rng_get_value();
    HLV::rng_set_seed(9);
    MatrixNd F;
    EXPECT_EQ(ibs.compute_force(F, c.bunch, c.dt, ParticleSelector()).size(), 0u);
    EXPECT_EQ(F.rows(), Eigen::Index(c.bunch.size()));
    EXPECT_EQ(F.norm(), 0.0);
    EXPECT_EQ(HLV::rng_get_value(), first);
  }
}

// A flat beam (every y = 0) is binned in one layer: finite rows; a particle far from the
// others (its cell holds less than its own weight) gets none.
TEST(IntraBeamScattering, FlatBeamAndIsolatedParticle)
{
  std::mt19937 g(4);
  Bunch6dT bunch = box_of_protons(2000, 1.0, 1e8, 0.05, 0.05, g);
  for (auto &p : bunch.get_particles())
    p.Y = 0.0;
  ParticleT far = bunch.get_particle(0);
  far.X = 40.3, far.Z = 37.9;
  bunch.append({far});
  IntraBeamScattering ibs(16, 16, 16, -1);
  MatrixNd F;
  ibs.compute_force(F, bunch, 1e-3, ParticleSelector());
  EXPECT_TRUE(F.allFinite());
  EXPECT_EQ(F.row(Eigen::Index(bunch.size() - 1)).norm(), 0.0);
  int moved = 0;
  for (Eigen::Index i = 0; i + 1 < F.rows(); ++i)
    moved += F.row(i).norm() > 0.0 ? 1 : 0;
  EXPECT_GT(moved, 100);
}

// Each collision changes both partners oppositely in their centre-of-momentum frame: the
// bunch keeps its momentum and energy, with every collision resolved as with most of them
// lumped into one deflection per pair.
TEST(IntraBeamScattering, BothModesKeepMomentumAndEnergy)
{
  std::mt19937 g(5);
  const Bunch6dT bunch = box_of_protons(20000, 0.01, 1e6, 0.03, 0.03, g);
  const double dt_mm = 1e-4;
  for (const int K : {-1, 2}) {
    IntraBeamScattering ibs(8, 8, 8, K);
    MatrixNd F;
    ibs.compute_force(F, bunch, dt_mm, ParticleSelector());
    StaticVector<3> momentum(0.0, 0.0, 0.0), moved(0.0, 0.0, 0.0);
    double energy = 0.0, exchanged = 0.0;
    size_t changed = 0;
    for (size_t i = 0; i < bunch.size(); ++i) {
      const ParticleT &p = bunch.get_particle(i);
      const StaticVector<3> dP = StaticVector<3>(F(Eigen::Index(i), 0), F(Eigen::Index(i), 1), F(Eigen::Index(i), 2)) *
                                 (dt_mm / 1000.0);
      const StaticVector<3> P = p.get_Px_Py_Pz(), Q = P + dP;
      const double dE = dot(dP, P + Q) / (std::hypot(norm(Q), MP) + std::hypot(norm(P), MP));
      momentum += dP;
      for (int k = 0; k < 3; ++k)
        moved[k] += std::fabs(dP[k]);
      energy += dE;
      exchanged += std::fabs(dE);
      changed += norm(dP) > 0.0 ? 1 : 0;
    }
    EXPECT_GT(changed, size_t(0.9 * bunch.size())) << K;
    for (int k = 0; k < 3; ++k)
      EXPECT_LT(std::fabs(momentum[k]), 1e-12 * moved[k]) << K;
    EXPECT_LT(std::fabs(energy), 1e-9 * exchanged) << K;
  }
}

// Partners of almost the same velocity have an impact parameter for a right-angle deflection
// beyond any number: their rows stay finite, for short steps and endless ones.
TEST(IntraBeamScattering, NearlyEqualVelocitiesGiveFiniteRows)
{
  for (const double dP : {1e-300, 1e-160, 1e-20})
    for (const double dt_mm : {1.0, 1e300}) {
      Bunch6dT bunch(4);
      int id = 1;
      for (auto &p : bunch.get_particles()) {
        p.mass = MP, p.Q = 1, p.N = 1e12;
        p.X = 1e-3 * (id % 2), p.Y = 1e-3 * (id / 2 % 2), p.Z = 1e-3 * (id / 4);
        p.Px = id % 2 == 0 ? dP : 0.0;
        p.set_id(id++);
      }
      MatrixNd F;
      IntraBeamScattering(2, 2, 2, -1).compute_force(F, bunch, dt_mm, ParticleSelector());
      EXPECT_TRUE(F.allFinite()) << dP << " " << dt_mm;
    }
}

// The draws of a kick depend on the seed and the thread count alone.
TEST(IntraBeamScattering, RepeatsBitForBitForOneSeedAndThreadCount)
{
  ThreadCount threads(3);
  std::mt19937 g(9);
  const Bunch6dT bunch = box_of_protons(5001, 0.01, 1e6, 0.03, 0.01, g);
  MatrixNd F[2];
  for (MatrixNd &f : F) {
    HLV::rng_set_seed(9);
    IntraBeamScattering(4, 4, 4, 20).compute_force(f, bunch, 1e-3, ParticleSelector());
  }
  EXPECT_GT(F[0].norm(), 0.0);
  EXPECT_TRUE(F[0] == F[1]);
}

// A gas at rest with T_perp = 5 T_par isotropizes as NRL's like-particle rate with the
// Coulomb logarithm of its pairs (pair_logarithm, b_max a cell face's radius, here 300 times
// e^2 / (4 pi eps0 3 kT)), taken at the temperatures half way through the step, whether its
// macro-particles weigh the same or not (here alternately half and three halves of the
// mean).  Measured on the real particles.
TEST(IntraBeamScattering, TemperatureIsotropizationOfAGasAtRest)
{
  const double kT = 1e-6, T_par = kT * 3 / 11, T_perp = 5 * T_par;   // MeV: 2 T_perp + T_par = 3 kT
  const double b_min = NC / (3 * kT), b_max = 300 * b_min;           // m
  const size_t nodes = 8, N = 100000;
  const double h = b_max * std::sqrt(pi) * 1000.0, box = h * (nodes - 1);   // mm
  const double n = 1e20;                                                // 1/m^3
  // About 200 collisions per particle up to b_max: T_par grows by a quarter.
  const double c_dt = 200.0 / (pi * b_max * b_max * n) / std::sqrt(3 * kT / MP) * 1000.0;   // mm
  for (const double unequal : {0.0, 0.5}) {
    std::mt19937 g(6);
    Bunch6dT gas = box_of_protons(N, box, n * std::pow(box * 1e-3, 3) / N, std::sqrt(T_perp * MP),
                                  std::sqrt(T_par * MP), g);
    for (size_t i = 0; i < N; ++i)
      gas.get_particles()[i].N *= i % 2 == 0 ? 1.0 - unequal : 1.0 + unequal;
    HLV::rng_set_seed(6);
    IntraBeamScattering ibs(nodes, nodes, nodes, -1);
    MatrixNd F;
    ibs.compute_force(F, gas, c_dt, ParticleSelector());
    double real = 0, par0 = 0, par1 = 0, energy0 = 0, energy1 = 0;
    for (size_t i = 0; i < N; ++i) {
      const ParticleT &p = gas.get_particle(i);
      StaticVector<3> P = p.get_Px_Py_Pz();
      par0 += p.N * P[2] * P[2];
      energy0 += p.N * dot(P, P);
      for (int k = 0; k < 3; ++k)
        P[k] += F(Eigen::Index(i), k) * c_dt / 1000.0;
      par1 += p.N * P[2] * P[2];
      energy1 += p.N * dot(P, P);
      real += p.N;
    }
    const double perp = (energy0 + energy1 - par0 - par1) / 4;   // half way, per transverse plane
    const double measured = (par1 - par0) / (real * MP) / (c_dt / 1000.0);
    const double T_perp_half = perp / (real * MP), T_par_half = (par0 + par1) / 2 / (real * MP);
    const StaticVector<3> spread(std::sqrt(T_perp_half / MP), std::sqrt(T_perp_half / MP), std::sqrt(T_par_half / MP));
    const double formula = nrl_heating(n, pair_logarithm(spread, b_max), T_perp_half, T_par_half);
    EXPECT_NEAR(measured / formula, 1.0, 0.1) << unequal;
    EXPECT_NEAR(energy1 / energy0, 1.0, 1e-3) << unequal;   // the collisions move energy, they make none
  }
}

// A coasting proton beam (gamma 2) in a smooth channel: Gaussian in x, y and in angle,
// cold in momentum (its rest-frame temperatures 1 meV across and 0.2 meV along).  Its
// momentum spread grows as the Bjorken-Mtingwa integral of a beam without dispersion
// (normalized as the Landau moments: the integral as usually quoted, with
// A = r^2 c N / (64 pi^2 beta^3 gamma^4 eps_x eps_y sigma_s sigma_p) and rates of sigma
// itself, gives half of it), the density being the density-weighted mean n_peak / 2, the
// logarithm that of its pairs and the spreads those half way through the step.
TEST(IntraBeamScattering, MomentumSpreadGrowthOfACoastingBeam)
{
  const double P = 1625.0, E = std::hypot(P, MP), gamma = E / MP, beta = P / E;
  const double T_perp = 1e-9, T_par = T_perp / 5;                   // MeV, rest frame
  const double sigma_angle = std::sqrt(T_perp * MP) / P;              // rad
  const double sigma_delta = std::sqrt(T_par * MP) * gamma / P;
  const double kT = (2 * T_perp + T_par) / 3, b_min = NC / (3 * kT), b_max = 300 * b_min;
  const size_t nodes = 32, N = 100000;
  // The box of +-4 sigma in x and y holds nodes - 1 cells of face radius b_max.
  const double sigma_x = b_max * std::sqrt(pi) * 1000.0 * (nodes - 1) / 8.0;   // mm
  const double L = 100 * sigma_x;                                              // mm
  const double n_peak = 1e16;                                                  // 1/m^3, lab
  const double real = n_peak * 2 * pi * std::pow(sigma_x * 1e-3, 2) * L * 1e-3;
  std::mt19937 g(7);
  std::normal_distribution<double> gauss;
  std::uniform_real_distribution<double> along(0.0, L / beta);
  Bunch6d beam;
  int id = 1;
  while (beam.size() < N) {
    Particle p(sigma_x * gauss(g), 1000 * sigma_angle * gauss(g), sigma_x * gauss(g), 1000 * sigma_angle * gauss(g),
               along(g), P * (1 + sigma_delta * gauss(g)));
    if (std::fabs(p.x) > 4 * sigma_x || std::fabs(p.y) > 4 * sigma_x)
      continue;
    p.mass = MP, p.Q = 1, p.N = real / N;
    p.set_id(id++);
    beam.append({p});
  }
  beam.set_coasting(L);
  // Some 300 collisions per particle up to b_max in the rest frame.
  const double v_rest = std::sqrt(3 * kT / MP);
  const double c_dt = gamma * 300.0 / (pi * b_max * b_max * n_peak / gamma) / v_rest;   // m, lab
  HLV::rng_set_seed(7);
  IntraBeamScattering ibs(nodes, nodes, 8, -1);
  MatrixNd F;
  ibs.compute_force(F, beam, 0.0, c_dt * beta * 1000.0, ParticleSelector());
  Bunch6d kicked(beam);
  kicked.kick(F, c_dt * beta);
  double s0 = 0, s1 = 0, q0 = 0, q1 = 0;
  for (size_t i = 0; i < N; ++i) {
    const double d0 = beam.get_particle(i).Pc / P - 1, d1 = kicked.get_particle(i).Pc / P - 1;
    s0 += d0, q0 += d0 * d0, s1 += d1, q1 += d1 * d1;
  }
  const double var0 = q0 / N - s0 * s0 / (N * double(N)), var1 = q1 / N - s1 * s1 / (N * double(N));
  const double growth = (var1 - var0) / c_dt;
  // The rest frame's velocity spreads [c], the longitudinal one half way through the step;
  // sigma_delta^2 = (gamma m v_z / P)^2, t = gamma t'.
  const double sx = gamma * beta * sigma_angle, sz = std::sqrt((var0 + var1) / 2) * P / (gamma * MP);
  const double formula = landau_heating(n_peak / 2 / gamma, pair_logarithm(StaticVector<3>(sx, sx, sz), b_max), sx, sx, sz) *
                         std::pow(gamma * MP / P, 2) / gamma;
  EXPECT_NEAR(growth / formula, 1.0, 0.15);
}
