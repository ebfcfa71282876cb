#pragma once
// A travelling-wave structure: space harmonic i of amplitude a_i [V/m] is a wave
// e^(-i k_i z) with k_i = (psi + 2 pi (h + i)) / L, psi the phase advance per cell, h the
// index of the first harmonic given and L = psi / (omega/c) the cell length; with its
// axially symmetric TM field (ordinary Bessel functions where |k_i| <= omega/c, modified
// ones above).  The sum is tabulated once on a 101 x (101 |Ncells|) r-z grid and
// interpolated by cubic B-splines; structures whose coefficients agree up to a common
// factor share one table.  Outside the radius the field is NaN, outside the window
// [z0, z1] it is 0.
#include "rf/RF_Structure.hh"

#include <complex>
#include <memory>
#include <vector>

class TW_Structure : public RF_Field {
public:
  // coefficients [V/m], frequency [Hz], phase_advance [rad per cell].
  TW_Structure(const std::vector<double> &coefficients, int first_harmonic, double frequency, double phase_advance,
               double Ncells);
  TW_Structure(double coefficient, int first_harmonic, double frequency, double phase_advance, double Ncells);
  // No coefficients, no table: a field of zero.
  TW_Structure();
  HLV_CONCRETE_ELEMENT(TW_Structure)

  HLV_RF_STRUCTURE_ACCESSORS
  const std::vector<double> &get_coefficients() const { return coefficients; }
  void set_coefficients(const std::vector<double> &coefficients, int first_harmonic);

  // (Er, Etheta, Ez) [V/m] and (Br, Btheta, Bz) [T] at r, z [mm], without time factor.
  ComplexField get_field_analytic(double r, double z) const;

  using RF_Field::get_field;
  Field get_field(double x, double y, double z, double t) const override;
  ComplexField get_field_complex(double x, double y, double z, double t) const override;

#ifndef SWIG
  // The shared table this element holds (null without one).
  const std::shared_ptr<const RZ_Table> &get_table() const { return table; }

private:
  template <typename T>
  RF_FieldOf<T> evaluate(double x, double y, double z, double t) const;
  void init_field();
  StaticVector<3, std::complex<double>> harmonic_sum(const std::vector<double> &c, double r, double z) const;

  double z0 = 0.0, z1 = 0.0;       // mm
  double phase_advance = 0.0;      // rad
  double cell_length = 0.0;        // mm
  double radius = 0.0;             // mm
  int first_harmonic = 0;
  std::vector<double> coefficients;   // V/m
  double Ncells = 0.0;
  double scale = 1.0;
  StaticVector<3> static_Bfield;   // T
  std::shared_ptr<const RZ_Table> table;
#endif
};
