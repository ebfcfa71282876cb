#include "core/StaticVector.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan_ = std::numeric_limits<double>::quiet_NaN();

// The hypotenuses at every magnitude: no overflow nor underflow to 0 where the result is a
// normal number, NaN in NaN out, and agreement with the library's correctly scaled
// std::hypot to an ulp or two.
TEST(Hypot, NeverOverflowsNorUnderflowsAtExtremeMagnitudes)
{
  struct Case {
    double x, y, z, expected;
  } cases[] = {
    {3.0, 4.0, 12.0, 13.0},
    {1e200, 1e200, 1e200, std::sqrt(3.0) * 1e200},
    {1e-200, 1e-200, 1e-200, std::sqrt(3.0) * 1e-200},
    {1e300, 1.0, -1e-300, 1e300},
    {1e-300, 0.0, 0.0, 1e-300},
    {std::numeric_limits<double>::max(), 0.0, 0.0, std::numeric_limits<double>::max()},
    {std::numeric_limits<double>::denorm_min(), 0.0, 0.0, std::numeric_limits<double>::denorm_min()},
    {0.0, -0.0, 0.0, 0.0},
  };
  for (const auto &c : cases) {
    EXPECT_NEAR(hypot3(c.x, c.y, c.z), c.expected, 2e-16 * c.expected) << c.x << " " << c.y << " " << c.z;
    EXPECT_NEAR(hypot3(c.z, c.x, c.y), c.expected, 2e-16 * c.expected) << c.x << " " << c.y << " " << c.z;
    if (c.z == 0.0) {
      EXPECT_NEAR(hypot2(c.x, c.y), std::hypot(c.x, c.y), 2e-16 * c.expected) << c.x << " " << c.y;
    }
  }
  EXPECT_TRUE(std::isnan(hypot3(nan_, 1.0, 2.0)));
  EXPECT_TRUE(std::isnan(hypot3(1.0, 2.0, nan_)));
  EXPECT_TRUE(std::isnan(hypot2(1.0, nan_)));
  EXPECT_FALSE(std::isfinite(hypot3(inf, 1.0, 2.0)));
  EXPECT_FALSE(std::isfinite(hypot3(1.0, -inf, 2.0)));
  EXPECT_EQ(hypot3(1000.0, inf, 0.0), inf);
  EXPECT_EQ(hypot3(1.0, -inf, 2.0), inf);
  EXPECT_EQ(hypot2(-inf, 1.0), inf);
}

// Over the magnitudes of beams, the plain root agrees with the library's hypot.
TEST(Hypot, AgreesWithTheLibraryToAnUlp)
{
  for (double a = 1e-150; a < 1e150; a *= 7.3)
    for (double b : {0.0, 1e-3, 0.51099895, 938.27208816, 2e4}) {
      const double h = std::hypot(a, b);
      EXPECT_LE(std::fabs(hypot2(a, b) - h), 1.5 * (std::nextafter(h, inf) - h)) << a << " " << b;
      EXPECT_LE(std::fabs(hypot3(a, b, 0.0) - h), 1.5 * (std::nextafter(h, inf) - h)) << a << " " << b;
    }
}

} // namespace
