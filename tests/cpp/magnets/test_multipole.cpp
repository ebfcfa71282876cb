#include "magnets/Corrector.hh"
#include "magnets/Multipole.hh"
#include "magnets/Quadrupole.hh"

#include "magnet_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>

using namespace magnet_test;
using C = std::complex<double>;

TEST(Corrector, FieldAndDeflectionOfEachPlane)
{
  const auto h = Corrector(1.0, 1.0, 0.0).get_field(0, 0, 500, 0);
  EXPECT_NEAR(h.second[0], 0.0, 1e-18);
  EXPECT_NEAR(h.second[1], -0.001, 1e-18);
  EXPECT_EQ(h.second[2], 0.0);
  const auto v = Corrector(2.0, 0.0, 1.0).get_field(0, 0, 500, 0);
  EXPECT_NEAR(v.second[0], -1.0 / 2000.0, 1e-18);
  EXPECT_NEAR(v.second[1], 0.0, 1e-18);
  // Thin: a positive h deflects a positive particle towards +x, a positive v towards -y.
  Corrector thin_h(0.0, 1.0, 0.0), thin_v(0.0, 0.0, 1.0);
  EXPECT_GT(tracked(thin_h, proton(0, 0, 0, 0)).xp, 0.0);
  EXPECT_LT(tracked(thin_v, proton(0, 0, 0, 0)).yp, 0.0);
  // 1 T mm on 1000 MeV/c: 0.299792458 mrad.
  EXPECT_NEAR(tracked(thin_h, proton(0, 0, 0, 0)).xp, 0.299792458, 1e-12);
}

TEST(Corrector, StrengthsAndKicksReadBack)
{
  Corrector c(0.3, 2.5, -1.5);
  EXPECT_EQ(c.get_nsteps(), 10);
  auto hv = c.get_strength();
  EXPECT_NEAR(hv[0], 2.5, 1e-14);
  EXPECT_NEAR(hv[1], -1.5, 1e-14);
  c.vary_strength(0.5, 1.0);
  hv = c.get_strength();
  EXPECT_NEAR(hv[0], 3.0, 1e-14);
  EXPECT_NEAR(hv[1], -0.5, 1e-14);
  Corrector k(0.2, 100.0, 1.5, -0.5);
  auto kick = k.get_kick(100.0);
  EXPECT_NEAR(kick[0], 1.5, 1e-14);
  EXPECT_NEAR(kick[1], -0.5, 1e-14);
  kick = k.get_kick(50.0);
  EXPECT_NEAR(kick[0], 3.0, 1e-14);
  // Emptied through the multipole setters: no coefficient, no kick.
  k.set_strengths({});
  EXPECT_EQ(k.get_strength(), (Corrector::Pair{0.0, 0.0}));
  EXPECT_EQ(k.get_kick(100.0), (Corrector::Pair{0.0, 0.0}));
}

// A normal quadrupole coefficient is the Quadrupole's field; a skew one turns it.
TEST(Multipole, FieldOfNormalAndSkewCoefficients)
{
  const double S = 300.0;   // MeV/c per m
  const Multipole normal(0.5, 1000.0, {C(0.0), C(S / 1000.0)});
  const Quadrupole quad(0.5, S);
  for (auto [x, y] : {std::pair{2.0, -1.0}, {-3.0, 0.5}}) {
    const auto a = normal.get_field(x, y, 100.0, 0.0).second, b = quad.get_field(x, y, 100.0, 0.0).second;
    EXPECT_NEAR(a[0], b[0], 1e-15);
    EXPECT_NEAR(a[1], b[1], 1e-15);
  }
  Multipole skew(0.5);
  skew.set_strengths({C(0.0), C(0.0, S)});
  const auto g = quad.get_field(1.0, 0.0, 100.0, 0.0).second[1];   // G x at x = 1 mm
  const auto at_x = skew.get_field(1.0, 0.0, 100.0, 0.0).second;
  EXPECT_NEAR(at_x[0], -g, 1e-15);   // B_x = -G x: a positive particle at +x goes to -y
  EXPECT_NEAR(at_x[1], 0.0, 1e-15);
  const auto at_y = skew.get_field(0.0, 1.0, 100.0, 0.0).second;
  EXPECT_NEAR(at_y[1], g, 1e-15);    // B_y = G y: a positive particle at +y goes to -x
}

TEST(Multipole, FieldVanishesOutsideStaticFieldsIncluded)
{
  Multipole m(1.0, {C(0.1), C(0.2)});
  m.set_static_Bfield(0.0, 0.5, 0.0);
  m.set_static_Efield(1e6, 0.0, 0.0);
  m.set_width(0.02);
  EXPECT_EQ(m.get_field(0, 0, 100, 0).first[0], 1e6);
  EXPECT_NEAR(m.get_field(0, 0, 100, 0).second[1], 0.6, 1e-15);
  for (auto [x, z] : {std::pair{10.5, 100.0}, {0.0, -0.1}, {0.0, 1000.1}}) {
    const auto f = m.get_field(x, 0, z, 0);
    EXPECT_EQ(norm(f.first) + norm(f.second), 0.0);
  }
}

TEST(Multipole, NormalisedCoefficientsWaitForAutophase)
{
  const Multipole::Coefficients K{C(0.001, -0.002), C(0.5)};
  Multipole m(0.0);
  m.set_KnL(nan_, K);
  EXPECT_TRUE(m.needs_autophase());
  EXPECT_EQ(m.get_KnL(nan_), K);
  m.autophase(proton(0, 0, 0, 0, 400.0));
  EXPECT_FALSE(m.needs_autophase());
  const auto S = m.get_strengths();
  EXPECT_NEAR(std::abs(S[0] - 400.0 * K[0]), 0.0, 1e-14);
  EXPECT_NEAR(std::abs(S[1] - 400.0 * K[1]), 0.0, 1e-12);
  // set_P_over_Q rescales the stored normalised coefficients.
  m.set_P_over_Q(800.0);
  EXPECT_NEAR(std::abs(m.get_strengths()[1] - 800.0 * K[1]), 0.0, 1e-12);
  // All-zero coefficients read back as zeros for any momentum.
  Multipole zero(1.0, {C(0.0), C(0.0)});
  EXPECT_EQ(zero.get_KnL(nan_), (Multipole::Coefficients{C(0.0), C(0.0)}));
  // Gradients of a thin multipole are zero: thin ones take strengths or KnL.
  Multipole thin(0.0, {C(3.0)});
  EXPECT_EQ(thin.get_strengths(), (Multipole::Coefficients{C(0.0)}));
}

// Step by step, the transverse parts of the shares are equal; the longitudinal term of
// each share uses the slopes left by the one before, a difference of the order of the
// kick times the slope, 1e-3 mrad x 1e-3.
TEST(Multipole, ThinKickInShares)
{
  Multipole once(0.0), split(0.0);
  for (Multipole *m : {&once, &split})
    m->set_strengths({C(0.3, 0.1), C(20.0, -5.0), C(1000.0)});
  once.set_nsteps(1);
  split.set_nsteps(4);
  const Particle in = proton(1.0, 0.2, -2.0, 0.1);
  Particle a = in, b = in;
  once.track0(a, 0, 1, 1, 0);
  for (int i = 0; i < 4; ++i)
    split.track0(b, i, i + 1, 4, 0);
  EXPECT_NEAR(a.xp, b.xp, 1e-7);
  EXPECT_NEAR(a.yp, b.yp, 1e-7);
  EXPECT_NE(a.xp, in.xp);
  EXPECT_EQ(a.x, in.x);
  EXPECT_EQ(a.t, in.t);
  Particle back = a;
  once.track0(back, 1, 0, 1, 0);
  EXPECT_NEAR(back.xp, in.xp, 1e-7);
  EXPECT_NEAR(back.yp, in.yp, 1e-7);
  once.set_aperture(0.5e-3, 0.5e-3, "circular");
  Particle outside = in;
  once.track0(outside, 0, 1, 1, 0);
  EXPECT_EQ(outside.S_lost, 0.0);
  EXPECT_EQ(outside.xp, in.xp);
}
