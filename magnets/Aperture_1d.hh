#pragma once
// A field-free element whose circular aperture radius varies along z, given as a table r(z)
// at equal steps hz.  Inside the aperture its field is zero, on or outside the boundary it
// is NaN, so that field integration loses a particle where it crosses the boundary.  The
// element covers the window [z0, z1] of the table.
#include "element/GenericField.hh"
#include "src-numtools/TMesh1d.hh"

class Aperture_1d : public GenericField {
public:
  // r [m] at positions i hz (hz [m]); L [m], or the whole table when negative.  One
  // integration step per table interval.
  Aperture_1d(const Mesh1d &r, double hz, double L = -1.0);
  Aperture_1d();
  HLV_CONCRETE_ELEMENT(Aperture_1d)

  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;
  double get_length() const override { return (z1 - z0) / 1000.0; }
  void set_length(double L) override;

  // In m; nothing else is recomputed.
  void set_hz(double h) { hz = 1000.0 * h; }
  void set_z0(double z) { z0 = 1000.0 * z; }
  void set_z1(double z) { z1 = 1000.0 * z; }
  double get_hz() const { return hz / 1000.0; }
  double get_z0() const { return z0 / 1000.0; }
  double get_z1() const { return z1 / 1000.0; }
  double get_nz() const { return double(radius_table.size()); }

private:
  Mesh1d_LINT radius_table;   // mm
  double hz = 0.0;            // mm
  double z0 = 0.0;            // mm, table position of the entrance
  double z1 = 0.0;            // mm, table position of the exit
};
