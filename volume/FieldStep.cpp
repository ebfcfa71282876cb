/*
 * Reduces the placed elements to the shortest field length and the shortest RF period, from which
 * the step is derived; where no element counts, both stay infinite and so does the step.
 */
#include "volume/FieldStep.hh"

#include "element/ConstantField.hh"
#include "magnets/Drift.hh"
#include "magnets/Screen.hh"
#include "rf/RF_Field.hh"

#include <algorithm>
#include <cmath>
#include <typeinfo>

bool is_field_free(const Element &e)
{
  const std::type_info &kind = typeid(e);
  if (kind != typeid(Drift) && kind != typeid(ConstantField))
    return false;
  // A Drift is tested through the same base, so one with a nonzero static field counts as a field
  // element.
  const auto &field = static_cast<const ConstantField &>(e);
  return field.get_static_Efield() == StaticVector<3>() && field.get_static_Bfield() == StaticVector<3>();
}

double FieldStep::default_step(bool fixed_steps) const
{
  // With extent 200 and period 50, fixed steps get 0.5 and adaptive ones 100, the period left out.
  return fixed_steps ? std::min(extent, period) / FIXED_STEPS_PER_SCALE : extent / 2.0;
}

// Comparisons written so that a NaN length or period is passed over.
FieldStep field_step_of(const std::vector<Volume::Element_3d> &entries)
{
  FieldStep s;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Element &e = *entries[i].element;
    if (is_field_free(e) || dynamic_cast<const Screen *>(&e))
      continue;
    const double length = entries[i].length;
    if (!(length > 0.0))
      continue;
    if (length < s.extent) {
      s.extent = length;
      s.index = i;
    }
    if (const auto *rf = dynamic_cast<const RF_Field *>(&e)) {
      const double period = std::fabs(rf->get_period());
      if (period > 0.0 && period < s.period)
        s.period = period;
    }
  }
  return s;
}
