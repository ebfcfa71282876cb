#pragma once
// Fields for the volume tests: uniform E and B everywhere, optionally not finite beyond
// a z, or throwing.
#include "element/Element.hh"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace volume_test {

class UniformField : public Element {
public:
  UniformField(StaticVector<3> E_, StaticVector<3> B_) : E(E_), B(B_) {}
  HLV_CONCRETE_ELEMENT(UniformField)
  double get_length() const override { return length; }
  Field get_field(double, double, double z, double) const override
  {
    if (throws)
      throw std::runtime_error("field failed");
    if (z > nan_beyond_z)
      return Field(StaticVector<3>(0.0, std::nan(""), 0.0), B);
    return Field(E, B);
  }

  StaticVector<3> E, B;
  double nan_beyond_z = std::numeric_limits<double>::infinity();
  bool throws = false;
  double length = 0.0;   // m
};

} // namespace volume_test
