#pragma once
// A static electric field from a potential Phi [V] sampled on a regular 3-D mesh: inside
// the map E = E0 - grad Phi, the gradient taken from Phi's tricubic B-spline; B is zero.
// Node (i, j, k) lies at x = x0 + i hx, y = y0 + j hy and mesh z = k hz; the element's
// entrance is at mesh z0, its exit at mesh z1.  Outside the window or the transverse
// extent nothing acts; inside the window but beyond the last node along z only E0 does.
//
// From field components [V/m] (set_Ex_Ey_Ez) the potential is computed by a 3-D real FFT
// over the mesh taken as one period (N h long) of a periodic field: only the gradient
// part of the field survives, modes above cutoff times the Nyquist wave number pi/h of
// some axis are dropped, and the mean of each component becomes the uniform field E0.
// Lengths are given and read in m.
#include "element/GenericField.hh"
#include "fieldmaps/StaticMapSupport.hh"
#include "src-numtools/DefaultMeshes.hh"
#include "src-numtools/TMesh3d.hh"
#include "src-numtools/fftwAllocator.hh"

class Static_Electric_FieldMap : public GenericField {
public:
  Static_Electric_FieldMap(const Mesh3d &Phi = DefaultMesh3d, double x0 = 0.0, double y0 = 0.0, double hx = 1.0,
                           double hy = 1.0, double hz = 1.0, double length = -1.0);
  // Component meshes of unequal sizes throw std::invalid_argument.
  Static_Electric_FieldMap(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double x0, double y0, double hx,
                           double hy, double hz, double length = -1.0, double cutoff = 1.0);
  HLV_CONCRETE_ELEMENT(Static_Electric_FieldMap)

  // Replaces Phi and E0 from field components [V/m] at the map's nodes.  A failed FFT
  // plan prints an error and leaves the map as it was; unequal sizes throw
  // std::invalid_argument.
  void set_Ex_Ey_Ez(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double cutoff = 1.0);

  Mesh3d get_Phi() const;   // V
  const StaticVector<3> &get_E0() const { return E0; }   // V/m
  HLV_STATIC_MAP3D_ACCESSORS

  using GenericField::get_field;
  Field get_field(double x, double y, double z, double t) const override;

#ifndef SWIG
  bool field_may_be_cut_at_ends() const override { return true; }

private:
  // The work of set_Ex_Ey_Ez; commits Phi and E0 only once both are computed (false: no
  // FFT plan, nothing changed).
  bool compute_potential(const Mesh3d &Ex, const Mesh3d &Ey, const Mesh3d &Ez, double cutoff);
  size_t nx() const { return Phi.size1(); }
  size_t ny() const { return Phi.size2(); }
  size_t nz() const { return Phi.size3(); }

  TMesh3d_CINT<double, fftwAllocator<double>> Phi;   // V
  StaticVector<3> E0;                                // V/m
  MapGeometry3d geom;                                // mm
#endif
};
