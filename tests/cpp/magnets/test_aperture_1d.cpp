#include "magnets/Aperture_1d.hh"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// r(z) = 10 mm - 0.1 z over z = 0 .. 100 mm, 11 nodes.
Mesh1d cone()
{
  Mesh1d r(11);
  for (size_t i = 0; i < 11; ++i) r.elem(i) = 0.010 - 0.0001 * 10.0 * double(i);
  return r;
}

bool lost(const Aperture_1d &a, double x, double z) { return std::isnan(a.get_field(x, 0.0, z, 0.0).second[0]); }

} // namespace

TEST(Aperture_1d, WholeTableSetsLengthAndSteps)
{
  const Aperture_1d a(cone(), 0.01);
  EXPECT_DOUBLE_EQ(a.get_length(), 0.1);
  EXPECT_EQ(a.get_nsteps(), 10);
  EXPECT_EQ(a.get_nz(), 11.0);
  EXPECT_FALSE(lost(a, 4.9, 50.0));   // r(50) = 5 mm
  EXPECT_TRUE(lost(a, 5.0, 50.0));    // on the boundary
  EXPECT_TRUE(lost(a, 5.1, 50.0));
  EXPECT_FALSE(lost(a, 50.0, -0.1));  // outside the element: no field at all
  EXPECT_FALSE(lost(a, 50.0, 100.1));
  EXPECT_EQ(a.get_field(1.0, 0.0, 50.0, 0.0).second[2], 0.0);
}

TEST(Aperture_1d, WindowOfTheTable)
{
  Aperture_1d a(cone(), 0.01, 0.03);
  a.set_z0(0.02);
  a.set_length(0.03);
  EXPECT_DOUBLE_EQ(a.get_length(), 0.03);
  EXPECT_DOUBLE_EQ(a.get_z1(), 0.05);
  EXPECT_FALSE(lost(a, 7.9, 0.0));   // table position 20 mm: r = 8 mm
  EXPECT_TRUE(lost(a, 8.0, 0.0));
  a.set_length(0.09);                // reaches 110 mm, beyond the last node
  EXPECT_TRUE(lost(a, 0.0, 85.0));
  a.set_hz(0.02);                    // hz alone: z1 stays
  EXPECT_DOUBLE_EQ(a.get_z1(), 0.11);
  const Aperture_1d empty;
  EXPECT_EQ(empty.get_nz(), 4.0);
  EXPECT_EQ(empty.get_length(), 0.0);
}
