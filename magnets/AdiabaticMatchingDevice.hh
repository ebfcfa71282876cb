#pragma once
// The adiabatic matching device of positron sources: a tapered solenoid whose axial field
// falls as B0 / (1 + mu z), with the off-axis field of its power series to sixth order in
// r, and an optional conical aperture from the entrance radius to the exit radius.
#include "core/StaticVector.hh"
#include "element/GenericField.hh"
#include "magnets/StaticFields.hh"

// Field [T] of the taper at (x, y, z) [mm] from the entrance; B0 [T], mu [1/m].
StaticVector<3> tapered_solenoid_field(double B0, double mu, double x, double y, double z);

// Settings: the length [m], B0 [T] the axial field at the entrance, mu [1/m], and the
// aperture radii [m] as given and returned (kept in mm) at the entrance and the exit (the
// cone acts only when both are 0 or more).  Outside 0 <= z <= L the field is zero; outside the cone it is NaN, which loses
// the particle.
class AdiabaticMatchingDevice : public GenericField {
public:
  AdiabaticMatchingDevice(double L = 0.0, double B0 = 0.0, double mu = 0.0);
  HLV_CONCRETE_ELEMENT(AdiabaticMatchingDevice)

  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;

  void set_B0(double b) { B0 = b; }
  double get_B0() const { return B0; }
  void set_mu(double m) { mu = m; }
  double get_mu() const { return mu; }
  // Radii in m; a negative one switches the cone off.
  void set_entrance_aperture(double r) { entrance_aperture = 1000.0 * r; }
  void set_exit_aperture(double r) { exit_aperture = 1000.0 * r; }
  double get_entrance_aperture() const { return entrance_aperture / 1000.0; }
  double get_exit_aperture() const { return exit_aperture / 1000.0; }
  HLV_STATIC_FIELD_ACCESSORS

private:
  double B0;   // T
  double mu;   // 1/m
  StaticVector<3> static_Efield;   // V/m
  StaticVector<3> static_Bfield;   // T
  double entrance_aperture = -1.0;   // mm
  double exit_aperture = -1.0;       // mm
};
