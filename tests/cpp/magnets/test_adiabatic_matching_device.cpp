/*
 * Checks the tapered solenoid field and the matching device built on it: the axial fall-off, the
 * absence of sources and currents, and the conical aperture, outside which the field is NaN.
 */
#include "magnets/AdiabaticMatchingDevice.hh"

#include "field_checks.hh"

#include <gtest/gtest.h>

#include <cmath>

TEST(TaperedSolenoid, AxialFieldFallsAsOneOverOnePlusMuZ)
{
  EXPECT_DOUBLE_EQ(tapered_solenoid_field(6.0, 20.0, 0, 0, 50)[2], 3.0);   // 1 + 20 * 0.05 = 2
  // With no taper the transverse parts must vanish exactly, even 5 mm off the axis.
  const StaticVector<3> flat = tapered_solenoid_field(6.0, 0.0, 3, 4, 50);
  EXPECT_EQ(flat[0], 0.0);
  EXPECT_EQ(flat[1], 0.0);
  EXPECT_EQ(flat[2], 6.0);
}

TEST(TaperedSolenoid, SeriesIsFreeOfSourcesToItsOrder)
{
  // u = r mu / c = 2 mm * 30 / m / 1000 = 0.06: the first term left out is of order u^6.
  const auto B = [](double x, double y, double z) { return tapered_solenoid_field(5.0, 30.0, x, y, z); };
  const StaticVector<2> dc = divergence_and_curl(B, 1.2, -1.6, 40.0, 1e-3);
  EXPECT_LT(std::fabs(dc[0]), 1e-9);
  EXPECT_LT(dc[1], 1e-9);
  // Makes sure the point has a real transverse field, about 0.03 T, so the small divergence comes
  // from its cancelling the axial fall.
  EXPECT_GT(std::hypot(B(1.2, -1.6, 40)[0], B(1.2, -1.6, 40)[1]), 1e-3);
}

TEST(AdiabaticMatchingDevice, ConicalApertureLosesParticlesOutsideIt)
{
  AdiabaticMatchingDevice amd(0.1, 5.0, 10.0);
  amd.set_entrance_aperture(0.010);
  amd.set_exit_aperture(0.002);   // 6 mm at z = 50 mm
  EXPECT_TRUE(std::isnan(amd.get_field(6.1, 0, 50, 0).second[2]));
  EXPECT_TRUE(std::isnan(amd.get_field(6.1, 0, 50, 0).first[0]));
  EXPECT_TRUE(std::isfinite(amd.get_field(5.9, 0, 50, 0).second[2]));
  amd.set_exit_aperture(-1.0);   // one radius alone is no cone
  EXPECT_TRUE(std::isfinite(amd.get_field(60, 0, 50, 0).second[2]));
  EXPECT_DOUBLE_EQ(amd.get_exit_aperture(), -1.0);
  amd.set_static_Bfield(1.0, 0.0, 0.0);
  // The field ends just past the 100 mm length, while the exit plane itself still belongs to the
  // device.
  EXPECT_EQ(amd.get_field(0, 0, 100.001, 0).second[0], 0.0);
  EXPECT_EQ(amd.get_field(0, 0, 100, 0).second[0], 1.0);
  // 5 / (1 + 10 * 0.1) = 2.5; the static field along x leaves the axial part unchanged.
  EXPECT_DOUBLE_EQ(amd.get_field(0, 0, 100, 0).second[2], 2.5);
  EXPECT_DOUBLE_EQ(AdiabaticMatchingDevice().get_entrance_aperture(), -0.001);
}
