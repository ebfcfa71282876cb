#pragma once
// A cavity whose field is a sum of TM_mnp modes of a pillbox of radius R (the radius at
// which TM010 has the cavity's frequency): coefficient a(m, n) [V/m] is the amplitude of
// the mode whose Ez varies as cos(m theta) cos(n pi z / L), L the cell length; B is in
// quadrature with E.  The sum is tabulated once on a 203 x 203 x (101 |Ncells|) grid
// over the cavity and interpolated by cubic B-splines; cavities whose coefficients agree
// up to a common factor share one table (rf/SharedTable.hh).  A negative Ncells starts
// the cavity in the middle of a cell.  Outside the radius the field is NaN (the particle
// is lost), outside the window [z0, z1] it is 0.
#include "core/MatrixNd.hh"
#include "rf/RF_Structure.hh"
#include "src-numtools/UninitialisedAllocator.hh"

#include <complex>
#include <memory>
#include <vector>

class Pillbox_Cavity : public RF_Field {
public:
  // coefficients [V/m], frequency [Hz], cell_length [m].
  Pillbox_Cavity(const MatrixNd &coefficients, double frequency, double cell_length, double Ncells);
  // No coefficients, no table: a field of zero, as a placeholder to be given its inputs.
  Pillbox_Cavity();
  HLV_CONCRETE_ELEMENT(Pillbox_Cavity)

  HLV_RF_STRUCTURE_ACCESSORS
  // Rebuilds (or finds) the table for the new cell length; the exit becomes z0 + L.
  void set_cell_length(double L);
  const MatrixNd &get_coefficients() const { return coefficients; }
  void set_coefficients(const MatrixNd &coefficients);

  // The mode sum at (x, y, z) [mm], without time factor: E [V/m] and B [T].
  ComplexField get_field_analytic(double x, double y, double z) const;

  using RF_Field::get_field;
  Field get_field(double x, double y, double z, double t) const override;
  ComplexField get_field_complex(double x, double y, double z, double t) const override;

#ifndef SWIG
  using Node = StaticVector<5, std::complex<double>>;   // Ex, Ey, Ez, Bx, By
  // Every node is written by the parallel fill, so the storage starts unwritten.
  using Table = TMesh3d_CINT<Node, UninitialisedAllocator<Node>>;
  // The shared table this element holds (null without one).
  const std::shared_ptr<const Table> &get_table() const { return table; }

private:
  template <typename T>
  RF_FieldOf<T> evaluate(double x, double y, double z, double t) const;
  void init_field();

  double z0 = 0.0, z1 = 0.0;        // mm
  double cell_length = 0.0;         // mm
  double radius = 0.0;              // mm
  MatrixNd coefficients;            // V/m, rows m, columns n
  double Ncells = 0.0;
  double scale = 1.0;               // the table holds the field of coefficients / scale
  StaticVector<3> static_Bfield;    // T
  std::shared_ptr<const Table> table;
#endif
};
