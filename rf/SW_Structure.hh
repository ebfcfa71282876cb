#pragma once
// A standing-wave structure: harmonic i of amplitude a_i [V/m] has the on-axis field
// a_i sin((i + 1) pi z / L), L the cell length, and the axially symmetric TM field that
// goes with it (ordinary Bessel functions where (i + 1) pi / L <= omega/c, modified ones
// above).  The sum is tabulated once on a 101 x (101 |Ncells|) r-z grid and interpolated
// by cubic B-splines; structures whose coefficients agree up to a common factor share
// one table.  Outside the radius the field is NaN, outside the window [z0, z1] it is 0.
#include "rf/RF_Structure.hh"

#include <complex>
#include <memory>
#include <vector>

class SW_Structure : public RF_Field {
public:
  // coefficients [V/m], frequency [Hz], cell_length [m].
  SW_Structure(const std::vector<double> &coefficients, double frequency, double cell_length, double Ncells);
  SW_Structure(double coefficient, double frequency, double cell_length, double Ncells);
  // No coefficients, no table: a field of zero.
  SW_Structure();
  HLV_CONCRETE_ELEMENT(SW_Structure)

  HLV_RF_STRUCTURE_ACCESSORS
  // Rebuilds (or finds) the table for the new cell length; the window becomes the whole.
  void set_cell_length(double L);
  const std::vector<double> &get_coefficients() const { return coefficients; }
  void set_coefficients(const std::vector<double> &coefficients);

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
  // The harmonic sum of coefficients c at r, z: (Ez, Er, Btheta).
  StaticVector<3, std::complex<double>> harmonic_sum(const std::vector<double> &c, double r, double z) const;

  double z0 = 0.0, z1 = 0.0;       // mm
  double cell_length = 0.0;        // mm
  double radius = 0.0;             // mm
  std::vector<double> coefficients;   // V/m
  double Ncells = 0.0;
  double scale = 1.0;              // the table holds the field of coefficients / scale
  StaticVector<3> static_Bfield;   // T
  std::shared_ptr<const RZ_Table> table;
#endif
};
