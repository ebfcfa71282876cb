#pragma once
// A single circular current loop (a thin coil) at the middle of its element length.  Its
// field is the exact field of the loop, cut to zero F from the loop plane on either side,
// where the axial field has fallen to fringe_cut_fraction of its centre value B0; uniform static fields
// may be added everywhere.
#include "core/StaticVector.hh"
#include "element/Boundless.hh"
#include "element/GenericField.hh"
#include "magnets/StaticFields.hh"

// Field [T] of a loop of radius R [mm] with the field B0 [T] at its centre, at (x, y) [mm]
// and at the distance zl [mm] from the loop plane.  Not finite on the loop itself.
StaticVector<3> current_loop_field(double B0, double R, double x, double y, double zl);

// The distance [mm] from the plane of a loop of radius R [mm] at which its axial field
// has fallen to fringe_cut_fraction of B0 (about 21.5 R); 0 for R = 0 or when no root is found.
double current_loop_extent(double R);

// Settings: the element length [m] (the loop at its middle), B0 [T], the loop radius R
// [m] as given and returned (kept in mm; a negative radius is taken as its size) and F
// [mm], recomputed with R.
class Coil : public GenericField, public Boundless {
public:
  Coil();
  Coil(double L, double B0, double R);
  HLV_CONCRETE_ELEMENT(Coil)

  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;
#ifndef SWIG
  bool field_may_be_cut_at_ends() const override { return true; }
#endif

  void set_F() { F = current_loop_extent(R); }
  double get_F() const { return F; }   // mm
  void set_B0(double b) { B0 = b; }
  double get_B0() const { return B0; }
  void set_R(double r);
  double get_R() const { return R / 1000.0; }
  // R [m] and the loop current I [A]: B0 = mu0 I / (2 R).
  void set_R_and_current(double r, double I);
  HLV_STATIC_FIELD_ACCESSORS

private:
  double B0 = 0.0;   // T
  double R = 0.0;    // mm
  double F = 0.0;    // mm
  StaticVector<3> static_Efield;   // V/m
  StaticVector<3> static_Bfield;   // T
};
