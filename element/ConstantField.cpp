/*
 * Answers field queries with one uniform field bounded in z alone, and runs the base class's
 * set-up and clean-up only when a field is present.
 */
#include "element/ConstantField.hh"

#include "element/FieldBlock.hh"

#include <cmath>

Element::Field ConstantField::get_field(double, double, double z, double) const
{
  // z is in mm and length in m: a length of 0.5 covers z from 0 to 500.
  if (z >= 0.0 && z <= 1000.0 * length)
    return {E, B};
  return {};
}

void ConstantField::get_fields(FieldBlock &block, double) const
{
  const StaticVector<3> zero;
  const double L = 1000.0 * length;
  for (size_t k = 0; k < block.n; ++k) {
    const bool inside = block.z[k] >= 0.0 && block.z[k] <= L;
    block.set_field(k, inside ? E : zero, inside ? B : zero);
  }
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
