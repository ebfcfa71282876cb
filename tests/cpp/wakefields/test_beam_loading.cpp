// BeamLoading against the closed forms of a constant-impedance travelling-wave structure
// (uniform Q, R/Q and group velocity), the energy balance of its field, and the faults
// its forces must not have.
#include "core/Constants.hh"
#include "core/ConstructionFailure.hh"
#include "rf/TW_Field.hh"
#include "support/test_support.hh"
#include "wakefields/BeamLoading.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double F_RF = 3e9;                     // Hz
constexpr double PHI = 2.0 * M_PI / 3.0;         // rad per cell
constexpr double C_MM = 2.99792458e11;           // mm/s
const double K_MM = 2.0 * M_PI * F_RF / C_MM;    // rad/mm

struct Structure {
  size_t Ncells = 30;
  double Q = 1e4, rQ = 5000.0, vg = 0.01;   // 1, Ohm/m, c
  double alpha() const { return K_MM / (2.0 * Q * vg); }   // field attenuation [1/mm]
  double r() const { return Q * rQ; }                      // shunt impedance [Ohm/m]
  double length() const { return static_cast<double>(Ncells) * PHI / K_MM; }   // mm
};

Mesh1d constant(double v)
{
  Mesh1d m(1);
  m.elem(0) = v;
  return m;
}

BeamLoading make(const Structure &s, size_t nbins = 16)
{
  return BeamLoading(s.Ncells, F_RF, PHI, constant(s.Q), constant(s.rQ), constant(s.vg), nbins);
}

// A beam of average current I [A]: bunches of 1e10 charges at the frequency it needs.
BeamLoading make_loaded(const Structure &s, double I)
{
  const double population = 1e10, charge = I > 0 ? 1.0 : -1.0;
  return BeamLoading(s.Ncells, F_RF, PHI, constant(s.Q), constant(s.rQ), constant(s.vg), population, charge,
                     std::fabs(I) * HLV::C / population, 16);
}

// One particle of charge Q [e] standing for N, at time t [mm/c], ultra-relativistic.
Particle particle(double t, double Q = 1.0, double N = 1.0)
{
  Particle p(0.0, 0.0, 0.0, 0.0, t, 1e4);
  p.mass = 0.511, p.Q = Q, p.N = N;
  return p;
}

Bunch6d bunch_of(std::initializer_list<Particle> particles)
{
  Bunch6d b;
  b.append(particles);
  return b;
}

double force_on(BeamLoading &bl, const Bunch6d &b, double S_mm, size_t i = 0)
{
  MatrixNd F;
  bl.compute_force(F, b, S_mm, 1.0);
  return F(Eigen::Index(i), 2);
}

// Trapezoidal sum of node values f(i) over the mesh step h.
template <class F>
double integral(size_t n, double h, F &&f)
{
  double s = 0.5 * (f(0) + f(n - 1));
  for (size_t i = 1; i + 1 < n; ++i) s += f(i);
  return s * h;
}

TEST(BeamLoading, SteadyGradientSolvesTheEnergyBalanceOfAConstantImpedanceStructure)
{
  // G(z) = G0 e^(-alpha z) - I r (1 - e^(-alpha z)): the table holds the beam's part.
  struct Case {
    double Q, vg, I;
  };
  for (const Case c : {Case{1e4, 0.01, 0.5}, Case{1.5e4, 0.02, -1.2}, Case{8e3, 0.005, 0.05}}) {
    Structure s;
    s.Q = c.Q, s.vg = c.vg;
    BeamLoading bl = make(s);
    bl.solve_pde_steady(c.I, 1.0);
    const Mesh1d G = bl.get_G_steady();
    const double h = bl.get_dt();
    ASSERT_EQ(G.size(), s.Ncells * 5 + 1);
    EXPECT_EQ(G.elem(0), 0.0);
    const double G_exit = -c.I * s.r() * (1.0 - std::exp(-s.alpha() * s.length()));
    for (size_t i = 0; i < G.size(); ++i) {
      const double z = static_cast<double>(i) * h;
      EXPECT_NEAR(G.elem(i), -c.I * s.r() * (1.0 - std::exp(-s.alpha() * z)), 3e-3 * std::fabs(G_exit)) << i;
    }
    // The loaded energy gain of an on-crest charge: V = G0 L (1 - e^-tau)/tau - I r L (1 - (1 - e^-tau)/tau).
    const double G0 = 2e7, L = s.length(), tau = s.alpha() * L;
    const double V_closed = G0 * L * (1 - std::exp(-tau)) / tau - c.I * s.r() * L * (1 - (1 - std::exp(-tau)) / tau);
    const double V = integral(G.size(), h, [&](size_t i) {
      return G0 * std::exp(-s.alpha() * static_cast<double>(i) * h) + G.elem(i);
    });
    EXPECT_NEAR(V, V_closed, 3e-3 * std::fabs(c.I * s.r() * L));
  }
}

TEST(BeamLoading, FillTimeIsTheIntegralOfOneOverTheGroupVelocity)
{
  Structure s;
  for (size_t cells : {1u, 2u, 7u}) {   // an even and odd count of mesh points
    s.Ncells = cells;
    EXPECT_NEAR(make(s).get_tfill(), s.length() / s.vg, 1e-9 * s.length() / s.vg) << cells;
  }
  // vg falling linearly from v0 to v1: tfill = L ln(v0 / v1) / (v0 - v1).
  Mesh1d vg(2), Q(2), rQ(2);
  vg.elem(0) = 0.02, vg.elem(1) = 0.008;
  Q.elem(0) = Q.elem(1) = 1e4;
  rQ.elem(0) = rQ.elem(1) = 5000.0;
  BeamLoading tapered(20, F_RF, PHI, Q, rQ, vg, 16);
  s.Ncells = 20;
  EXPECT_NEAR(tapered.get_tfill(), s.length() * std::log(0.02 / 0.008) / (0.02 - 0.008), 1e-6 * tapered.get_tfill());
  EXPECT_EQ(BeamLoading(3, F_RF, PHI, constant(1e4), constant(5000), constant(0.0)).get_tfill(), HUGE_VAL);
}

TEST(BeamLoading, AChargeSeesHalfTheVoltageItLeavesBehind)
{
  // What a charge q leaves behind in the field: omega R/Q q / (2 (1 - vg)) (the energy
  // balance with R = V^2/P, the charge outrunning the field at c - vg); the structure's
  // response to it, extrapolated to zero distance, against the wake the charge feels.
  Structure s;
  s.vg = 0.005;
  BeamLoading bl = make(s);
  const Mesh1d w = bl.get_wake_function();
  const double h = bl.get_dt();
  const double left_closed = 0.5 * 2 * M_PI * F_RF * s.rQ * 1e-12 / (1 - s.vg);   // V/m per pC
  ASSERT_GT(w.size(), 3u);
  const double env1 = w.elem(1) / std::cos(K_MM * h), env2 = w.elem(2) / std::cos(2 * K_MM * h);
  const double left_response = 2 * env1 - env2;
  EXPECT_NEAR(left_response / left_closed, 1.0, 1e-2);
  EXPECT_NEAR(w.elem(0) / left_response, 0.5, 1e-2);
  // Through the force: one particle of 1e9 electrons alone.
  const double q_pC = -1e9 / HLV::pC;
  const double F = force_on(bl, bunch_of({particle(0.0, -1.0, 1e9)}), 0.0);
  EXPECT_NEAR(F, -(-1.0) * q_pC * left_closed / 2 / 1e6, 1e-9 * std::fabs(F));
  EXPECT_LT(F, 0.0);   // the charge is slowed down
}

TEST(BeamLoading, AChargeJustBehindAnotherFeelsTheWholeOfWhatItLeaves)
{
  // Only the charge itself feels half of what it leaves (the table's node 0); any charge
  // behind it, however close, feels the whole of it: omega R/Q q / (2 (1 - vg)), damped by
  // exp(-k s / (2 Q (1 - vg))) with the RF phase cos(k s), over the part of the structure
  // that the field has reached, L - s vg / (1 - vg).  Read from the halved node instead, a
  // charge within a step behind another felt half of it.  A trailing bunch and a trailing
  // particle of the same bunch alike, in a travelling- and a standing-wave structure.
  const double q_pC = -1e9 / HLV::pC;
  for (double vg : {0.01, 0.0}) {
    Structure s;
    s.vg = vg;
    const double left = 0.5 * 2 * M_PI * F_RF * s.rQ * 1e-12 / (1 - vg);   // V/m per pC
    const auto wake = [&](double d) {
      return left * std::exp(-K_MM * d / (2 * s.Q * (1 - vg))) * std::cos(K_MM * d) *
             (1 - d * vg / (1 - vg) / s.length());
    };
    for (double gap : {1e-6, 1.0, 3.0}) {   // mm/c; a mesh step is 6.7
      const double own = -(-1.0) * q_pC * left / 2 / 1e6;             // MeV/m
      const double trailing = own - (-1.0) * q_pC * wake(gap) / 1e6;
      BeamLoading train_bl = make(s), bunch_bl = make(s);
      Beam train;
      train.push_back(bunch_of({particle(0.0, -1.0, 1e9)}));
      train.push_back(bunch_of({particle(gap, -1.0, 1e9)}));
      std::valarray<MatrixNd> F;
      train_bl.compute_force(F, train, 0.0, 1.0);
      EXPECT_NEAR(F[0](0, 2), own, 1e-9 * std::fabs(own)) << vg << ' ' << gap;
      EXPECT_NEAR(F[1](0, 2), trailing, 2e-2 * std::fabs(trailing)) << vg << ' ' << gap;
      const Bunch6d pair = bunch_of({particle(0.0, -1.0, 1e9), particle(gap, -1.0, 1e9)});
      EXPECT_NEAR(force_on(bunch_bl, pair, 0.0, 0), own, 1e-9 * std::fabs(own)) << vg << ' ' << gap;
      EXPECT_NEAR(force_on(bunch_bl, pair, 0.0, 1), trailing, 2e-2 * std::fabs(trailing)) << vg << ' ' << gap;
    }
  }
}

TEST(BeamLoading, FillingFieldFrontMovesAtTheGroupVelocity)
{
  Structure s;
  BeamLoading bl = make(s);
  TW_Field field(1e6, constant(s.Q), constant(s.rQ), constant(s.vg), F_RF, PHI, static_cast<double>(s.Ncells));
  const double P = 4e6;   // W, for longer than the structure takes to fill
  bl.set_unloaded_gradient({P, P}, 2e5, 0.0, field);
  const Mesh2d G = bl.get_G_unloaded();
  const double h = bl.get_dt(), alpha_m = 1000.0 * s.alpha();
  const double G0 = std::sqrt(2.0 * alpha_m * s.r() * P);   // P = G^2 / (2 alpha r)
  EXPECT_NEAR(G.elem(0, 0), G0, 1e-9 * G0);
  EXPECT_NEAR(G.elem(0, 7), G0, 1e-9 * G0);
  for (size_t i : {30u, 75u, 140u}) {
    const double z = static_cast<double>(i) * h, full = G0 * std::exp(-s.alpha() * z);
    const double spread = 4.0 * std::sqrt(z * h) + 2.0 * h;   // the upwind scheme's diffusion
    const auto column = [&](double t) { return static_cast<size_t>(t / h); };
    EXPECT_LT(G.elem(i, column((z - spread) / s.vg)), 1e-3 * full) << i;      // not reached yet
    EXPECT_NEAR(G.elem(i, column((z + spread) / s.vg)), full, 1e-2 * full) << i;   // filled
    // Half the full field where the front is.
    size_t j = 0;
    while (G.elem(i, j) < 0.5 * full) ++j;
    EXPECT_NEAR(static_cast<double>(j) * h * s.vg, z, 2.0 * h) << i;
  }
}

TEST(BeamLoading, AChargeEnteringAFillingStructureGainsLessThanOnTheFullField)
{
  // On crest, for either charge sign: the correction pulls against the acceleration, and
  // the more, the less the structure has filled.
  Structure s;
  TW_Field field(4e6, constant(s.Q), constant(s.rQ), constant(s.vg), F_RF, PHI, static_cast<double>(s.Ncells));
  const double z = 0.5 * s.length();
  for (double Q : {1.0, -1.0}) {
    double previous = -HUGE_VAL;
    for (double pulse_time : {0.0, z / s.vg, 1.3 * s.length() / s.vg}) {
      BeamLoading bl = make(s);
      bl.disable_short_range();
      bl.set_unloaded_gradient({4e6, 4e6}, 1.5e5, pulse_time, field);
      const double F = force_on(bl, bunch_of({particle(0.0, Q)}), bl.get_z0() * 1000 + z);
      EXPECT_GT(F, previous) << Q << " " << pulse_time;
      if (pulse_time == 0.0) {
        EXPECT_LT(F, 0.0) << Q;
      }
      previous = F;
    }
  }
}

TEST(BeamLoading, ATrainIsSlowedByItsOwnLoadingAsASingleBunchIs)
{
  Structure s;
  for (double I : {0.8, -0.8}) {
    BeamLoading single = make_loaded(s, I), train = make_loaded(s, I);
    single.disable_short_range(), train.disable_short_range();
    const double Q = I > 0 ? 1.0 : -1.0;
    // Bunches far from time 0: the phase is the particle's, relative to its bunch's mean.
    Beam beam;
    for (double t : {1234.5, 1334.5, 1434.5}) beam.push_back(bunch_of({particle(t, Q)}));
    EXPECT_EQ(force_on(single, beam[0], 0.0), 0.0);   // nothing induced at the entrance yet
    for (double S : {0.4 * s.length(), s.length(), 1.3 * s.length()}) {
      std::valarray<MatrixNd> F;
      train.compute_force(F, beam, S, 1.0);
      const double expected = force_on(single, beam[1], S);
      EXPECT_LT(expected, 0.0);
      for (size_t b = 0; b < beam.size(); ++b) EXPECT_NEAR(F[b](0, 2), expected, 1e-12 * std::fabs(expected)) << S;
    }
    // Beyond the exit both keep the last mesh point's gradient.
    EXPECT_EQ(force_on(single, beam[0], 2 * s.length()), force_on(single, beam[0], s.length()));
  }
}

TEST(BeamLoading, PowerTakenByALongTrainBalancesTheFieldsEnergy)
{
  // P_in = P_out + wall losses + beam power, with P = G^2 / (2 alpha r) and losses G^2 / r
  // per metre along the loaded field; the beam's share measured by the forces on a train.
  Structure s;
  const double I = 1.5, G0 = 2e7;   // A, V/m
  BeamLoading bl = make_loaded(s, I);
  bl.disable_short_range();
  Beam train;
  for (int b = 0; b < 4; ++b) train.push_back(bunch_of({particle(100.0 * b)}));
  const double h = bl.get_dt(), alpha_m = 1000.0 * s.alpha(), L_m = s.length() / 1000.0;
  const size_t n = s.Ncells * 5 + 1;
  const auto beam_gradient = [&](size_t i) {
    std::valarray<MatrixNd> F;
    bl.compute_force(F, train, static_cast<double>(i) * h, h);
    return F[2](0, 2) * 1e6;   // V/m on one elementary charge
  };
  const double V = integral(n, h / 1000.0, [&](size_t i) {
    return G0 * std::exp(-s.alpha() * static_cast<double>(i) * h) + beam_gradient(i);
  });
  const auto G = [&](double z_m) { return G0 * std::exp(-alpha_m * z_m) - I * s.r() * (1 - std::exp(-alpha_m * z_m)); };
  double wall = 0.0;
  const int steps = 3000;
  for (int j = 0; j <= steps; ++j) {
    const double z = L_m * j / steps, w = (j == 0 || j == steps) ? 0.5 : 1.0;
    wall += w * G(z) * G(z) / s.r() * L_m / steps;
  }
  const double P_in = G0 * G0 / (2 * alpha_m * s.r()), P_out = G(L_m) * G(L_m) / (2 * alpha_m * s.r());
  EXPECT_NEAR(I * V, P_in - P_out - wall, 3e-3 * I * V);
}

TEST(BeamLoading, TheReferenceTimeIsTheFirstSelectedParticlesAndEachRunLatchesItAnew)
{
  Structure s;
  BeamLoading bl = make(s);
  Bunch6d b = bunch_of({particle(3.0), particle(5.0), particle(7.0)});
  b.get_particle(0).lost_at(0.0);
  MatrixNd F;
  bl.compute_force(F, b, 0.0, 1.0);
  EXPECT_EQ(bl.get_t_ref(), 5.0);
  EXPECT_EQ(F(0, 2), 0.0);   // the lost particle feels nothing
  bl.compute_force(F, bunch_of({particle(40.0)}), 0.0, 1.0);
  EXPECT_EQ(bl.get_t_ref(), 5.0);
  bl.begin_run(CollectiveRun());
  EXPECT_TRUE(std::isnan(bl.get_t_ref()));
  bl.compute_force(F, bunch_of({particle(40.0)}), 0.0, 1.0);
  EXPECT_EQ(bl.get_t_ref(), 40.0);
}

TEST(BeamLoading, AStandingWaveStructureSkipsTheSteadyStateInsteadOfLosingTheBeam)
{
  Structure s;
  s.vg = 0.0;
  BeamLoading bl(s.Ncells, F_RF, PHI, constant(s.Q), constant(s.rQ), constant(0.0), 1e10, 1.0, 1e8, 16);
  const Mesh1d G = bl.get_G_steady();
  for (size_t i = 0; i < G.size(); ++i) EXPECT_EQ(G.elem(i), 0.0);
  Bunch6d b = bunch_of({particle(0.0), particle(1.0)});
  MatrixNd F;
  bl.compute_force(F, b, 0.5 * s.length(), 1.0);
  EXPECT_TRUE(std::isfinite(F(0, 2)) && std::isfinite(F(1, 2)));
  EXPECT_LT(F(1, 2), 0.0);   // the tail still feels the head's wake
}

TEST(BeamLoading, RefusalsNameTheirReasonAndChangeNothing)
{
  Structure s;
  struct Case {
    size_t Ncells;
    double f, phi;
    Mesh1d Q, rQ, vg;
    const char *message;
  };
  Mesh1d two(2), mixed(2);
  two.elem(0) = two.elem(1) = 1e4;
  mixed.elem(0) = 0.0, mixed.elem(1) = 0.01;
  const Case cases[] = {
    {0, F_RF, PHI, constant(1e4), constant(5e3), constant(0.01), "BeamLoading requires positive Ncells, frequency, and phase advance."},
    {3, NaN, PHI, constant(1e4), constant(5e3), constant(0.01), "BeamLoading requires positive Ncells, frequency, and phase advance."},
    {3, F_RF, -1.0, constant(1e4), constant(5e3), constant(0.01), "BeamLoading requires positive Ncells, frequency, and phase advance."},
    {3, F_RF, PHI, two, constant(5e3), constant(0.01), "BeamLoading structure meshes must be non-empty and have the same size."},
    {3, F_RF, PHI, constant(1e4), constant(5e3), constant(-0.01), "BeamLoading requires non-negative group velocity and positive Q and R/Q."},
    {3, F_RF, PHI, constant(0.0), constant(5e3), constant(0.01), "BeamLoading requires non-negative group velocity and positive Q and R/Q."},
    {3, F_RF, PHI, constant(1e4), constant(NaN), constant(0.01), "BeamLoading requires non-negative group velocity and positive Q and R/Q."},
    {3, F_RF, PHI, two, two, mixed, "BeamLoading group velocity must be either zero everywhere (SW) or positive everywhere (TW)."},
  };
  for (const Case &c : cases) {
    try {
      BeamLoading(c.Ncells, c.f, c.phi, c.Q, c.rQ, c.vg, 16);
      ADD_FAILURE() << c.message;
    } catch (const HLV::ConstructionFailure &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Solvers and setters refuse without touching the tables.
  BeamLoading bl = make(s);
  TW_Field field(1e6, constant(s.Q), constant(s.rQ), constant(s.vg), F_RF, PHI, static_cast<double>(s.Ncells));
  bl.set_unloaded_gradient({1e6}, 1.0, 0.0, field);
  const Mesh2d before = bl.get_G_unloaded();
  const double z0 = bl.get_z0();
  EXPECT_THROW(bl.solve_pde_transient(1e10, 0.0, 3), std::invalid_argument);
  EXPECT_THROW(bl.solve_pde_transient(1e10, 1e8, 0), std::invalid_argument);
  EXPECT_THROW(bl.set_unloaded_gradient({1e6, -1.0}, 1.0, 0.0, field), std::invalid_argument);
  EXPECT_THROW(bl.set_unloaded_gradient({}, 1.0, 0.0, field), std::invalid_argument);
  EXPECT_THROW(bl.set_unloaded_gradient({1e6}, NaN, 0.0, field), std::invalid_argument);
  EXPECT_THROW(bl.solve_pde_steady(NaN, 1.0), std::invalid_argument);
  RF_Field no_cells(F_RF, 1.0);   // a field of zero: no cell to find
  EXPECT_THROW(bl.set_early_injection(0.0, no_cells), std::invalid_argument);
  EXPECT_THROW(bl.set_unloaded_gradient({2e6}, 1.0, 5.0, no_cells), std::invalid_argument);
  const Mesh2d after = bl.get_G_unloaded();
  ASSERT_EQ(after.size1(), before.size1());
  ASSERT_EQ(after.size2(), before.size2());
  EXPECT_TRUE(std::equal(before.data(), before.data() + before.size1() * before.size2(), after.data()));
  EXPECT_EQ(bl.get_z0(), z0);
  EXPECT_TRUE(no_cells.t0_is_unset());
}

TEST(BeamLoading, TransientOfATrainBuildsUpToItsSteadyState)
{
  // A train longer than the fill time: the field mid-way after the structure has filled
  // with beam equals the steady solution of the same average current.
  Structure s;
  s.Ncells = 10;
  BeamLoading bl = make(s);
  const double population = 1e10, f_b = 3e9 / 8, I = population * f_b / HLV::C;
  bl.solve_pde_transient(population, f_b, 2000);
  bl.solve_pde_steady(I, 1.0);
  const Mesh2d G = bl.get_G();
  const Mesh1d Gs = bl.get_G_steady();
  ASSERT_EQ(G.size1(), Gs.size());
  const size_t last = G.size2() - 1, N = (G.size1() - 1) / 2;
  // Averaged over one bunch period of time columns, the ripple of the bunches goes.
  const size_t period = static_cast<size_t>(std::round(C_MM / f_b / bl.get_dt()));
  double mean = 0.0;
  for (size_t j = last - period; j < last; ++j) mean += G.elem(N, j) / static_cast<double>(period);
  EXPECT_NEAR(mean, Gs.elem(N), 2e-2 * std::fabs(Gs.elem(N)));
  EXPECT_EQ(G.elem(0, last), 0.0);
}

// A bunch of n electrons of unequal weights, spread over a few mm/c about t0, one in 97
// lost: every sum of the force (its window, mean time and charge per bin) takes many
// blocks of particles and rounds.
Bunch6d spread_bunch(size_t n, double t0, unsigned seed)
{
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.5, 1.5);
  Bunch6d b;
  std::vector<Particle> ps;
  for (size_t i = 0; i < n; ++i) {
    ps.push_back(particle(t0 + 1.7 * g(gen), -1.0, 1e6 * u(gen)));
    ps.back().Pc = 100.0 * u(gen);
    if (i % 97 == 5)
      ps.back().lost_at(0.0);
  }
  b.append(ps);
  return b;
}

// The forces on a bunch, in time, along S and on a train (steady state, short-range wake,
// the wakes of the bunches ahead) are the same bits at any thread count.
TEST(BeamLoading, TheForcesAreTheSameBitsOnOneAndOnFourThreads)
{
  Structure s;
  const Bunch6d one = spread_bunch(60000, 0.0, 11);
  Beam train;
  for (unsigned b = 0; b < 3; ++b) train.push_back(spread_bunch(30000, 100.0 * b, 20 + b));
  const Bunch6dT in_time(one, 0.0);
  struct Case {
    const char *name;
    std::function<std::valarray<MatrixNd>()> forces;
  };
  const auto single = [](const auto &bunch, auto &&kick) {
    std::valarray<MatrixNd> F(1);
    kick(F[0], bunch);
    return F;
  };
  const std::vector<Case> cases{
    {"steady and own wake along S",
     [&] {
       BeamLoading bl = make_loaded(s, -0.8);
       return single(one, [&](MatrixNd &F, const Bunch6d &b) { bl.compute_force(F, b, 300.0, 1.0); });
     }},
    {"own wake in time",
     [&] {
       BeamLoading bl = make(s, 63);
       return single(in_time, [&](MatrixNd &F, const Bunch6dT &b) { bl.compute_force(F, b, 1.0); });
     }},
    {"a train and the wakes ahead",
     [&] {
       BeamLoading bl = make(s, 31);
       std::valarray<MatrixNd> F;
       bl.compute_force(F, train, 300.0, 1.0);
       return F;
     }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::valarray<MatrixNd> F1, F4;
    {
      test_support::ThreadCount threads(1);
      F1 = c.forces();
    }
    {
      test_support::ThreadCount threads(4);
      F4 = c.forces();
    }
    ASSERT_EQ(F1.size(), F4.size());
    for (size_t b = 0; b < F1.size(); ++b) {
      ASSERT_EQ(F1[b].rows(), F4[b].rows());
      EXPECT_GT(F1[b].col(2).cwiseAbs().maxCoeff(), 0.0) << b;
      Eigen::Index differ = 0;
      for (Eigen::Index i = 0; i < F1[b].rows(); ++i)
        differ += !(F1[b](i, 2) == F4[b](i, 2) || (std::isnan(F1[b](i, 2)) && std::isnan(F4[b](i, 2))));
      EXPECT_EQ(differ, 0) << "bunch " << b;
    }
  }
}

} // namespace
