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

HLV_TRACK0_BULK_DEFINITION(ConstantField)
