#include "magnets/AdiabaticMatchingDevice.hh"

#include <cmath>

// The series of an axisymmetric field from its axial profile b(z) = B0 / c, c = 1 + mu z:
// Bz = sum (-1)^n (r/2)^2n b^(2n) / (n!)^2 and Br = sum (-1)^n (r/2)^(2n-1) b^(2n-1) /
// (n! (n-1)!), through n = 3, written with u = r mu / c.
StaticVector<3> tapered_solenoid_field(double B0, double mu, double x, double y, double z)
{
  const double c = 1.0 + mu * z / 1000.0;
  const double b = B0 / c;
  if (x == 0.0 && y == 0.0)
    return StaticVector<3>(0.0, 0.0, b);
  const double g = mu / (1000.0 * c);   // 1/mm
  const double r = std::hypot(x, y);
  const double f = (r * g) * (r * g);
  const double Br_over_r = b * g * (0.5 - 0.375 * f + 0.3125 * f * f);
  return StaticVector<3>(x * Br_over_r, y * Br_over_r, b * (1.0 - 0.5 * f + 0.375 * f * f - 0.3125 * f * f * f));
}

AdiabaticMatchingDevice::AdiabaticMatchingDevice(double L, double B0, double mu) : GenericField(L), B0(B0), mu(mu) {}

Element::Field AdiabaticMatchingDevice::get_field(double x, double y, double z, double t) const
{
  const double L = 1000.0 * length;
  if (z < 0.0 || z > L)
    return Field();
  const double a_in = entrance_aperture, a_out = exit_aperture;
  if (a_in >= 0.0 && a_out >= 0.0 && std::hypot(x, y) > a_in + (a_out - a_in) * z / L) {
    const double nan = std::nan("");
    return Field(StaticVector<3>(nan, nan, nan), StaticVector<3>(nan, nan, nan));
  }
  if (B0 == 0.0)
    return Field(static_Efield, static_Bfield);
  return Field(static_Efield, static_Bfield + tapered_solenoid_field(B0, mu, x, y, z));
}
