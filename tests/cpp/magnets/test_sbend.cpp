#include "magnets/SBend.hh"

#include "magnet_fixtures.hh"

#include <gtest/gtest.h>

#include "core/Settings.hh"

#include <cmath>
#include <cstring>
#include <numbers>

using namespace magnet_test;

// 1 m, 0.1 rad at 1000 MeV/c; a particle of 1010 MeV/c on axis follows the dispersive
// orbit x = (1 - Cx) D / kx, xp = Sx D with kx = h K0 / p, D = h - K0 / p.
TEST(SBend, DispersiveOrbitForAnyStepCount)
{
  for (int n : {1, 7, 40}) {
    SBend b(1.0, 0.1, 1000.0);
    b.set_nsteps(n);
    const Particle p = tracked(b, proton(0, 0, 0, 0, 1010.0));
    EXPECT_NEAR(p.x, 0.4946411830, 1e-10) << n;
    EXPECT_NEAR(p.xp, 0.9884659918, 1e-10) << n;
    const Particle ref = tracked(b, proton(0, 0, 0, 0, 1000.0));
    EXPECT_NEAR(ref.x, 0.0, 1e-15);
    EXPECT_NEAR(ref.xp, 0.0, 1e-15);
    EXPECT_NEAR(ref.t, 1000.0 / ref.get_beta(), 1e-9);
  }
}

TEST(SBend, ForwardThenBackwardWithEdgesReturns)
{
  SBend b(1.3, -0.25, 900.0, 0.12, -0.07, 0.4);
  b.set_hgap(0.02);
  b.set_fint(0.5);
  b.set_nsteps(6);
  const Particle in = proton(1.5, -0.7, 0.4, 2.1, 950.0);
  const Particle out = tracked(b, in);
  EXPECT_GT(std::fabs(out.x - in.x), 0.1);
  const Particle back = tracked(b, out, true);
  for (auto [a, c] : {std::pair{back.x, in.x}, {back.xp, in.xp}, {back.y, in.y}, {back.yp, in.yp}, {back.t, in.t}})
    EXPECT_NEAR(a, c, 1e-12);
}

// With only K0 set (no angle, no length) the bend is its two edges: b = K0 / p, and the
// vertical kick carries the fringe correction psi = 2 b hgap fint (2 / cos E - cos E).
TEST(SBend, EdgeKicksWithFringeCorrection)
{
  SBend b(0.0, 0.0, 1000.0, 0.3, -0.2);
  b.set_K0(0.5);
  b.set_hgap(0.04);
  b.set_fint(0.7);
  const Particle in = proton(2.0, 0.0, 3.0, 0.0, 1250.0);
  const Particle out = tracked(b, in);
  const double k = 0.5 / 1.25;
  auto psi = [&](double E) { return 2 * k * 0.04 * 0.7 * (2 / std::cos(E) - std::cos(E)); };
  const double xp1 = k * std::tan(0.3) * 2.0;
  const double yp1 = -k * std::tan(0.3 - psi(0.3)) * 3.0;
  EXPECT_NEAR(out.xp, xp1 + k * std::tan(-0.2) * 2.0, 1e-14);
  EXPECT_NEAR(out.yp, yp1 - k * std::tan(-0.2 - psi(-0.2)) * 3.0, 1e-14);
  const Particle back = tracked(b, out, true);
  EXPECT_NEAR(back.xp, 0.0, 1e-15);
  EXPECT_NEAR(back.yp, 0.0, 1e-15);
}

// A thin bend deflects by the thin limit of the thick map, angle (1 - 1/p) in mrad, plus
// the gradient kick, and turns its exit frame in place.
TEST(SBend, ThinBend)
{
  SBend b(0.0, 0.02, 1000.0, 0.0, 0.0, 0.0);
  b.set_K1L(0.3);
  b.set_nsteps(3);
  const Particle in = proton(2.0, 1.0, -1.0, 0.5, 1100.0);
  const Particle out = tracked(b, in);
  const double p = 1.1;
  EXPECT_NEAR(out.xp, 1.0 - 0.3 / p * 2.0 + 1000.0 * 0.02 * (1 - 1 / p), 1e-12);
  EXPECT_NEAR(out.yp, 0.5 + 0.3 / p * -1.0, 1e-14);
  EXPECT_EQ(out.x, in.x);
  const Particle back = tracked(b, out, true);
  EXPECT_NEAR(back.xp, in.xp, 1e-13);
  EXPECT_NEAR(back.yp, in.yp, 1e-14);
  const Frame s1 = b.get_s1();
  EXPECT_EQ(norm(s1.origin), 0.0);
  EXPECT_NEAR(s1.rotation.w, std::cos(0.01), 1e-15);
  EXPECT_NEAR(s1.rotation.y, -std::sin(0.01), 1e-15);
}

// A thin bend given its angle by set_angle keeps no curvature, as one built with it: its
// edge kicks stay finite and it tracks as the built one does.
TEST(SBend, ThinBendGivenItsAngleLater)
{
  SBend built(0.0, 0.02, 1000.0, 0.1, -0.05);
  SBend later(0.0, 0.0, 1000.0, 0.1, -0.05);
  later.set_angle(0.02);
  EXPECT_EQ(later.get_h(), 0.0);
  EXPECT_EQ(later.get_K0(), 0.0);
  const Particle in = proton(2.0, 1.0, -1.0, 0.5, 1100.0);
  const Particle a = tracked(built, in), b = tracked(later, in);
  EXPECT_TRUE(std::isfinite(b.xp) && std::isfinite(b.yp));
  EXPECT_EQ(a.xp, b.xp);
  EXPECT_EQ(a.yp, b.yp);
}

// A gradient that cancels the curvature focusing up to a rounding leaves a tiny k_x: the
// map must stay next to the one of k_x = 0 (0.1 * 0.1 rounds above 0.01).
TEST(SBend, GradientCancellingTheCurvatureFocusingKeepsTheDispersion)
{
  const auto track_with = [](double K1) {
    SBend b(1.0, 0.1, 1000.0, 0.0, 0.0, K1);
    b.set_nsteps(3);
    return tracked(b, proton(0.5, 0.2, 0, 0, 1001.0));
  };
  const Particle exact = track_with(-(0.1 * 0.1));
  for (const double K1 : {-0.01, -0.01 * (1.0 + 1e-12), -0.01 * (1.0 - 1e-12)}) {
    const Particle p = track_with(K1);
    EXPECT_NEAR(p.x, exact.x, 1e-12 * std::fabs(exact.x)) << K1;
    EXPECT_NEAR(p.xp, exact.xp, 1e-12 * std::fabs(exact.xp)) << K1;
    EXPECT_NEAR(p.t, exact.t, 1e-13 * exact.t) << K1;
  }
}

// The spin is carried into the exit frame as the momentum is: relative to the momentum a
// longitudinal spin turns by a gamma times the angle, for any step count and both ways.
TEST(SBend, SpinTurnsByAGammaTimesTheAngleRelativeToTheMomentum)
{
  for (const int n : {1, 5}) {
    SBend b(2.0, 0.3, 1000.0);
    b.set_nsteps(n);
    Particle in = proton(0, 0, 0, 0, 1000.0);
    in.anomalous_magnetic_moment = 1.792847;
    in.Sz = 1.0;
    const Particle out = tracked(b, in);
    const double phi = -1.792847 * in.get_gamma() * 0.3;
    EXPECT_NEAR(out.Sx, std::sin(phi), 1e-12) << n;
    EXPECT_NEAR(out.Sy, 0.0, 1e-15) << n;
    EXPECT_NEAR(out.Sz, std::cos(phi), 1e-12) << n;
    const Particle back = tracked(b, out, true);
    EXPECT_NEAR(back.Sx, 0.0, 1e-12) << n;
    EXPECT_NEAR(back.Sz, 1.0, 1e-12) << n;
  }
  Particle in = proton(0, 0, 0, 0, 1000.0);
  in.anomalous_magnetic_moment = nan_;
  in.Sz = 1.0;
  SBend b(2.0, 0.3, 1000.0);
  EXPECT_EQ(tracked(b, in).Sz, 1.0);
}

TEST(SBend, RBendIsTheEquivalentSectorBend)
{
  const SBend b = RBend(1.0, 0.2, 1000.0);
  EXPECT_EQ(b.get_length(), 1.0016686131634778);
  EXPECT_EQ(b.get_E1(), 0.1);
  EXPECT_EQ(b.get_E2(), 0.1);
  const SBend e = RBend(1.0, 0.2, 1000.0, 0.05, -0.05);
  EXPECT_DOUBLE_EQ(e.get_E1(), 0.15);
  EXPECT_DOUBLE_EQ(e.get_E2(), 0.05);
  EXPECT_EQ(RBend(1.5, 0x1p-27, 1000.0).get_length(), 1.5);
  EXPECT_EQ(RBend(1.5, 0.0, 1000.0).get_length(), 1.5);
  // Across the series thresholds the arc length stays continuous with sin x / x.
  for (double x : {0x1p-6, 0x1p-7, 0x1p-12, 0x1p-14})
    EXPECT_NEAR(RBend(1.0, 2 * x, 1.0).get_length(), x / std::sin(x), 2e-16) << x;
}

TEST(SBend, SettersKeepTheirRelations)
{
  SBend b(2.0, 0.2, 299.792458, 0.0, 0.0, 0.5);
  EXPECT_DOUBLE_EQ(b.get_h(), 0.1);
  EXPECT_DOUBLE_EQ(b.get_rho(), 10.0);
  EXPECT_DOUBLE_EQ(b.get_Brho(), 1.0);
  EXPECT_DOUBLE_EQ(b.get_Bfield(), 0.1);
  EXPECT_DOUBLE_EQ(b.get_gradient(), 0.5);
  b.set_Bfield(0.05);
  EXPECT_DOUBLE_EQ(b.get_K0(), 0.05);
  EXPECT_DOUBLE_EQ(b.get_h(), 0.05);
  EXPECT_DOUBLE_EQ(b.get_angle(), 0.1);
  EXPECT_DOUBLE_EQ(b.get_rho(), 20.0);
  b.set_gradient(2.0);
  EXPECT_DOUBLE_EQ(b.get_K1(), 2.0);
  EXPECT_DOUBLE_EQ(b.get_K1L(), 4.0);
  b.set_K0(0.2);
  EXPECT_DOUBLE_EQ(b.get_angle(), 0.4);
  EXPECT_DOUBLE_EQ(b.get_h(), 0.05);
  b.set_h(0.3);
  EXPECT_DOUBLE_EQ(b.get_angle(), 0.4);
  EXPECT_DOUBLE_EQ(b.get_K0(), 0.2);
  b.set_angled(30.0);
  EXPECT_DOUBLE_EQ(b.get_angle(), std::numbers::pi / 6);
  EXPECT_DOUBLE_EQ(b.get_angled(), 30.0);
  b.set_E1d(45.0);
  EXPECT_DOUBLE_EQ(b.get_E1(), std::numbers::pi / 4);
  EXPECT_DOUBLE_EQ(b.get_E1d(), 45.0);
  b.set_Brho(2.0);
  EXPECT_DOUBLE_EQ(b.get_P_over_Q(), 2 * 299.792458);
}

// The exit frame follows the geometry whenever the angle or the length changes.
TEST(SBend, ExitFrameFollowsAngleAndLength)
{
  const Frame quarter = SBend(1.0, std::numbers::pi / 2, 1000.0).get_s1();
  EXPECT_NEAR(quarter.origin[0], -1000.0 / (std::numbers::pi / 2), 1e-10);
  EXPECT_NEAR(quarter.origin[2], 1000.0 / (std::numbers::pi / 2), 1e-10);
  EXPECT_NEAR(quarter.rotation.w, std::cos(std::numbers::pi / 4), 1e-15);
  EXPECT_NEAR(quarter.rotation.y, -std::sin(std::numbers::pi / 4), 1e-15);
  EXPECT_EQ(SBend(1.5, 0.0, 1000.0).get_s1().origin[2], 1500.0);
  EXPECT_EQ(SBend(1.5).get_s0().origin[2], 0.0);

  SBend b(1.0, 0.1, 1000.0);
  b.set_angle(std::numbers::pi / 2);
  EXPECT_NEAR(norm(b.get_s1().origin - quarter.origin), 0.0, 1e-12);
  b.set_length(2.0);
  const Frame longer = SBend(2.0, std::numbers::pi / 2, 1000.0).get_s1();
  EXPECT_NEAR(norm(b.get_s1().origin - longer.origin), 0.0, 1e-12);
  b.set_K0(0.0);
  EXPECT_EQ(b.get_s1().origin[2], 2000.0);
}

TEST(SBend, NormalisedBendWaitsForAutophase)
{
  SBend b(1.0, 0.1, nan_);
  EXPECT_TRUE(b.needs_autophase());
  b.autophase(proton(0, 0, 0, 0, 750.0));
  EXPECT_FALSE(b.needs_autophase());
  EXPECT_EQ(b.get_P_over_Q(), 750.0);
  EXPECT_DOUBLE_EQ(b.get_Bfield(), 750.0 * 0.1 / 299.792458);
}

TEST(SBend, HardEdgeFieldFillsTheSector)
{
  SBend b(1.0, 0.5, 1000.0);   // rho = 2000 mm, centre at x = -2000
  b.set_width(0.2);            // half-width 100 mm
  b.set_height(0.04);
  const double B0 = 1000.0 * 0.5 / 299.792458;
  auto By = [&](double x, double y, double z) { return b.get_field(x, y, z, 0.0).second[1]; };
  const double a = 0.25;   // halfway along the arc
  EXPECT_NEAR(By(-2000 + 2050 * std::cos(a), 0, 2050 * std::sin(a)), B0, 1e-12);
  EXPECT_EQ(By(-2000 + 2150 * std::cos(a), 0, 2150 * std::sin(a)), 0.0);   // beyond the half-width
  EXPECT_EQ(By(0, 0, -1.0), 0.0);                                          // before the entrance
  EXPECT_EQ(By(-2000 + 2000 * std::cos(0.55), 0, 2000 * std::sin(0.55)), 0.0);   // beyond the exit
  EXPECT_EQ(By(0, 25.0, 500.0), 0.0);                                      // above the half-height
  EXPECT_EQ(norm(b.get_field(0, 0, 10.0, 0.0).first), 0.0);
}

// Soft edges on the entrance face: half the field, and the full field deep inside.
TEST(SBend, SoftEdgeIsHalfTheFieldOnTheFace)
{
  SBend b(2.0, 0.2, 1000.0);
  b.set_hgap(0.01);
  const double B0 = 1000.0 * 0.1 / 299.792458;
  EXPECT_NEAR(b.get_field(0, 0, 0, 0).second[1], B0 / 2, 1e-12);
  EXPECT_NEAR(b.get_field(0, 0, 1000.0, 0).second[1], B0, 1e-12);
  EXPECT_NEAR(b.get_field(0, 0, -500.0, 0).second[1], 0.0, 1e-15);
  // Off the mid-plane the face gives a field along its normal.
  EXPECT_NE(b.get_field(0, 3.0, 2.0, 0).second[2], 0.0);
}

// On the arc the gradient vanishes; beside it B_y = G dx for either sign of the angle,
// so that the gradient focuses the way the map has it.
TEST(SBend, GradientFollowsTheArcForBothSignsOfTheAngle)
{
  for (double angle : {0.3, -0.3}) {
    SBend b(1.0, angle, 1000.0, 0.0, 0.0, 0.8);
    const double rho = 1000.0 / angle, G = 0.8 * 1000.0 / 299792.458, B0 = 1000.0 * angle / 299.792458;
    const double a = angle / 2, z = rho * std::sin(a);
    const double x_arc = -rho * (1 - std::cos(a));
    EXPECT_NEAR(b.get_field(x_arc, 0, z, 0).second[1], B0, 1e-12) << angle;
    // 5 mm along the local x axis, which points away from the centre for a positive angle
    // and towards it for a negative one.
    const double dx = 5 * std::cos(a), dz = 5 * std::sin(a);
    EXPECT_NEAR(b.get_field(x_arc + dx, 0, z + dz, 0).second[1], B0 + G * 5, 1e-9) << angle;
    EXPECT_NEAR(b.get_field(0, 2.0, 0.5, 0).second[0], G * 2.0, 1e-6) << angle;
  }
}

// Every particle is pushed on its own: the thread count does not change a bit.
TEST(SBend, ResultsDoNotDependOnTheThreadCount)
{
  SBend b(1.0, 0.3, 1000.0, 0.1, 0.05, 0.2);
  b.set_hgap(0.02);
  b.set_fint(0.4);
  b.set_nsteps(4);
  Beam beam{Bunch6d()};
  std::vector<Particle> ps;
  for (int i = 0; i < 1000; ++i)
    ps.push_back(proton(0.01 * i, -0.003 * i, 0.02 * (i % 7), 0.001 * i, 990.0 + 0.02 * i));
  beam[0].append(ps);
  Beam one = beam, many = beam;
  const size_t saved = HLV::number_of_threads;
  HLV::number_of_threads = 1;
  b.track_beam(one);
  HLV::number_of_threads = HLV::max_number_of_threads;
  b.track_beam(many);
  HLV::number_of_threads = saved;
  const auto &a = one[0].get_particles(), &c = many[0].get_particles();
  ASSERT_EQ(a.size(), c.size());
  EXPECT_EQ(std::memcmp(a.data(), c.data(), a.size() * sizeof(Particle)), 0);
}
