#include "element/ConstantField.hh"

Element::Field ConstantField::get_field(double, double, double z, double) const
{
  if (z >= 0.0 && z <= 1000.0 * length)
    return {E, B};
  return {};
}
