#pragma once
// A planar undulator of N periods of length lambda: the field of the scalar potential
// Phi = -B Z(z) X(x) Y(y), Z = cos(ku z), with X'' = d X and Y'' = (ku^2 - d) Y so that Phi is
// harmonic.  d [1/m^2] is the square of the horizontal wave number (0 for flat poles;
// negative values make the field vary as cos in x).
#include "core/StaticVector.hh"
#include "element/GenericField.hh"
#include "magnets/StaticFields.hh"

// The wave numbers kx = sqrt(d), ky = sqrt(ku^2 - d) (complex square roots; each is either
// real or imaginary) and the field shape they give.
struct UndulatorShape {
  double kx_re = 0.0, kx_im = 0.0;   // 1/m
  double ky_re = 0.0, ky_im = 0.0;   // 1/m
  double ku = 0.0;                   // 1/m

  UndulatorShape() = default;
  UndulatorShape(double lambda, double d);
  // The gradient of Z X Y at (xm, ym, zm) [m], in 1/m: the field per unit peak field B.
  // ky = 0 (d = ku^2) is the limit Y = y.
  StaticVector<3> unit_field(double xm, double ym, double zm) const;
};

// Settings: the shape, B [T] the peak field on the axis; the element is lambda N long and
// integrates in int(10 N) steps.  The field is zero outside 0 <= z <= L and outside the
// element's width and height.
class Undulator : public GenericField {
public:
  // lambda [m], K the deflection parameter (B = ku K m_e / (T m per MeV/c) for an electron), N
  // periods, d [1/m^2].
  Undulator(double lambda, double K, double N, double d = 0.0);
  HLV_CONCRETE_ELEMENT(Undulator)

  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;

  void set_B(double b) { B = b; }
  double get_B() const { return B; }
  const UndulatorShape &get_shape() const { return shape; }
  HLV_STATIC_FIELD_ACCESSORS

private:
  UndulatorShape shape;
  double B;   // T
  StaticVector<3> static_Efield;   // V/m
  StaticVector<3> static_Bfield;   // T
};
