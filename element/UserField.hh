#pragma once
// An element whose field a script supplies: get_field gives E [V/m] and B [T] at a point
// of the element's frame (x, y, z [mm], t [mm/c]), and the particles are integrated
// through it like those of any GenericField, over the UserField's own length [m].  The
// base field is zero.  Its get_field may be called from the worker threads of the pool
// (the binding's subclass runs its loops on one thread).
#include "element/GenericField.hh"

class UserField : public GenericField {
public:
  explicit UserField(double length = 0.0) : user_length(finite_length(length)) {}
  HLV_CONCRETE_ELEMENT(UserField)

  double get_length() const override { return user_length; }
  void set_length(double L) override
  {
    if (accepts_length(L, "UserField::set_length()"))
      user_length = L;
  }

  // The field at a point; sampled over arrays through Element (from the binding, the array
  // form is Element.get_field's, which gives the interpreter lock up while it samples).
  Field get_field(double x, double y, double z, double t) const override;

  // Redeclared so that a script's subclass that leaves them out reaches these (through
  // its own class, not back into itself).
  void set_width(double w) override { Element::set_width(w); }
  void set_height(double h) override { Element::set_height(h); }
  double get_width() const override { return Element::get_width(); }
  double get_height() const override { return Element::get_height(); }

protected:
  double user_length;   // m; the GenericField length stays 0
};
