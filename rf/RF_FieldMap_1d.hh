#pragma once
// An RF field given by the complex Ez(z) [V/m] on the axis, at nodes k hz of mesh z.  Off
// the axis the field of a cylindrically symmetric accelerating mode follows from a
// paraxial expansion to third order in r: Ez(r), the radial E and the azimuthal B come
// from Ez and its first three derivatives.  The field is multiplied by the amplitude
// sqrt(P_actual/P_map) e^(i phi) and by e^(i direction omega (t - t0)); a uniform static
// magnetic field is added inside the element.
//
// Two instances: linear (RF_FieldMap_1d_LINT, no second or third derivative) and cubic
// B-spline (RF_FieldMap_1d_CINT, at least 4 nodes).  The map keeps the nodes it was given,
// from which every smoothing starts (rf/RF_FieldMap_1d_smooth.cpp).  Lengths are given and
// returned in m and held in mm.
#include "rf/MeshStencil.hh"
#include "rf/RF_Field.hh"
#include "rf/RF_MapSettings.hh"

#include <complex>

template <typename MESH>
class RF_FieldMap_1d : public RF_Field {
public:
  // Ez [V/m] at the nodes k hz [m] on the axis; length [m]; frequency [Hz]; direction +1
  // or -1, the sign of omega t in the phase; P_map, the power the map stands for, and
  // P_actual, the power wanted (any one unit: the field scales by sqrt(P_actual/P_map)).
  // Fewer than 4 nodes in the cubic instance throw std::invalid_argument, as do a P_map
  // that is not a finite power above 0, a P_actual that is not a finite power of 0 or
  // more, and powers whose scale sqrt(P_actual/P_map) makes the field of finite nodes
  // infinite (the setters refuse them with an error line).  At P_actual 0 the field is 0.
  RF_FieldMap_1d(const ComplexMesh1d &Ez, double hz, double length, double frequency, double direction,
                 double P_map = 1.0, double P_actual = 1.0);
  RF_FieldMap_1d();
  HLV_CONCRETE_ELEMENT(RF_FieldMap_1d)

  HLV_RF_MAP_ACCESSORS
  const MESH &get_Ez() const { return Ez; }
  double get_hz() const { return hz / 1000.0; }
  void set_hz(double h) { hz = 1000.0 * h; }
  double get_nz() const { return static_cast<double>(Ez.size()); }
  double get_z0() const { return z0 / 1000.0; }
  double get_z1() const { return z1 / 1000.0; }

  // Rebuilds the evaluated nodes from the given ones: s > 0 a Gaussian of width s node
  // spacings (mirror ends), s < 0 the integer part of -s sweeps of neighbour averaging
  // (end nodes kept), 0 or NaN the given nodes.  The evaluated nodes are replaced only
  // when the whole smoothing succeeded.
  void set_smooth(double s);

  using RF_Field::get_field;
  Field get_field(double x, double y, double z, double t) const override;
#ifndef SWIG
  void get_fields(FieldBlock &block, double t) const override;
#endif
  ComplexField get_field_complex(double x, double y, double z, double t) const override;

#ifndef SWIG   // the implementation
protected:
  template <typename T>
  RF_FieldOf<T> evaluate(double x, double y, double z, double t) const;
  template <typename T>
  RF_FieldOf<T> evaluate_inside(double x, double y, double z, std::complex<double> F) const;
  size_t z_nodes() const { return Ez.size(); }
  double largest_part() const { return rf_largest_part(Ez.data(), Ez.size()); }

  ComplexMesh1d Ez_orig;
  MESH Ez;
  double hz = 0.0;             // mm
  double z0 = 0.0, z1 = 0.0;   // mm
  double direction = 0.0;
  double P_map = 0.0, P_actual = 0.0;
  std::complex<double> amplitude{0.0, 0.0};
  StaticVector<3> static_Bfield;
#endif
};

#ifndef SWIG
using RF_FieldMap_1d_LINT = RF_FieldMap_1d<ComplexMesh1d_LINT>;
using RF_FieldMap_1d_CINT = RF_FieldMap_1d<ComplexMesh1d_CINT>;
extern template class RF_FieldMap_1d<ComplexMesh1d_LINT>;
extern template class RF_FieldMap_1d<ComplexMesh1d_CINT>;
#endif
