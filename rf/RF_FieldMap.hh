#pragma once
// An RF field given as complex E [V/m] and B [T] on a regular 3-D mesh, multiplied by the
// amplitude sqrt(P_actual/P_map) e^(i phi) and by e^(i direction omega (t - t0)).  Node
// (i, j, k) lies at x = xa + i hx, y = ya + j hy and mesh z = k hz; the element spans the
// mesh z from z0 to z1.  Outside the transverse box the map is continued by mirror
// images about x0 and y0 (the sign of each component follows its symmetry), so a half
// or quarter map stands for the whole field.  In cylindrical mode the transverse axes are
// r [mm] and theta [mrad] and the nodes hold (r, theta, z) components; a point beyond the
// largest radius is outside (NaN, the particle lost) before any mirror applies, and a
// theta grid that spans a whole turn is read periodically across its seam.
//
// Two instances: trilinear (RF_FieldMap_LINT) and tricubic B-spline (RF_FieldMap_CINT,
// at least 4 nodes per axis).  Lengths are given and returned in m and held in mm.
// Evaluation (rf/RF_FieldMap.cpp) and smoothing (rf/RF_FieldMap_smooth.cpp) are apart.
#include "rf/MeshStencil.hh"
#include "rf/RF_Field.hh"
#include "rf/RF_MapSettings.hh"

#include <complex>
#include <cstdint>

template <typename MESH>
class RF_FieldMap : public RF_Field {
public:
  using Node = StaticVector<3, std::complex<double>>;
  using Mesh = MESH;

  // Both fields, or (with three ignored numbers in the place of the other field's
  // meshes) the magnetic or the electric field alone.  Meshes of another shape than the
  // first, or too short for the interpolation, throw std::invalid_argument, as do a P_map
  // that is not a finite power above 0, a P_actual that is not a finite power of 0 or
  // more, and powers whose scale sqrt(P_actual/P_map) makes the field of finite nodes
  // infinite (the setters refuse them with an error line).  At P_actual 0 the RF field is 0.
  RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez, const ComplexMesh3d &Bx,
              const ComplexMesh3d &By, const ComplexMesh3d &Bz, double x0, double y0, double hx, double hy,
              double hz, double length, double frequency, double direction, double P_map = 1.0,
              double P_actual = 1.0);
  RF_FieldMap(double, double, double, const ComplexMesh3d &Bx, const ComplexMesh3d &By, const ComplexMesh3d &Bz,
              double x0, double y0, double hx, double hy, double hz, double length, double frequency,
              double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez, double, double, double,
              double x0, double y0, double hx, double hy, double hz, double length, double frequency,
              double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap();
  HLV_CONCRETE_ELEMENT(RF_FieldMap)

  HLV_RF_MAP_ACCESSORS
  double get_hx() const { return hx / 1000.0; }
  double get_hy() const { return hy / 1000.0; }
  double get_hz() const { return hz / 1000.0; }
  void set_hx(double h) { hx = 1000.0 * h; init_bounding_box(); }
  void set_hy(double h) { hy = 1000.0 * h; init_bounding_box(); }
  void set_hz(double h) { hz = 1000.0 * h; init_bounding_box(); }
  double get_xa() const { return xa / 1000.0; }
  double get_ya() const { return ya / 1000.0; }
  void set_xa(double x) { xa = 1000.0 * x; init_bounding_box(); }
  void set_ya(double y) { ya = 1000.0 * y; init_bounding_box(); }
  double get_nx() const { return static_cast<double>(nx); }
  double get_ny() const { return static_cast<double>(ny); }
  double get_nz() const { return static_cast<double>(nz); }
  double get_x0() const { return x0 / 1000.0; }
  double get_y0() const { return y0 / 1000.0; }
  double get_x1() const { return (x0 + box_width) / 1000.0; }
  double get_y1() const { return (y0 + box_height) / 1000.0; }
  double get_z0() const { return z0 / 1000.0; }
  double get_z1() const { return z1 / 1000.0; }

  bool is_cylindrical() const { return cylindrical; }
  // Switching on turns the (x, y) components at each polar node into (r, theta)
  // components; switching off turns them back.
  void set_cylindrical(bool flag);
  // Gaussian low-pass filter of the nodes, width s in mesh cells, in place; NaN nodes stay
  // NaN.  Nothing is smoothed in cylindrical mode or for s == 0.
  void set_smooth(double s);
  void init_bounding_box();

  using RF_Field::get_field;
  Field get_field(double x, double y, double z, double t) const override;
  ComplexField get_field_complex(double x, double y, double z, double t) const override;

#ifndef SWIG   // the implementation
private:
  // Where a transverse point falls on the mesh: fractional node indices (i, j), the
  // mirrors crossed, the turn (c, s) of polar components into (x, y) ones, whether it lies
  // beyond the largest radius of a polar map and, on a polar grid that closes on itself,
  // the angle nodes per turn (0 otherwise).
  struct MeshPoint {
    double i = 0.0, j = 0.0, c = 1.0, s = 0.0;
    bool flip_x = false, flip_y = false, outside = false;
    size_t period = 0;
  };
  MeshPoint locate(double x, double y) const;
  // Angle nodes per turn when the theta grid spans a whole turn (its last node a step
  // before the first one's turn, or beyond), else 0: such a grid is read periodically and
  // never folded by mirrors.
  size_t closed_turn() const;
  template <typename T>
  RF_FieldOf<T> evaluate(double x, double y, double z, double t) const;
  // The nodes from the component meshes, which must all have the first one's shape.
  void fill(MESH &field, const ComplexMesh3d &cx, const ComplexMesh3d &cy, const ComplexMesh3d &cz);
  void finish_construction(double x0_, double y0_, double hx_, double hy_, double hz_, double length,
                           double direction_);
  size_t z_nodes() const { return nz; }
  double largest_part() const
  {
    const auto of = [](const MESH &m) { return rf_largest_part(m.data(), m.size1() * m.size2() * m.size3()); };
    return std::max(noE ? 0.0 : of(Efield), noB ? 0.0 : of(Bfield));
  }
  // One component m of one field through the prepared transforms (FFTW plans, passed
  // untyped so that this header needs no FFTW); rf/RF_FieldMap_smooth.cpp.
  void smooth_component(MESH &field, size_t m, const std::complex<double> *kernel_spectrum,
                        std::complex<double> *grid, uint8_t *masked, void *forward, void *backward);

  MESH Efield, Bfield;
  size_t nx = 1, ny = 1, nz = 1;
  bool noE = true, noB = true;
  double xa = 0.0, ya = 0.0;                  // mm (cylindrical: r in mm, theta in mrad)
  double hx = 1000.0, hy = 1000.0, hz = 1000.0;   // mm (cylindrical hy: mrad)
  bool cylindrical = false;
  double x0 = 0.0, y0 = 0.0, z0 = 0.0, z1 = 0.0;   // mm
  double box_width = 0.0, box_height = 0.0;        // mm
  double r2_max = 0.0;                             // mm^2
  double direction = 0.0;
  double P_map = 1.0, P_actual = 1.0;
  std::complex<double> amplitude{1.0, 0.0};
  StaticVector<3> static_Bfield;
  double smooth = 0.0;
#endif
};

#ifndef SWIG
using RF_FieldMap_LINT = RF_FieldMap<TMesh3d_LINT<StaticVector<3, std::complex<double>>>>;
using RF_FieldMap_CINT = RF_FieldMap<TMesh3d_CINT<StaticVector<3, std::complex<double>>>>;
extern template class RF_FieldMap<TMesh3d_LINT<StaticVector<3, std::complex<double>>>>;
extern template class RF_FieldMap<TMesh3d_CINT<StaticVector<3, std::complex<double>>>>;
#endif
