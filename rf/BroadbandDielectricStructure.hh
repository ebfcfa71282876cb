#pragma once
// A field given in the time domain: N snapshots of Ex, Ey, Ez [V/m] and Bx, By, Bz [T],
// each on regular 3-D meshes (node (i, j, k) at x0 + i hx, y0 + j hy and mesh z k hz), taken
// at N equally spaced times from t0 to t1 [mm/c].  The field is interpolated linearly in
// space and in time, scaled by sqrt(P_actual/P_map), and a uniform static E and B are
// added.  Outside the element's window it is 0; inside, at a time outside the snapshots'
// span, it is NaN (the particle is lost).  One snapshot is a static field.  Not an RF
// field: no frequency, phase or reference time.
#include "element/GenericField.hh"
#include "src-numtools/TMesh3d.hh"

#include <vector>

class BroadbandDielectricStructure : public GenericField {
public:
  // Lengths in m, times in mm/c.  A negative or non-finite length, or powers that
  // set_P_map and set_P_actual would refuse (a scale sqrt(P_actual / P_map) that is not
  // finite), throw std::invalid_argument.
  BroadbandDielectricStructure(double x0, double y0, double hx, double hy, double hz, double length, double t0,
                               double t1, size_t N, double P_map = 1.0, double P_actual = 1.0);
  BroadbandDielectricStructure() : BroadbandDielectricStructure(0, 0, 0, 0, 0, 0, 0, 0, 0) {}
  HLV_CONCRETE_ELEMENT(BroadbandDielectricStructure)

  // N snapshots: those below N kept, new ones zero; the times from t0 to t1 recomputed.
  // A count whose snapshots could not fit in the machine's memory throws std::bad_alloc
  // before anything changes.
  void resize(size_t N);
  // Snapshot n from six meshes of one shape; an index not below the snapshot count is
  // refused with an error line, meshes of different shapes with std::invalid_argument.
  void set_field_n(size_t n, const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, const Mesh3d &Bx,
                   const Mesh3d &By, const Mesh3d &Bz);

  double get_length() const override { return (z1 - z0) / 1000.0; }
  // Negative: the whole first snapshot; else clamped to it.
  void set_length(double L) override;

  double get_x0() const { return x0 / 1000.0; }
  double get_y0() const { return y0 / 1000.0; }
  double get_z0() const { return z0 / 1000.0; }
  double get_z1() const { return z1 / 1000.0; }
  double get_hx() const { return hx / 1000.0; }
  double get_hy() const { return hy / 1000.0; }
  double get_hz() const { return hz / 1000.0; }
  double get_t0() const { return t0; }
  double get_t1() const { return t1; }
  double get_dt() const { return dt; }
  double get_P_map() const { return P_map; }
  double get_P_actual() const { return P_actual; }
  void set_x0(double v) { x0 = 1000.0 * v; }
  void set_y0(double v) { y0 = 1000.0 * v; }
  void set_z0(double v) { z0 = 1000.0 * v; }
  void set_z1(double v) { z1 = 1000.0 * v; }
  void set_hx(double v) { hx = 1000.0 * v; }
  void set_hy(double v) { hy = 1000.0 * v; }
  void set_hz(double v) { hz = 1000.0 * v; }
  // The time of the first snapshot [mm/c]; the times are recomputed by the next resize.  A
  // t0 that is not finite is refused with an error line, changing nothing.
  void set_t0(double t);
  void set_dt(double t) { dt = t; }
  // The sampled field scales by sqrt(P_actual / P_map).  A P_map that is not a finite
  // power above 0 is refused with an error line, changing nothing, as is a power that
  // with the other one would make the field of the snapshots' finite values infinite.
  void set_P_map(double P);
  // A P_actual that is not a finite power of 0 or more is refused with an error line,
  // changing nothing, as for set_P_map.  At P_actual 0 the snapshots add nothing and only
  // the static fields remain, within the snapshots' time span: a particle inside the
  // window at a time outside it is lost, as at any power.
  void set_P_actual(double P);
  void set_static_Efield(double Ex, double Ey, double Ez) { static_Efield = StaticVector<3>(Ex, Ey, Ez); }
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
  const StaticVector<3> &get_static_Efield() const { return static_Efield; }
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }

  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;

#ifndef SWIG
  struct FIELD_SLICE {
    TMesh3d_LINT<double> Ex, Ey, Ez, Bx, By, Bz;
  };

private:
  // E and B of one snapshot at the fractional indices (X, Y, Z).
  static Field slice_field(const FIELD_SLICE &s, double X, double Y, double Z);
  // What sqrt(P_actual / P_map) multiplies: the largest finite magnitude in the snapshots.
  double largest_part() const;

  double x0, y0, hx, hy, hz;   // mm
  double z0 = 0.0, z1;          // mm
  double t0, t1, dt = 0.0;      // mm/c
  double P_map, P_actual;
  std::vector<FIELD_SLICE> slices;
  double amplitude;
  StaticVector<3> static_Efield, static_Bfield;
  std::vector<double> times;    // mm/c
#endif
};
