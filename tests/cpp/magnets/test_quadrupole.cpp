#include "magnets/Quadrupole.hh"

#include "magnet_fixtures.hh"
#include "magnets/MagnetMaps.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace magnet_test;

// K1 = 1 /m^2 over 1 m: x follows cos/-sin, y cosh/sinh, for any number of steps.
TEST(Quadrupole, ThickLensIsTheClosedFormForAnyStepCount)
{
  for (int n : {1, 7}) {
    Quadrupole q(1.0, 1000.0, 1.0);
    q.set_nsteps(n);
    const Particle p = tracked(q, proton(1, 0, 1, 0));
    EXPECT_NEAR(p.x, 0.5403023059, 1e-10) << n;
    EXPECT_NEAR(p.xp, -0.8414709848, 1e-10) << n;
    EXPECT_NEAR(p.y, 1.5430806348, 1e-10) << n;
    EXPECT_NEAR(p.yp, 1.1752011936, 1e-10) << n;
  }
}

// A negative charge exchanges the planes.
TEST(Quadrupole, NegativeChargeDefocusesHorizontally)
{
  Quadrupole q(1.0, 1000.0, 1.0);
  Particle in = proton(1, 0, 1, 0);
  in.Q = -1.0;
  const Particle p = tracked(q, in);
  EXPECT_NEAR(p.x, std::cosh(1.0), 1e-12);
  EXPECT_NEAR(p.y, std::cos(1.0), 1e-12);
}

TEST(Quadrupole, ZeroStrengthIsADriftWithSecondOrderPathLength)
{
  Quadrupole q(2.0, 0.0);
  q.set_nsteps(3);
  Particle in = proton(1, 2, -1, 3);
  in.lifetime = 5000.0;
  const Particle p = tracked(q, in);
  EXPECT_NEAR(p.x, 1 + 2 * 2.0, 1e-12);
  EXPECT_NEAR(p.y, -1 + 3 * 2.0, 1e-12);
  const double beta = in.get_beta();
  const double dt = (2000.0 + 2.0 * (4 + 9) / 2000.0) / beta;
  EXPECT_NEAR(p.t, dt, 1e-10);
  EXPECT_NEAR(p.lifetime, 5000.0 - dt / in.get_gamma(), 1e-10);
}

TEST(Quadrupole, ThinLensKicksInSharesAndBackwardsUndoes)
{
  Quadrupole q(0.0, 500.0);   // K1L = 0.5 /m at 1000 MeV/c
  q.set_nsteps(4);
  const Particle in = proton(2, 1, 3, -1);
  const Particle p = tracked(q, in);
  EXPECT_NEAR(p.xp, 1 - 0.5 * 2, 1e-14);
  EXPECT_NEAR(p.yp, -1 + 0.5 * 3, 1e-14);
  EXPECT_EQ(p.x, in.x);
  EXPECT_EQ(p.t, in.t);
  const Particle back = tracked(q, p, true);
  EXPECT_NEAR(back.xp, in.xp, 1e-14);
  EXPECT_NEAR(back.yp, in.yp, 1e-14);
}

TEST(Quadrupole, ForwardThenBackwardReturns)
{
  Quadrupole q(0.4, -800.0);
  q.set_nsteps(5);
  const Particle in = proton(1.5, -0.7, 0.4, 2.1, 1234.0);
  const Particle back = tracked(q, tracked(q, in), true);
  for (auto [a, b] : {std::pair{back.x, in.x}, {back.xp, in.xp}, {back.y, in.y}, {back.yp, in.yp}, {back.t, in.t}})
    EXPECT_NEAR(a, b, 1e-12);
}

// Defocused vertically, y = cosh(s): 1.185 mm at s = 0.6, 1.255 mm at s = 0.7, so the
// 1.2 mm aperture loses it at the start of step 7 of 10.
TEST(Quadrupole, ApertureLosesAtTheStartOfTheFailingStep)
{
  Quadrupole q(1.0, 1000.0, 1.0);
  q.set_nsteps(10);
  q.set_aperture(1.2e-3, 1.2e-3, "circular");
  Particle in = proton(0, 0, 1, 0);
  Particle p = tracked(q, in);
  EXPECT_NEAR(p.S_lost, 0.7, 1e-12);
  EXPECT_NEAR(p.y, std::cosh(0.7), 1e-9);   // not moved past the failing step
  q.set_aperture(0.5e-3, 0.5e-3, "circular");
  EXPECT_EQ(tracked(q, in).S_lost, 0.0);
}

TEST(Quadrupole, NormalisedStrengthWaitsForAutophase)
{
  Quadrupole q(0.5, nan_, 2.0);
  EXPECT_TRUE(q.needs_autophase());
  EXPECT_EQ(q.get_K1(123.0), 2.0);
  EXPECT_EQ(q.get_K1L(nan_), 1.0);
  q.autophase(proton(0, 0, 0, 0, 800.0));
  EXPECT_FALSE(q.needs_autophase());
  EXPECT_DOUBLE_EQ(q.get_strength(), 800.0);
  EXPECT_DOUBLE_EQ(q.get_K1(800.0), 2.0);
  // A thin normalised quadrupole keeps its integrated value.
  Quadrupole thin;
  thin.set_K1L(nan_, 0.4);
  EXPECT_TRUE(thin.needs_autophase());
  EXPECT_EQ(thin.get_K1L(nan_), 0.4);
  thin.autophase(proton(0, 0, 0, 0, 500.0));
  EXPECT_DOUBLE_EQ(thin.get_strength(), 200.0);
}

TEST(Quadrupole, StrengthForms)
{
  Quadrupole q(0.5, 1000.0);
  EXPECT_DOUBLE_EQ(q.get_K1(1000.0), 2.0);
  EXPECT_DOUBLE_EQ(q.get_K1L(500.0), 2.0);
  q.set_K1(1000.0, 2.0);
  EXPECT_DOUBLE_EQ(q.get_gradient(), 1000.0 / 0.5 / 299792458.0 * 1e6);
  q.set_P_over_Q(2000.0);
  EXPECT_DOUBLE_EQ(q.get_strength(), 2000.0);
  q.set_gradient(1.0);
  EXPECT_NEAR(q.get_strength(), 0.5 * 299792458.0 / 1e6, 1e-12);
  EXPECT_DOUBLE_EQ(q.get_gradient(), 1.0);
  const double S = q.get_strength();
  q.set_length(1.0);
  EXPECT_EQ(q.get_strength(), S);
  EXPECT_DOUBLE_EQ(q.get_gradient(), 0.5);
  q.set_K1L(300.0, 0.6);
  EXPECT_DOUBLE_EQ(q.get_strength(), 180.0);
  EXPECT_DOUBLE_EQ(q.get_K1(300.0), 0.6);
}

TEST(Quadrupole, FieldInsideOnly)
{
  Quadrupole q(2.0, 299.792458 * 2.0);   // 1 T/m
  q.set_width(0.02);
  q.set_height(0.01);
  const auto in = q.get_field(3.0, -2.0, 1000.0, 0.0);
  EXPECT_NEAR(in.second[0], -0.002, 1e-15);
  EXPECT_NEAR(in.second[1], 0.003, 1e-15);
  EXPECT_EQ(in.second[2], 0.0);
  for (auto [x, y, z] : {std::tuple{3.0, 2.0, -1e-9}, {3.0, 2.0, 2000.1}, {10.5, 0.0, 5.0}, {0.0, 5.5, 5.0}}) {
    const auto out = q.get_field(x, y, z, 0.0);
    EXPECT_EQ(norm(out.second), 0.0);
  }
}

// The defocusing map's sinh and cosh from one exponential stay within a few ulp of the
// library's own, also for tiny arguments (no cancellation) and near the overflow.
TEST(Quadrupole, SinhAndCoshFromOneExponentialAreAccurate)
{
  const double inf = std::numeric_limits<double>::infinity();
  auto ulps = [&](double value, double reference) {
    const double a = std::fabs(reference);
    return std::fabs(value - reference) / (std::nextafter(a, inf) - a);
  };
  for (double x = 1e-300; x < 709.0; x *= 1.37)
    for (double s : {x, -x}) {
      const SinhCosh h(s);
      EXPECT_LE(ulps(h.sinh, std::sinh(s)), 4.0) << s;
      EXPECT_LE(ulps(h.cosh, std::cosh(s)), 4.0) << s;
    }
  const SinhCosh zero(-0.0), edge(710.0), nan_(std::nan(""));
  EXPECT_EQ(zero.cosh, 1.0);
  EXPECT_TRUE(std::signbit(zero.sinh));
  EXPECT_EQ(edge.sinh, std::sinh(710.0));
  EXPECT_TRUE(std::isnan(nan_.sinh) && std::isnan(nan_.cosh));
}

// The spin of a proton at x = 5 mm turns about y in the quadrupole's field.  Sampled at the
// middle of each step, the field gives an angle whose error falls four times for each
// halving of the step; converged, it is (1 + a gamma) times the turn of the momentum.
TEST(Quadrupole, SpinPrecessionConvergesToSecondOrder)
{
  const double a = 1.792847;
  const auto spin_angle = [&](int n) {
    Quadrupole q(0.5, 1000.0, 2.0);
    q.set_nsteps(n);
    Particle in = proton(5.0, 0.0, 0.0, 0.0);
    in.anomalous_magnetic_moment = a;
    in.Sz = 1.0;
    const Particle out = tracked(q, in);
    return std::atan2(out.Sx, out.Sz);
  };
  const double converged = spin_angle(4096);
  Particle in = proton(5.0, 0.0, 0.0, 0.0);
  const double turn = std::atan(tracked(*std::make_shared<Quadrupole>(0.5, 1000.0, 2.0), in).xp * 1e-3);
  EXPECT_NEAR(converged, (1.0 + a * in.get_gamma()) * turn, 1e-4 * std::fabs(converged));
  double error = spin_angle(1) - converged;
  EXPECT_LT(std::fabs(error), 0.05 * std::fabs(converged));   // the end of the step gives 17 %
  for (const int n : {2, 4, 8, 16}) {
    const double halved = spin_angle(n) - converged;
    EXPECT_NEAR(error / halved, 4.0, 0.2) << n;
    error = halved;
  }
}
