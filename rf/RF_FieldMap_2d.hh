#pragma once
// A cylindrically symmetric RF mode given on an r-z mesh: node (i, j) at mesh z = i hz and
// r = j hr holds the complex (Ez, Er) [V/m] and (Bz, Bphi) [T] (the longitudinal component
// first).  At (x, y, z) the components are read at r = hypot(x, y) and projected on x
// and y; a positive Bphi points clockwise seen from +z.  The field is multiplied by the
// amplitude sqrt(P_actual/P_map) e^(i phi) and by e^(i direction omega (t - t0)).
//
// Two instances: bilinear (RF_FieldMap_2d_LINT) and bicubic B-spline
// (RF_FieldMap_2d_CINT, at least 4 nodes per axis).  Lengths are given and returned in m.
#include "rf/MeshStencil.hh"
#include "rf/RF_Field.hh"
#include "rf/RF_MapSettings.hh"

#include <complex>

template <typename MESH>
class RF_FieldMap_2d : public RF_Field {
public:
  using Node = StaticVector<2, std::complex<double>>;

  // Rows of the meshes run along z, columns along r.  Four real maps (no imaginary part
  // anywhere) describe a standing wave: B is then stored a quarter period behind E
  // (multiplied by -i).  Meshes of another shape than the first, or too short for the
  // interpolation, throw std::invalid_argument, as do a P_map that is not a finite power
  // above 0, a P_actual that is not a finite power of 0 or more, and powers whose scale
  // sqrt(P_actual/P_map) makes the field of finite nodes infinite (the setters refuse them
  // with an error line).  At P_actual 0 the RF field is 0.
  RF_FieldMap_2d(const ComplexMesh2d &Er, const ComplexMesh2d &Ez, const ComplexMesh2d &Bphi, const ComplexMesh2d &Bz,
                 double hr, double hz, double length, double frequency, double direction, double P_map = 1.0,
                 double P_actual = 1.0);
  RF_FieldMap_2d(double, double, const ComplexMesh2d &Bphi, const ComplexMesh2d &Bz, double hr, double hz,
                 double length, double frequency, double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap_2d(const ComplexMesh2d &Er, const ComplexMesh2d &Ez, double, double, double hr, double hz,
                 double length, double frequency, double direction, double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap_2d();
  HLV_CONCRETE_ELEMENT(RF_FieldMap_2d)

  HLV_RF_MAP_ACCESSORS
  double get_hr() const { return hr / 1000.0; }
  double get_hz() const { return hz / 1000.0; }
  void set_hr(double h) { hr = 1000.0 * h; }
  void set_hz(double h) { hz = 1000.0 * h; }
  double get_nr() const { return static_cast<double>(nr); }
  double get_nz() const { return static_cast<double>(nz); }

  using RF_Field::get_field;
  Field get_field(double x, double y, double z, double t) const override;
  ComplexField get_field_complex(double x, double y, double z, double t) const override;

#ifndef SWIG   // the implementation
private:
  template <typename T>
  RF_FieldOf<T> evaluate(double x, double y, double z, double t) const;
  // The (longitudinal, transverse) nodes from the two component meshes.
  void fill(MESH &field, const ComplexMesh2d &longitudinal, const ComplexMesh2d &transverse);
  void finish_construction(double hr_, double hz_, double length, double direction_);
  size_t z_nodes() const { return nz; }
  double largest_part() const
  {
    return std::max(noE ? 0.0 : rf_largest_part(Efield.data(), Efield.size1() * Efield.size2()),
                    noB ? 0.0 : rf_largest_part(Bfield.data(), Bfield.size1() * Bfield.size2()));
  }

  MESH Efield, Bfield;
  size_t nz = 1, nr = 1;
  bool noE = true, noB = true;
  double hr = 1000.0, hz = 1000.0;   // mm
  double z0 = 0.0, z1 = 0.0;         // mm
  double direction = 0.0;
  double P_map = 1.0, P_actual = 1.0;
  std::complex<double> amplitude{1.0, 0.0};
  StaticVector<3> static_Bfield;
#endif
};

#ifndef SWIG
using RF_FieldMap_2d_LINT = RF_FieldMap_2d<TMesh2d_LINT<StaticVector<2, std::complex<double>>>>;
using RF_FieldMap_2d_CINT = RF_FieldMap_2d<TMesh2d_CINT<StaticVector<2, std::complex<double>>>>;
extern template class RF_FieldMap_2d<TMesh2d_LINT<StaticVector<2, std::complex<double>>>>;
extern template class RF_FieldMap_2d<TMesh2d_CINT<StaticVector<2, std::complex<double>>>>;
#endif
