// The summed field of a volume, the innermost call of time-domain tracking: per entry one
// point transform, a z-range test, at most one aperture test and two rotations by the
// entry's cached matrix.  No allocation, no lock; only the elements' own field queries
// are virtual, once per point or, for a block of points, once per entry.
#include "volume/Volume.hh"

#include "element/FieldBlock.hh"
#include "volume/FieldStep.hh"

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

// Where an entry's field is asked for at the volume point P: false when the point is out of
// its reach (beyond its z range, its field bounded).  Otherwise `p` is the point in the
// entry's frame and `inside` whether it lies within the z range, where the entry's
// aperture applies.
inline bool reaches(const Volume::Element_3d &entry, const StaticVector<3> &P, StaticVector<3> &p, bool &inside)
{
  const StaticVector<3> d = P - entry.frame.origin;
  // The local z alone first: most entries end here.
  const double z_local = entry.R.local_z(d);
  inside = z_local >= 0.0 && z_local < entry.length;
  if (!inside && !entry.boundless)
    return false;
  p = entry.R.transposed_times(d);
  return true;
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
    StaticVector<3> p;
    bool inside;
    if (!reaches(entry, P, p, inside))
      continue;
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

// As get_field point by point, the sums in the same order, each entry asked once for the
// block's points in its reach (a field-free entry only tests its aperture: adding its
// zeros changes no sum).  A point lost at one entry is asked no further.
void Volume::get_fields(FieldBlock &block, double t) const
{
  const size_t n = block.n;
  bool lost[FieldBlock::capacity];
  for (size_t k = 0; k < n; ++k) {
    lost[k] = std::isnan(block.x[k]) || std::isnan(block.y[k]) || std::isnan(block.z[k]);
    block.set_field(k, static_Efield, static_Bfield);
  }
  FieldBlock local;
  size_t index[FieldBlock::capacity];
  for (const Element_3d &entry : elements) {
    const bool field_free = is_field_free(*entry.element);
    if (field_free && entry.element->get_aperture().lets_everything_through())
      continue;
    local.n = 0;
    for (size_t k = 0; k < n; ++k) {
      StaticVector<3> p;
      bool inside;
      if (lost[k] || !reaches(entry, StaticVector<3>(block.x[k], block.y[k], block.z[k]), p, inside))
        continue;
      if (inside && !entry.element->get_aperture().contains(p[0], p[1])) {
        lost[k] = true;
        continue;
      }
      if (field_free)
        continue;
      local.x[local.n] = p[0], local.y[local.n] = p[1], local.z[local.n] = p[2];
      index[local.n++] = k;
    }
    if (local.n == 0)
      continue;
    entry.element->get_fields(local, t);
    for (size_t i = 0; i < local.n; ++i) {
      const size_t k = index[i];
      const StaticVector<3> E(local.Ex[i], local.Ey[i], local.Ez[i]), B(local.Bx[i], local.By[i], local.Bz[i]);
      if (any_nan(E, B)) {
        lost[k] = true;
        continue;
      }
      const StaticVector<3> RE = entry.R * E, RB = entry.R * B;
      block.Ex[k] += RE[0], block.Ey[k] += RE[1], block.Ez[k] += RE[2];
      block.Bx[k] += RB[0], block.By[k] += RB[1], block.Bz[k] += RB[2];
    }
  }
  const StaticVector<3> nan = lost_field().first;
  for (size_t k = 0; k < n; ++k)
    if (lost[k])
      block.set_field(k, nan, nan);
}
