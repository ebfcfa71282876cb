#pragma once
// A static magnetic field from a scalar potential PhiM and a vector potential A sampled
// on one regular 3-D mesh: inside the map B = B0 + curl A - grad PhiM, the derivatives
// taken from the tricubic B-spline of the four potentials, which share one mesh of
// 4-vectors (PhiM, Ax, Ay, Az) so that one spline pass gives all of them.  E is zero but
// NaN where Bx is NaN, which marks the particle lost.  Geometry and window as in
// Static_Electric_FieldMap.
//
// The potentials are given and read in T um (held in T mm).  From field components [T]
// (set_Bx_By_Bz) they are computed with cutoff > 0 spectrally: each component mirrored to
// twice the nodes along each axis, split by a 3-D real FFT into its divergence-free part
// (A) and its curl-free part (PhiM), modes above cutoff times the Nyquist wave number
// dropped, the means held apart as B0.  With cutoff <= 0 (or NaN) A is the sum, over the
// nodes of the six faces of the mesh box weighted by the trapezoid rule of each face, of
// the vector potentials of the field's normal component (point magnetic charges) and of
// its tangential component (surface currents); PhiM and B0 are then zero.  Away from the
// faces the field so rebuilt converges at second order in the step.  Nodes where a
// component is NaN carry NaN potentials.
#include "element/GenericField.hh"
#include "fieldmaps/StaticMapSupport.hh"
#include "src-numtools/DefaultMeshes.hh"
#include "src-numtools/TMesh3d.hh"

class Static_Magnetic_FieldMap : public GenericField {
public:
  // Meshes of unequal sizes throw std::invalid_argument.
  Static_Magnetic_FieldMap(const Mesh3d &Ax = DefaultMesh3d, const Mesh3d &Ay = DefaultMesh3d,
                           const Mesh3d &Az = DefaultMesh3d, const Mesh3d &PhiM = DefaultMesh3d, double x0 = 0.0,
                           double y0 = 0.0, double hx = 1.0, double hy = 1.0, double hz = 1.0, double length = -1.0);
  Static_Magnetic_FieldMap(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz, double x0, double y0, double hx,
                           double hy, double hz, double length = -1.0, double cutoff = 1.0);
  HLV_CONCRETE_ELEMENT(Static_Magnetic_FieldMap)

  // Replaces the potentials and B0 from field components [T] at the map's nodes; the
  // caller's meshes are not changed.  A failed FFT plan prints an error and leaves the map
  // as it was; unequal sizes throw std::invalid_argument.
  void set_Bx_By_Bz(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz, double cutoff = 1.0);

  Mesh3d get_PhiM() const;   // T um
  Mesh3d get_Ax() const;
  Mesh3d get_Ay() const;
  Mesh3d get_Az() const;
  const StaticVector<3> &get_B0() const { return B0; }   // T
  HLV_STATIC_MAP3D_ACCESSORS

  using GenericField::get_field;
  Field get_field(double x, double y, double z, double t) const override;
  // div B [T/mm] at x, y, z [mm] of the element frame: that of -grad PhiM alone.
  double get_divB(double x, double y, double z) const;

#ifndef SWIG
  using Potentials = TMesh3d_CINT<StaticVector<4>>;   // (PhiM, Ax, Ay, Az) [T mm]
  bool field_may_be_cut_at_ends() const override { return true; }

private:
  size_t nx() const { return PhiM_A.size1(); }
  size_t ny() const { return PhiM_A.size2(); }
  size_t nz() const { return PhiM_A.size3(); }
  Mesh3d component(size_t c) const;

  Potentials PhiM_A;
  StaticVector<3> B0;   // T
  MapGeometry3d geom;   // mm
#endif
};

#ifndef SWIG
// The potentials of field components [T] at nodes spaced hx, hy, hz [mm] (see above), and
// the uniform field; false (nothing computed) when FFTW cannot plan the transforms.
bool magnetic_potentials(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz, double hx, double hy, double hz,
                         double cutoff, Static_Magnetic_FieldMap::Potentials &PhiM_A, StaticVector<3> &B0);
#endif
