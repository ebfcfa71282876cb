#pragma once
// A static, cylindrically symmetric magnetic field given by Bz(z) [T] on the axis at
// nodes k hz of mesh z.  Off the axis the field follows from the paraxial expansion of a
// source-free axisymmetric field to third order in r: Bz(r) = Bz - r^2 Bz''/4 and
// Br = -(r/2) Bz' + (r^3/16) Bz'''.  A uniform static magnetic field is added inside the
// window; outside it nothing acts.  E is zero but NaN where Bz(r) is NaN off the axis.
//
// Two instances: linear (Static_Magnetic_FieldMap_1d, no second or third derivative) and
// cubic B-spline (Static_Magnetic_FieldMap_1d_CINT).  The map keeps the nodes it was
// given, from which every smoothing starts.  Lengths are given and read in m.
#include "core/StaticVector.hh"
#include "element/GenericField.hh"
#include "fieldmaps/StaticMapSupport.hh"
#include "src-numtools/TMesh1d.hh"

template <typename MESH>
class Static_Magnetic_FieldMap_1d : public GenericField {
public:
  Static_Magnetic_FieldMap_1d(const Mesh1d &Bz, double hz, double length = -1.0);
  // Four zero nodes 1 m apart, length 0.
  Static_Magnetic_FieldMap_1d();
  HLV_CONCRETE_ELEMENT(Static_Magnetic_FieldMap_1d)

  HLV_AXIAL_MAP_ACCESSORS(Bz.size())
  double get_nz() const { return static_cast<double>(Bz.size()); }

  // Rebuilds the evaluated nodes from the given ones: s > 0 a Gaussian convolution of
  // width s node spacings, the field counted as zero beyond both ends; s <= -1 the integer
  // part of -s sweeps in which each interior node becomes the mean of its two neighbours
  // (end nodes kept); otherwise (0, NaN, -1 < s < 0) the given nodes.
  void set_smooth(double s);
  Mesh1d get_Bz() const { return Bz; }   // the evaluated nodes [T]

  using GenericField::get_field;
  Field get_field(double x, double y, double z, double t) const override;
#ifndef SWIG
  void get_fields(FieldBlock &block, double t) const override;
  bool field_may_be_cut_at_ends() const override { return true; }
#endif

#ifndef SWIG
private:
  Mesh1d Bz_orig;
  MESH Bz;
  double hz = 0.0;             // mm
  double z0 = 0.0, z1 = 0.0;   // mm
  StaticVector<3> static_Bfield;
#endif
};

#ifndef SWIG
extern template class Static_Magnetic_FieldMap_1d<Mesh1d_LINT>;
extern template class Static_Magnetic_FieldMap_1d<Mesh1d_CINT>;

// The smoothing of set_smooth on n nodes P, in place (a failed transform plan: false,
// P unchanged).
bool smooth_axis_nodes(double *P, size_t n, double s);
#endif
