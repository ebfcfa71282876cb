#pragma once
// A curl-free vector field held as a scalar potential phi on a regular 3-D grid (the base
// ScalarField's mesh and geometry): built once from components Vx, Vy, Vz by segment
// integrals, phi = -integral V . dl from node (0, 0, 0), it answers every query from phi
// alone: V = -grad phi and the Jacobian -(second derivatives of phi), from the tricubic
// B-spline.  The field is curl-free by construction; for curl-free components it is the
// field given, up to the spline's accuracy.
#include "fieldmaps/ScalarField.hh"

class VectorField_curlFree : public ScalarField {
public:
  VectorField_curlFree() = default;
  // Components of unequal sizes throw std::invalid_argument.
  VectorField_curlFree(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz, double x0, double y0, double hx,
                       double hy, double hz);
  VectorField_curlFree *clone() const override { return new VectorField_curlFree(*this); }

  // Rebuilds phi from new components with the stored geometry; the old phi stays until the
  // new one is complete.
  void set_Vx_Vy_Vz(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz);

  StaticVector<3> operator()(double x, double y, double z) const { return -grad(x, y, z); }
  StaticMatrix<3, 3> jacobian(double x, double y, double z) const;
};
