/*
 * Gives zero E and B wherever no script override takes over.
 */
#include "element/UserField.hh"

Element::Field UserField::get_field(double, double, double, double) const
{
  return Field(StaticVector<3>(0.0, 0.0, 0.0), StaticVector<3>(0.0, 0.0, 0.0));
}
