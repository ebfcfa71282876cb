// The summed field of a volume, the innermost call of time-domain tracking: per entry one
// point transform, a z-range test, at most one aperture test and two rotations by the
// entry's cached matrix.  No allocation, no lock; only the elements' own get_field is
// virtual.
#include "volume/Volume.hh"

#include <cmath>
#include <limits>

namespace {

bool any_nan(const StaticVector<3> &a, const StaticVector<3> &b)
{
  return std::isnan(a[0]) || std::isnan(a[1]) || std::isnan(a[2]) || std::isnan(b[0]) || std::isnan(b[1]) ||
         std::isnan(b[2]);
}

Element::Field lost_field()
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return Element::Field(StaticVector<3>(nan, nan, nan), StaticVector<3>(nan, nan, nan));
}

} // namespace

Element::Field Volume::get_field(double x, double y, double z, double t) const
{
  // A point that is no point would fail every window test and get the static fields: it
  // is lost instead.
  if (std::isnan(x) || std::isnan(y) || std::isnan(z))
    return lost_field();
  Field EB(static_Efield, static_Bfield);
  const StaticVector<3> P(x, y, z);
  for (const Element_3d &entry : elements) {
    const StaticVector<3> d = P - entry.frame.origin;
    // The local z alone first: most entries end here.
    const double z_local = entry.R.local_z(d);
    const bool inside = z_local >= 0.0 && z_local < entry.length;
    if (!inside && !entry.boundless)
      continue;
    const StaticVector<3> p = entry.R.transposed_times(d);
    if (inside && !entry.element->get_aperture().contains(p[0], p[1]))
      return lost_field();
    const Field f = entry.element->get_field(p[0], p[1], p[2], t);
    // Any NaN component means "outside the element's good region".
    if (any_nan(f.first, f.second))
      return lost_field();
    EB.first += entry.R * f.first;
    EB.second += entry.R * f.second;
  }
  return EB;
}
