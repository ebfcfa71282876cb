#pragma once
// A field-free stretch of beam line of length L [m]: particles cross it on straight lines.
// Its uniform fields stay settable (ConstantField), which makes it a region of uniform
// field.
#include "element/ConstantField.hh"

class Drift : public ConstantField {
public:
  explicit Drift(double L = 0.0) : ConstantField(L) {}
  HLV_CONCRETE_ELEMENT(Drift)
  HLV_TRACKS_IN_BULK(Drift, field_free() || !end_fields)
};
