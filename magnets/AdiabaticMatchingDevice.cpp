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
