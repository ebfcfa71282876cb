#pragma once
// A field uniform inside the element: E [V/m] and B [T] from the entrance (z = 0) to the
// exit (z = L), both ends included, and no field outside.  The base of Drift, Bpm and
// Absorber.
#include "element/GenericField.hh"

class ConstantField : public GenericField {
public:
  explicit ConstantField(double length = 0.0) : GenericField(length) {}
  HLV_CONCRETE_ELEMENT(ConstantField)
  HLV_TRACKS_IN_BULK(ConstantField, field_free() || !end_fields)

  void set_static_Efield(double Ex, double Ey, double Ez) { E = StaticVector<3>(Ex, Ey, Ez); }
  void set_static_Bfield(double Bx, double By, double Bz) { B = StaticVector<3>(Bx, By, Bz); }
  StaticVector<3> get_static_Efield() const { return E; }
  StaticVector<3> get_static_Bfield() const { return B; }

  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;
  // Without field the particles cross on straight lines, drifted exactly instead of
  // integrated, and a run sets up no integrators; with a field, the integration of
  // GenericField.
  using GenericField::track0_finalize;
  using GenericField::track0_initialize;
  void track0_initialize(Beam &beam, bool backward) override;
  void track0_finalize(Beam &beam, bool backward) override;
  void track0(Particle &p, int i0, int i1, int N, size_t thread) const override;

protected:
  bool field_free() const { return E == StaticVector<3>() && B == StaticVector<3>(); }

private:
  // The position [m] of step boundary i of N, the ends without arithmetic.
  double step_boundary(int i, int N) const { return i == 0 ? 0.0 : i == N ? length : boundary(i, N); }

protected:
  StaticVector<3> E;   // V/m
  StaticVector<3> B;   // T
};
