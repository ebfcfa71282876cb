#pragma once
// A magnet given by complex multipole coefficients from the dipole (n = 0) upwards, plus
// optional uniform static fields: integrated through its field when it has a length, a
// thin kick at length 0.  Coefficients are held integrated:
//   BnL[n]   T m^(1-n)   B_y + i B_x = sum_n (BnL[n] / L) ((x + i y)[m])^n / n!
// and are given or read as
//   Bn       T/m^n       field gradients, BnL / L
//   S_n      MeV/c per m^n per unit charge, integrated strengths, 299.792458 conj(BnL)
//   KnL      1/m^n       normalised to a momentum per charge P/Q [MeV/c per e], S_n / (P/Q)
// A NaN coefficient marks a normalised magnet that waits for autophase.  Sign
// convention: a positive real S_n is a normal multipole (S_1 > 0 focuses positive particles
// horizontally); a positive imaginary S_n is skew (S_1 = i s, s > 0, deflects a positive
// particle at +x towards -y).
#include "element/GenericField.hh"
#include "magnets/StaticFields.hh"

#include <complex>
#include <vector>

class Multipole : public GenericField {
public:
  using Coefficients = std::vector<std::complex<double>>;

  // The full spelling of the coefficient type names the Python overloads.
  Multipole(double L = 0.0, const std::vector<std::complex<double>> &Bn = std::vector<std::complex<double>>());
  Multipole(double L, double P_over_Q, const std::vector<std::complex<double>> &KnL);
  HLV_CONCRETE_ELEMENT(Multipole)
  HLV_TRACKS_IN_BULK(Multipole, !end_fields)

  void set_Bn(const std::vector<std::complex<double>> &Bn);
  std::vector<std::complex<double>> get_Bn() const;
  void set_strengths(const std::vector<std::complex<double>> &S);
  std::vector<std::complex<double>> get_strengths() const;
  void set_KnL(double P_over_Q, const std::vector<std::complex<double>> &KnL);
  // Also keeps the result as the coefficients that set_P_over_Q and autophase rescale.
  std::vector<std::complex<double>> get_KnL(double P_over_Q) const;
  void set_P_over_Q(double P_over_Q);

  HLV_STATIC_FIELD_ACCESSORS

  bool needs_autophase() const override;
  // Takes the normalised coefficients last given, if any were: without them the NaN
  // stays.
  void autophase(const Particle &reference) override;
  using GenericField::track0_initialize;
  void track0_initialize(Beam &beam, bool backward) override;

  Field get_field(double x, double y, double z, double t) const override;
  using Element::get_field;
  void track0(Particle &p, int i0, int i1, int N, size_t thread) const override;

private:
  // sum_n BnL[n] ((x + i y)[m])^n / n!, x and y in mm.
  std::complex<double> field_sum(double x, double y) const;

  Coefficients BnL;
  mutable Coefficients KnL;   // normalised, as last given or computed
  StaticVector<3> static_Efield{0.0, 0.0, 0.0};   // V/m
  StaticVector<3> static_Bfield{0.0, 0.0, 0.0};   // T
};
