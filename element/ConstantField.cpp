#include "element/ConstantField.hh"

#include <cmath>

Element::Field ConstantField::get_field(double, double, double z, double) const
{
  if (z >= 0.0 && z <= 1000.0 * length)
    return {E, B};
  return {};
}

void ConstantField::track0_initialize(Beam &beam, bool backward)
{
  if (!field_free())
    GenericField::track0_initialize(beam, backward);
}

void ConstantField::track0_finalize(Beam &beam, bool backward)
{
  if (!field_free())
    GenericField::track0_finalize(beam, backward);
}

// The losses of the integration kept: outside the aperture, or a longitudinal momentum
// that is not positive and finite, at the start of a step.  An aperture that lets every
// point through needs no step boundaries: one drift over the whole stretch.
void ConstantField::track0(Particle &p, int i0, int i1, int N, size_t thread) const
{
  if (!field_free())
    return GenericField::track0(p, i0, i1, N, thread);
  const bool fenced = !aperture.lets_everything_through();
  const int d = i1 > i0 ? 1 : -1;
  for (int i = i0; i != i1;) {
    const int next = fenced ? i + d : i1;
    const double z = step_boundary(i, N);
    if (!(p.Pc > 0.0 && std::isfinite(p.Pc)) || (fenced && !aperture.contains(p.x, p.y)))
      return p.lost_at(z);
    p.drift(step_boundary(next, N) - z);
    i = next;
  }
}
