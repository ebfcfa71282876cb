/*
 * Checks the undulator field at two levels: the unit field, in metres, against its on-axis cosine
 * and Maxwell's equations, then the element, in millimetres, for what it derives from period, K
 * and period count and for where its field ends.
 */
#include "magnets/Undulator.hh"

#include "field_checks.hh"

#include <gtest/gtest.h>

#include <cmath>

TEST(UndulatorShape, FieldOnTheAxisIsTheCosineOfThePeriod)
{
  const UndulatorShape u(0.05, 0.0);
  EXPECT_EQ(u.kx_re, 0.0);
  EXPECT_DOUBLE_EQ(u.ky_re, u.ku);
  // 0.0125 m is a quarter period, where the cosine vanishes, so the tolerance below is absolute.
  for (const double z : {0.0, 0.01, 0.0125, 0.031}) {
    const StaticVector<3> b = u.unit_field(0.0, 0.0, z);
    EXPECT_EQ(b[0], 0.0);
    EXPECT_NEAR(b[1], std::cos(u.ku * z), 1e-15);
    EXPECT_EQ(b[2], 0.0);
  }
}

TEST(UndulatorShape, FieldIsHarmonicForEveryHorizontalWaveNumber)
{
  // ku = 2 pi / 0.05 m = 125.7 1/m, ku^2 = 15791: d below 0, between 0 and ku^2, at ku^2
  // (ky = 0) and above it (ky imaginary).
  const double ku2 = std::pow(2.0 * M_PI / 0.05, 2);
  for (const double d : {0.0, 300.0, -300.0, -2.0 * ku2, ku2, 1.5 * ku2}) {
    const UndulatorShape u(0.05, d);
    // Positions come in mm and unit_field takes metres; the factor 0.8 only scales the field.
    const auto B = [&](double x, double y, double z) { return u.unit_field(x / 1000.0, y / 1000.0, z / 1000.0) * 0.8; };
    for (const double z : {3.0, 17.0, 41.0}) {
      const StaticVector<3> b = B(4.0, -6.0, z);
      const StaticVector<2> dc = divergence_and_curl(B, 4.0, -6.0, z, 1e-4);
      EXPECT_LT(std::fabs(dc[0]), 1e-9 * std::sqrt(dot(b, b))) << d << " " << z;
      EXPECT_LT(dc[1], 1e-9 * std::sqrt(dot(b, b))) << d << " " << z;
    }
  }
}

TEST(Undulator, PeakFieldLengthAndStepsFromPeriodAndK)
{
  Undulator u(0.05, 1.0, 10);
  EXPECT_NEAR(u.get_B(), 0.2141949, 1e-7);   // 2 pi / 0.05 / 586.679...
  EXPECT_EQ(u.get_nsteps(), 100);
  EXPECT_DOUBLE_EQ(u.get_length(), 0.5);
  EXPECT_DOUBLE_EQ(u.get_field(0, 0, 0, 0).second[1], u.get_B());
  EXPECT_NEAR(u.get_field(0, 0, 500, 0).second[1], u.get_B(), 1e-12);   // the exit is inside
  // The undulator's own field has no x component on the axis, so component 0 shows the static
  // field alone.
  u.set_static_Bfield(0.1, 0.0, 0.0);
  EXPECT_EQ(u.get_field(0, 0, 500.001, 0).second[0], 0.0);            // beyond it nothing
  EXPECT_EQ(u.get_field(0, 0, 100, 0).second[0], 0.1);
  u.set_width(0.02);
  // A full width of 0.02 m reaches 10 mm either side, so x = 10.5 is outside.
  EXPECT_EQ(u.get_field(10.5, 0, 100, 0).second[0], 0.0);
  u.set_B(1.5);
  EXPECT_DOUBLE_EQ(u.get_field(0, 0, 0, 0).second[1], 1.5);
  // Fractional period counts work: 2.5 periods at 10 steps each give 25.
  EXPECT_EQ(Undulator(0.02, 1.0, 2.5).get_nsteps(), 25);
  EXPECT_DOUBLE_EQ(Undulator(0.02, 1.0, 2.5).get_length(), 0.05);
}
