#include "beam/Bunch6dT.hh"
#include "core/Random.hh"
#include "matter/MultipleCoulombScattering.hh"
#include "matter_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace matter_test;
using test_support::ThreadCount;

namespace {

struct Beamlet {
  const char *name;
  double m, Pc;
};
// Electrons of 1 GeV/c and protons of beta = 0.5.
const Beamlet beamlets[] = {{"electron", electron, 1000.0}, {"proton", proton, proton / std::sqrt(3.0)}};
const double thicknesses[] = {1e-3, 1e-2, 1e-1, 1.0, 10.0};   // x / X0

// The published (PDG) width of the projected angle [rad] after x / X0 = t of a particle of
// charge z: 13.6 MeV / (beta c p) z sqrt(t) (1 + 0.038 ln(t z^2 / beta^2)).
double highland(const Beamlet &b, double t, double z = 1.0)
{
  const double beta = b.Pc / std::hypot(b.m, b.Pc);
  return 13.6 / (beta * b.Pc) * z * std::sqrt(t) * (1.0 + 0.038 * std::log(t * z * z / (beta * beta)));
}

// The published radiation lengths [cm] of the media of the table.
struct Medium {
  const char *name;
  double X0;
};
const Medium water{"water", 36.08}, air{"air", 36.62 / 0.001205}, beryllium{"beryllium", 35.28},
  tungsten{"tungsten", 0.3504};

// An absorber of x / X0 = t of the medium with scattering alone.
std::shared_ptr<Absorber> scatterer(const Medium &medium, double t, bool highland_gauss, int steps = 10)
{
  auto a = std::make_shared<Absorber>(t * medium.X0 / 100.0, medium.name);
  a->disable_energy_straggling();
  a->disable_stopping_power();
  if (highland_gauss) {
    a->disable_wentzel_model();
    a->disable_fruehwirth_model();
    a->enable_log_term();
  }
  a->set_cfx_nsteps(steps);
  return a;
}

// The projected angles of the particles' directions, as their direction cosines on x and
// y (the angles of the small-angle formulas).
std::vector<double> projected_angles(const Bunch6d &b)
{
  std::vector<double> angles;
  for (const Particle &p : b.get_particles()) {
    const StaticVector<3> P = p.get_Px_Py_Pz();
    angles.push_back(P[0] / p.Pc);
    angles.push_back(P[1] / p.Pc);
  }
  return angles;
}

} // namespace

// The Highland width with Gaussian projections, tracked through an absorber in its ten
// steps: the rms projected angle of 10^5 particles is the published one.  Water has a
// density of 1: beryllium and tungsten tell a radiation length in cm from one in g/cm^2.
TEST(MultipleCoulombScattering, TheHighlandModelGivesThePublishedWidth)
{
  for (const Beamlet &b : beamlets)
    for (double t : thicknesses) {
      const Bunch6d out = through(scatterer(water, t, true), equal_particles(100000, b.m, b.Pc));
      EXPECT_NEAR(rms(projected_angles(out)) / highland(b, t), 1.0, 0.02) << b.name << " x/X0 " << t;
    }
  for (const Medium &medium : {beryllium, tungsten})
    for (const Beamlet &b : beamlets)
      for (double t : {1e-2, 1.0}) {
        const Bunch6d out = through(scatterer(medium, t, true), equal_particles(100000, b.m, b.Pc));
        EXPECT_NEAR(rms(projected_angles(out)) / highland(b, t), 1.0, 0.02) << medium.name << " " << b.name;
      }
}

// The default model (Wentzel width, core-and-tail shape) against the published width,
// within its stated accuracy of 11 %: the width of the central 98 % to which the formula is
// fitted (the single-scattering tail makes the full rms larger for thin layers, as it
// should).  The mixtures scatter with the Z their radiation length gives, and the core and
// tail follow the atoms crossed (a gas is not a solid of the same length).
TEST(MultipleCoulombScattering, TheDefaultModelFollowsThePublishedWidthWithinItsAccuracy)
{
  ThreadCount four(4);   // the same draws on every machine (thick layers of slow protons: -11 %)
  for (const Medium &medium : {water, air})
    for (const Beamlet &b : beamlets)
      for (double t : thicknesses) {
        const Bunch6d out = through(scatterer(medium, t, false), equal_particles(100000, b.m, b.Pc));
        EXPECT_NEAR(central_width(projected_angles(out)) / highland(b, t), 1.0, 0.11)
          << medium.name << ' ' << b.name << " x/X0 " << t;
      }
}

// The log term is taken with the absorber's whole thickness: one, ten or a hundred steps
// give the same width (evaluated per step, ten steps of x/X0 = 0.01 would give 10 % less).
TEST(MultipleCoulombScattering, TheWidthDoesNotDependOnTheNumberOfSteps)
{
  const Beamlet &p = beamlets[1];
  for (int steps : {1, 10, 100}) {
    const Bunch6d out = through(scatterer(water, 0.1, true, steps), equal_particles(100000, p.m, p.Pc));
    EXPECT_NEAR(rms(projected_angles(out)) / highland(p, 0.1), 1.0, 0.02) << steps << " steps";
  }
}

// The default model draws its core and tail step by step, so the width of the central 98 %
// moves a little with the number of steps: each case within half a point of the range
// stated for it (2 10^5 particles over eight seeds; here 10^5 at one seed), against the
// published width.
TEST(MultipleCoulombScattering, TheDefaultWidthMovesWithTheStepCountAsStated)
{
  const Beamlet alpha{"alpha", 3727.3794066, 4000.0};
  struct Case {
    const Medium &medium;
    const Beamlet &b;
    double Q, t;
    int steps;
    double low, high;   // % against Highland
  };
  const Case cases[] = {
    {tungsten, beamlets[0], 1.0, 1.0, 1, 11.1, 11.5},    {tungsten, beamlets[0], 1.0, 1.0, 10, 9.5, 9.9},
    {tungsten, beamlets[0], 1.0, 1.0, 100, 10.6, 10.9},  {tungsten, alpha, 2.0, 0.1, 1, 7.7, 8.1},
    {tungsten, alpha, 2.0, 0.1, 10, 9.0, 9.4},           {beryllium, alpha, 2.0, 1.0, 1, -12.3, -12.0},
    {beryllium, alpha, 2.0, 1.0, 10, -9.7, -9.4},
  };
  for (const Case &c : cases) {
    const Bunch6d out = through(scatterer(c.medium, c.t, false, c.steps), equal_particles(100000, c.b.m, c.b.Pc, c.Q));
    const double excess = 100.0 * (central_width(projected_angles(out)) / highland(c.b, c.t, c.Q) - 1.0);
    EXPECT_GT(excess, c.low - 0.5) << c.b.name << ' ' << c.medium.name << ' ' << c.steps << " steps";
    EXPECT_LT(excess, c.high + 0.5) << c.b.name << ' ' << c.medium.name << ' ' << c.steps << " steps";
  }
}

// Every kick turns the momentum and keeps its magnitude, over the flight time of the step
// (the time the element's kick applies the force for): for particles with slopes, of
// either sign of Pc, and in time.
TEST(MultipleCoulombScattering, AKickKeepsTheMomentumMagnitude)
{
  for (bool fruehwirth : {true, false}) {
    MultipleCoulombScattering mcs("water");
    if (!fruehwirth)
      mcs.disable_fruehwirth_model();
    Bunch6d bunch = equal_particles(2000, proton, 300.0);
    for (size_t i = 0; i < bunch.size(); ++i) {
      Particle &q = bunch.get_particles()[i];
      q.xp = 400.0 * std::sin(double(i)), q.yp = 300.0 * std::cos(3.0 * double(i));
      if (i % 3 == 0)
        q.Pc = -q.Pc;
    }
    const double dS_mm = 20.0;
    MatrixNd F;
    mcs.compute_force(F, bunch, 0.0, dS_mm);
    double worst = 0.0;
    for (size_t i = 0; i < bunch.size(); ++i) {
      const Particle &q = bunch.get_particles()[i];
      const StaticVector<3> P = q.get_Px_Py_Pz();
      const double tau = slope_norm(q.xp, q.yp) * dS_mm / 1e6 / q.get_beta();   // m
      const StaticVector<3> P1(P[0] + F(i, 0) * tau, P[1] + F(i, 1) * tau, P[2] + F(i, 2) * tau);
      ASSERT_GT(F.row(Eigen::Index(i)).norm(), 0.0);
      worst = std::max(worst, std::fabs(norm(P1) / norm(P) - 1.0));
    }
    EXPECT_LT(worst, 1e-12) << "fruehwirth " << fruehwirth;

    const Bunch6dT bunchT(bunch);
    MatrixNd G;
    mcs.compute_force(G, bunchT, 20.0);
    worst = 0.0;
    for (size_t i = 0; i < bunchT.size(); ++i) {
      const ParticleT &q = bunchT.get_particles()[i];
      const StaticVector<3> P(q.Px + G(i, 0) * 0.02, q.Py + G(i, 1) * 0.02, q.Pz + G(i, 2) * 0.02);
      worst = std::max(worst, std::fabs(norm(P) / q.get_Pc() - 1.0));
    }
    EXPECT_LT(worst, 1e-12) << "fruehwirth " << fruehwirth;
  }
}

// Tracked, a particle with slopes is scattered as one along the axis of an absorber as
// thick as its path: the flight time of the kick is the one the element applies it over,
// whichever model shapes it (the transverse momentum along y, which stays transverse).
TEST(MultipleCoulombScattering, OneFlightTimeForEveryModel)
{
  const double xp = 600.0, path = slope_norm(xp, 0.0) / 1000.0;   // path per unit of S
  const Beamlet b{"proton", proton, 1000.0};
  auto transverse = [](const Bunch6d &out) {
    std::vector<double> py;
    for (const Particle &q : out.get_particles()) py.push_back(q.get_Px_Py_Pz()[1]);
    return py;
  };
  for (bool highland_gauss : {true, false}) {
    const std::vector<double> sloped =
      transverse(through(scatterer(water, 0.01, highland_gauss), equal_particles(100000, b.m, b.Pc, 1.0, xp)));
    const std::vector<double> straight =
      transverse(through(scatterer(water, 0.01 * path, highland_gauss), equal_particles(100000, b.m, b.Pc), 2));
    EXPECT_NEAR(central_width(sloped) / central_width(straight), 1.0, 0.02) << "highland " << highland_gauss;
    if (highland_gauss) {
      EXPECT_NEAR(rms(sloped) / (b.Pc * highland(b, 0.01 * path)), 1.0, 0.02);
    }
  }
}

// Which particles are scattered: the first particle of a bunch (id 0) like the others; a
// reference particle (negative id), a neutral or massless one, not at all; the Wentzel
// width grows with the charge.  A step that is not positive scatters nobody.
TEST(MultipleCoulombScattering, WhoIsScattered)
{
  struct Case {
    const char *what;
    double m, Q;
    int id;
    bool scattered;
  };
  const Case cases[] = {
    {"first particle", proton, 1.0, 0, true},   {"reference particle", proton, 1.0, -1, false},
    {"neutron", proton, 0.0, 3, false},         {"photon", 0.0, 0.0, 3, false},
    {"antiproton", proton, -1.0, 3, true},
  };
  for (bool wentzel : {true, false}) {
    MultipleCoulombScattering mcs("water");
    if (!wentzel) {
      mcs.disable_wentzel_model();
      mcs.enable_log_term();
    }
    for (const Case &c : cases) {
      Bunch6d b = equal_particles(1, c.m, 500.0, c.Q);
      b.get_particles()[0].set_id(c.id);
      MatrixNd F;
      mcs.compute_force(F, b, 0.0, 10.0);
      EXPECT_TRUE(F.allFinite()) << c.what;
      EXPECT_EQ(F.row(0).norm() > 0.0, c.scattered) << c.what << " wentzel " << wentzel;
    }
  }
  MultipleCoulombScattering mcs("water");
  mcs.disable_fruehwirth_model();
  auto width = [&](double Q) {
    MatrixNd F;
    mcs.compute_force(F, equal_particles(100000, 4.0 * proton, 2000.0, Q), 0.0, 10.0);
    std::vector<double> fx;
    for (Eigen::Index i = 0; i < F.rows(); ++i) fx.push_back(F(i, 0));
    return rms(fx);
  };
  EXPECT_NEAR(width(2.0) / width(1.0), 2.0, 0.04);
  for (double dS : {0.0, -5.0}) {
    MatrixNd F;
    mcs.compute_force(F, equal_particles(10, proton, 500.0), 0.0, dS);
    EXPECT_EQ(F.rows(), 10);
    EXPECT_EQ(F.norm(), 0.0) << "step " << dS;
  }
}

// A call repeats bit for bit for a given seed, whatever the thread count (the bunch spans
// several blocks of generators, the last one partly filled), and draws nothing from the
// global engine when it has nothing to do.
TEST(MultipleCoulombScattering, RepeatsBitForBitForASeedOnAnyThreadCount)
{
  MultipleCoulombScattering mcs("titanium");
  const Bunch6d bunch = equal_particles(5000, electron, 200.0);
  MatrixNd first;
  for (size_t threads : {1, 3, 8}) {
    ThreadCount count(threads);
    MatrixNd F;
    HLV::rng_set_seed(7);
    mcs.compute_force(F, bunch, 0.0, 5.0);
    if (threads == 1)
      first = F;
    ASSERT_EQ(F.size(), first.size());
    EXPECT_EQ(std::memcmp(F.data(), first.data(), sizeof(double) * size_t(F.size())), 0) << threads << " threads";
  }
  EXPECT_GT(first.norm(), 0.0);
  HLV::rng_set_seed(7);
  const uint64_t next = HLV::rng_get_value();
  HLV::rng_set_seed(7);
  MatrixNd F;
  MultipleCoulombScattering(0.0).compute_force(F, bunch, 0.0, 5.0);
  EXPECT_EQ(HLV::rng_get_value(), next);
  EXPECT_EQ(F.norm(), 0.0);
}
