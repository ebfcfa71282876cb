#pragma once
// The magnet of the quadratic field, for chromatic correction: integrated through its
// field when it has a length, a thin kick at length 0, with optional uniform static
// fields inside.  Settings:
//   length      m
//   strength    MeV/m^2  integrated strength K2 L (P/Q); NaN: waits for autophase (with
//                        no K2 ever given it stays NaN, and the particles are lost)
//   K2          1/m^3    normalised strength, read while strength is NaN and by set_P_over_Q
// Inside, B_y + i B_x = (G2 / 2) (x + i y)^2 with G2 = strength / L / c [T/m^2].
#include "element/GenericField.hh"
#include "magnets/NormalisedStrength.hh"
#include "magnets/StaticFields.hh"

class Sextupole : public GenericField {
public:
  Sextupole(double L = 0.0, double strength = 0.0);
  Sextupole(double L, double P_over_Q, double K2);
  HLV_CONCRETE_ELEMENT(Sextupole)
  HLV_TRACKS_IN_BULK(Sextupole, !end_fields)

  double get_strength() const { return k2.strength; }
  void set_strength(double S) { k2.strength = S; }
  double get_gradient() const;   // T/m^2
  void set_gradient(double G2);
  void set_K2(double P_over_Q, double K2);
  void set_K2L(double P_over_Q, double K2L);
  double get_K2(double P_over_Q) const;
  double get_K2L(double P_over_Q) const;
  void set_P_over_Q(double P_over_Q);

  HLV_STATIC_FIELD_ACCESSORS

  bool needs_autophase() const override;
  void autophase(const Particle &reference) override;
  using GenericField::track0_initialize;
  void track0_initialize(Beam &beam, bool backward) override;

  Field get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  void track0(Particle &p, int i0, int i1, int N, size_t thread) const override;

private:
  NormalisedStrength k2;
  StaticVector<3> static_Efield{0.0, 0.0, 0.0};   // V/m
  StaticVector<3> static_Bfield{0.0, 0.0, 0.0};   // T
};
