#pragma once
// A static, cylindrically symmetric magnetic field given as (Bz, Br) [T] on an r-z mesh:
// node (i, j) at mesh z = i hz and r = j hr, the first radial node on the axis.  At a
// point (x, y) the pair is interpolated at r = |(x, y)| and Br projected on x and y; on
// the axis only Bz is read.  A uniform static magnetic field is added inside the window;
// beyond the last radial or z node only it acts; outside the window nothing does.  E is
// zero but NaN where Bz is NaN off the axis.
//
// Two instances: bilinear (Static_Magnetic_FieldMap_2d) and bicubic B-spline
// (Static_Magnetic_FieldMap_2d_CINT).  Lengths are given and read in m.
#include "core/StaticVector.hh"
#include "element/GenericField.hh"
#include "fieldmaps/StaticMapSupport.hh"
#include "src-numtools/TMesh2d.hh"

template <typename MESH>
class Static_Magnetic_FieldMap_2d : public GenericField {
public:
  // Br and Bz: first index along z, second along r.  Meshes of different shapes throw
  // std::invalid_argument.
  Static_Magnetic_FieldMap_2d(const Mesh2d &Br, const Mesh2d &Bz, double hr, double hz, double length = -1.0);
  // 4 x 4 zero nodes 1 m apart, length 0.
  Static_Magnetic_FieldMap_2d();
  HLV_CONCRETE_ELEMENT(Static_Magnetic_FieldMap_2d)

  HLV_AXIAL_MAP_ACCESSORS(Bz_Br.size1())
  double get_hr() const { return hr / 1000.0; }
  void set_hr(double h) { hr = 1000.0 * h; }
  double get_nr() const { return static_cast<double>(Bz_Br.size2()); }
  double get_nz() const { return static_cast<double>(Bz_Br.size1()); }

  using GenericField::get_field;
  Field get_field(double x, double y, double z, double t) const override;

#ifndef SWIG
  bool field_may_be_cut_at_ends() const override { return true; }

private:
  MESH Bz_Br;   // (Bz, Br) [T]
  double hr = 0.0, hz = 0.0;   // mm
  double z0 = 0.0, z1 = 0.0;   // mm
  StaticVector<3> static_Bfield;
#endif
};

#ifndef SWIG
extern template class Static_Magnetic_FieldMap_2d<TMesh2d_LINT<StaticVector<2>>>;
extern template class Static_Magnetic_FieldMap_2d<TMesh2d_CINT<StaticVector<2>>>;
#endif
