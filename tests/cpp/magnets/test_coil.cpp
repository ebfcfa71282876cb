/*
 * Checks the field of a current loop and the coil element that uses it. The loop function is
 * compared with a numerical Biot-Savart sum, then tested for zero divergence and curl and for the
 * distance where its axial field has fallen to 1e-4 of the central value. The Coil tests expect
 * the loop field to be cut at that distance. Positions and extents are in mm, while Coil takes its
 * length and radius in m.
 */
#include "magnets/Coil.hh"

#include "core/Constants.hh"
#include "field_checks.hh"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Biot-Savart over the loop by the midpoint rule (spectrally exact for a periodic
// integrand away from the wire): B = B0 2R/(4 pi) times the integral of dl x d / |d|^3.
StaticVector<3> biot_savart_loop(double B0, double R, double x, double y, double z)
{
  const int n = 20000;
  StaticVector<3> B;
  for (int i = 0; i < n; ++i) {
    const double a = 2.0 * M_PI * (i + 0.5) / n, da = 2.0 * M_PI / n;
    const StaticVector<3> dl(-R * std::sin(a) * da, R * std::cos(a) * da, 0.0);
    const StaticVector<3> d(x - R * std::cos(a), y - R * std::sin(a), z);
    const double r3 = std::pow(std::sqrt(dot(d, d)), 3);
    B += StaticVector<3>(dl[1] * d[2] - dl[2] * d[1], dl[2] * d[0] - dl[0] * d[2], dl[0] * d[1] - dl[1] * d[0]) / r3;
  }
  // At the centre the integral is 2 pi / R along z, so this factor gives back B0, the field at the
  // centre.
  return B * (B0 * 2.0 * R / (4.0 * M_PI));
}

} // namespace

TEST(CurrentLoop, FieldAgreesWithBiotSavart)
{
  struct Point { double x, y, z; };
  // The wire is the circle of radius 50 at z = 0; each point lies off it, since the reference
  // integrand diverges there.
  for (const Point q : {Point{0, 0, 0}, Point{0, 0, 70}, Point{10, 0, 0}, Point{30, -20, 15}, Point{80, 40, -60}, Point{3, 4, 200}}) {
    const StaticVector<3> B = current_loop_field(1.3, 50.0, q.x, q.y, q.z), ref = biot_savart_loop(1.3, 50.0, q.x, q.y, q.z);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(B[c], ref[c], 1e-12) << q.x << " " << q.y << " " << q.z << " " << c;
  }
  EXPECT_DOUBLE_EQ(current_loop_field(1.3, 50.0, 0, 0, 0)[2], 1.3);
}

TEST(CurrentLoop, FieldIsFreeOfSourcesAndCurrentsOffTheWire)
{
  const auto B = [](double x, double y, double z) { return current_loop_field(2.0, 20.0, x, y, z); };
  for (const double z : {-30.0, 0.5, 12.0}) {
    const StaticVector<2> dc = divergence_and_curl(B, 7.0, -9.0, z, 1e-4);
    EXPECT_LT(std::fabs(dc[0]), 1e-9);
    EXPECT_LT(dc[1], 1e-9);
  }
}

TEST(CurrentLoop, ExtentIsWhereTheAxialFieldFallsTo1e4)
{
  const double F = current_loop_extent(50.0);
  // On axis the field falls as (1 + (F/R)^2)^(-3/2), so 1e-4 is reached at F = 50 sqrt(10^(8/3) -
  // 1) = 1076.056.
  EXPECT_NEAR(F, 1076.056, 0.01);
  EXPECT_NEAR(current_loop_field(1.0, 50.0, 0, 0, F)[2], 1e-4, 1e-9);
  EXPECT_EQ(current_loop_extent(0.0), 0.0);
  EXPECT_EQ(current_loop_extent(std::nan("")), 0.0);
}

TEST(Coil, LoopAtTheMiddleCutAtItsExtentWithStaticFieldsEverywhere)
{
  Coil c(0.2, 1.0, 0.05);
  EXPECT_NEAR(c.get_field(0, 0, 100, 0).second[2], 1.0, 1e-15);
  EXPECT_NEAR(c.get_F(), 1076.056, 0.01);
  EXPECT_NEAR(c.get_field(0, 0, 100 + c.get_F() - 1e-6, 0).second[2], 1e-4, 1e-9);
  c.set_static_Bfield(0.0, 0.5, 0.0);
  c.set_static_Efield(1.0, 2.0, 3.0);
  // Past the extent the loop adds exactly nothing, and only the static fields remain.
  const auto far = c.get_field(10, 0, 100 + c.get_F() + 1.0, 0);
  EXPECT_EQ(far.second[1], 0.5);
  EXPECT_EQ(far.second[2], 0.0);
  EXPECT_EQ(far.first[2], 3.0);
  EXPECT_EQ(Coil().get_F(), 0.0);
  EXPECT_EQ(Coil().get_field(0, 0, 0, 0).second[2], 0.0);
}

TEST(Coil, RadiusSettersRecomputeTheExtent)
{
  Coil c(0.0, 1.0, -0.05);   // a negative radius is taken as its size
  EXPECT_DOUBLE_EQ(c.get_R(), 0.05);
  EXPECT_NEAR(c.get_F(), 1076.056, 0.01);
  c.set_R_and_current(0.1, 1000.0);
  EXPECT_DOUBLE_EQ(c.get_B0(), 1000.0 / (0.2 * HLV::one_over_mu0));   // mu0 I / (2 R)
  EXPECT_DOUBLE_EQ(c.get_R(), 0.1);
  EXPECT_NEAR(c.get_F(), 2152.11, 0.02);
  // With zero length the middle is at z = 0, so the clone must give B0 there.
  EXPECT_EQ(c.clone()->get_field(0, 0, 0, 0).second[2], c.get_B0());
}
