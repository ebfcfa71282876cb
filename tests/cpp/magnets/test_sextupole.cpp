#include "magnets/Sextupole.hh"

#include "magnet_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>

using namespace magnet_test;

// On the x axis the kick is dPx = -(S/2) x^2 1e-6 MeV/c per unit charge, nothing
// vertically; with no slope before it, xp = 1000 dPx / Pc.  On the diagonal only the
// vertical kick remains.
TEST(Sextupole, ThinKick)
{
  const double S = 2000.0;
  Sextupole s(0.0, S);
  const Particle on_x = tracked(s, proton(3.0, 0.0, 0.0, 0.0));
  EXPECT_NEAR(on_x.xp, 1000.0 * -(S / 2) * 9.0 * 1e-6 / 1000.0, 1e-15);
  EXPECT_EQ(on_x.yp, 0.0);
  const Particle diagonal = tracked(s, proton(2.0, 0.0, 2.0, 0.0));
  EXPECT_NEAR(diagonal.xp, 0.0, 1e-18);
  EXPECT_NEAR(diagonal.yp, 1000.0 * S * 4.0 * 1e-6 / 1000.0, 1e-15);
  Particle negative = proton(3.0, 0.0, 0.0, 0.0);
  negative.Q = -1.0;
  EXPECT_NEAR(tracked(s, negative).xp, -on_x.xp, 1e-15);
  // Shares: four quarter kicks from the same position add up to the whole one.
  s.set_nsteps(4);
  EXPECT_NEAR(tracked(s, proton(3.0, 0.0, 0.0, 0.0)).xp, on_x.xp, 1e-15);
}

TEST(Sextupole, NormalisedStrengthWaitsForAutophase)
{
  Sextupole s(0.5, nan_, 4.0);
  EXPECT_TRUE(s.needs_autophase());
  EXPECT_EQ(s.get_K2(1.0), 4.0);
  EXPECT_EQ(s.get_K2L(1.0), 2.0);
  s.autophase(proton(0, 0, 0, 0, 300.0));
  EXPECT_DOUBLE_EQ(s.get_strength(), 600.0);
  EXPECT_DOUBLE_EQ(s.get_K2(300.0), 4.0);
  Sextupole thin(0.0, nan_, 4.0);
  thin.autophase(proton(0, 0, 0, 0, 300.0));
  EXPECT_EQ(thin.get_strength(), 0.0);
}

TEST(Sextupole, StrengthForms)
{
  Sextupole s(0.5, 2.0, 4.0);
  EXPECT_EQ(s.get_strength(), 4.0);
  EXPECT_EQ(s.get_K2(2.0), 4.0);
  s.set_gradient(3.0);
  EXPECT_DOUBLE_EQ(s.get_gradient(), 3.0);
  s.set_K2L(100.0, 1.0);
  EXPECT_DOUBLE_EQ(s.get_strength(), 100.0);
  EXPECT_DOUBLE_EQ(s.get_K2(100.0), 2.0);
  s.set_P_over_Q(200.0);
  EXPECT_DOUBLE_EQ(s.get_strength(), 200.0);
}

TEST(Sextupole, FieldInsideOnly)
{
  Sextupole s(1.0, 299792458.0 * 1e-6);   // G2 = 1 T/m^2: g = 1e-6 T/mm^2
  s.set_static_Bfield(0.0, 0.0, 0.2);
  s.set_height(0.01);
  const auto f = s.get_field(3.0, 2.0, 10.0, 0.0).second;
  EXPECT_NEAR(f[0], 6e-6, 1e-18);
  EXPECT_NEAR(f[1], 0.5e-6 * 5.0, 1e-18);
  EXPECT_EQ(f[2], 0.2);
  EXPECT_EQ(norm(s.get_field(3.0, 5.5, 10.0, 0.0).second), 0.0);
  EXPECT_EQ(norm(s.get_field(3.0, 2.0, 1000.5, 0.0).second), 0.0);
}
