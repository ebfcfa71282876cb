#pragma once
// A vector quantity sampled on a regular 3-D grid, one mesh per component, read through
// the tricubic B-spline of each component, with its curl and its Jacobian (row =
// component, column = coordinate).  Geometry and range as in ScalarField.  anti_grad and
// anti_curl turn the sampled field into potentials on the same grid by segment integrals
// from node (0, 0, 0) (fieldmaps/SegmentIntegrals.hh): the gradient of anti_grad() and
// the curl of anti_curl() give back V where V is curl-free or divergence-free.
#include "core/StaticVector.hh"
#include "fieldmaps/ScalarField.hh"
#include "src-numtools/TMesh3d.hh"

class VectorField {
public:
  VectorField() = default;
  // Components of unequal sizes throw std::invalid_argument.
  VectorField(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz, double x0, double y0, double hx, double hy,
              double hz);
  virtual ~VectorField() = default;
  VectorField(const VectorField &) = default;
  VectorField &operator=(const VectorField &) = default;
  virtual VectorField *clone() const { return new VectorField(*this); }

  StaticVector<3> operator()(double x, double y, double z) const;
  StaticVector<3> curl(double x, double y, double z) const;
  StaticMatrix<3, 3> jacobian(double x, double y, double z) const;

  ScalarField anti_grad() const;
  VectorField anti_curl() const;

protected:
  TMesh3d_CINT<double> Vx, Vy, Vz;
  double x0 = 0.0, y0 = 0.0;
  double hx = 1.0, hy = 1.0, hz = 1.0;
};
