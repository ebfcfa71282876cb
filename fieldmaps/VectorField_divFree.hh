#pragma once
// A divergence-free vector field held as a vector potential A on a regular 3-D grid:
// built once from components Vx, Vy, Vz by segment integrals, A(p) = integral_0^1
// V(t p) x (t p) dt from node (0, 0, 0), it answers every query from A alone: V = curl A
// and the Jacobian from A's second derivatives, through the tricubic B-spline.  The field
// is divergence-free by construction; for divergence-free components it is the field
// given, up to the spline's accuracy.  Geometry as in ScalarField.
#include "fieldmaps/VectorField.hh"

class VectorField_divFree {
public:
  VectorField_divFree() = default;
  // Components of unequal sizes throw std::invalid_argument.
  VectorField_divFree(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz, double x0, double y0, double hx,
                      double hy, double hz);
  virtual ~VectorField_divFree() = default;
  VectorField_divFree(const VectorField_divFree &) = default;
  VectorField_divFree &operator=(const VectorField_divFree &) = default;
  virtual VectorField_divFree *clone() const { return new VectorField_divFree(*this); }

  // Rebuilds A from new components with the stored geometry; the old A stays until the
  // new one is complete.
  void set_Vx_Vy_Vz(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz);

  StaticVector<3> operator()(double x, double y, double z) const { return A.curl(x, y, z); }
  StaticMatrix<3, 3> jacobian(double x, double y, double z) const;

private:
  // The potential as a vector field over the same grid, whose curl is this field.
  class Potential : public VectorField {
  public:
    using VectorField::VectorField;
    // The potential of new components on this grid.
    Potential of(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz) const;
    StaticMatrix<3, 3> curl_jacobian(double x, double y, double z) const;
  };
  Potential A;
};
