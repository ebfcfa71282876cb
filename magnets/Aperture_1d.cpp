/*
 * Gives zero field inside a bore of tabulated radius and NaN at or beyond its wall, the squared
 * radii being compared in mm.
 */
#include "magnets/Aperture_1d.hh"

#include <cmath>

Aperture_1d::Aperture_1d() : GenericField(0.0) {}

Aperture_1d::Aperture_1d(const Mesh1d &r, double h, double L)
  : GenericField(0.0, r.size() > 1 ? r.size() - 1 : 1), radius_table(r), hz(1000.0 * h)
{
  for (size_t i = 0; i < radius_table.size(); ++i) radius_table.elem(i) *= 1000.0;
  set_length(L);
}

// A negative L puts the exit at the last table point: 11 radii 10 mm apart give z1 = 100 mm.
// Otherwise L counts from the current z0.
void Aperture_1d::set_length(double L) { z1 = L < 0.0 ? (double(radius_table.size()) - 1.0) * hz : 1000.0 * L + z0; }

Element::Field Aperture_1d::get_field(double x, double y, double z, double t) const
{
  if (z < 0.0 || z > z1 - z0 || z0 + z < 0.0)
    return Field();
  const double nan = std::nan("");
  const Field lost(StaticVector<3>(nan, nan, nan), StaticVector<3>(nan, nan, nan));
  const double f = (z0 + z) / hz;
  // Negated so that a NaN index, such as 0/0 with hz = 0, is also lost.
  if (!(f >= 0.0 && f <= double(radius_table.size()) - 1.0))
    return lost;
  const double r = radius_table(f);
  return r * r > x * x + y * y ? Field() : lost;
}
