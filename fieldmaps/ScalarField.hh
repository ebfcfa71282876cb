#pragma once
// A scalar quantity sampled on a regular 3-D grid and read through the grid's tricubic
// B-spline, with its gradient.  Node (i, j, k) lies at (x0 + i hx, y0 + j hy, k hz): z is
// counted from the first node plane.  Lengths are in the caller's unit (mm inside the
// library).  Outside the grid the value and the gradient are zero; a NaN coordinate that
// no other coordinate places outside gives NaN.
#include "core/StaticVector.hh"
#include "src-numtools/TMesh3d.hh"

#include <cmath>

class ScalarField {
public:
  ScalarField() = default;
  ScalarField(const Mesh3d &mesh, double x0, double y0, double hx, double hy, double hz);
  virtual ~ScalarField() = default;
  ScalarField(const ScalarField &) = default;
  ScalarField &operator=(const ScalarField &) = default;
  virtual ScalarField *clone() const { return new ScalarField(*this); }

  double operator()(double x, double y, double z) const;
  StaticVector<3> grad(double x, double y, double z) const;

  const TMesh3d_CINT<double> &get_mesh() const { return mesh; }

protected:
  // The fractional indices of a point; false (result zero) outside the grid.  A NaN
  // index counts as inside: the evaluations turn it into NaN before reading any node.
  bool locate(double x, double y, double z, double &X, double &Y, double &Z) const;

  TMesh3d_CINT<double> mesh;
  double x0 = 0.0, y0 = 0.0;
  double hx = 1.0, hy = 1.0, hz = 1.0;
};

// The fractional indices of a point on a grid of nx x ny x nz nodes; false outside.
bool grid_locate(double x, double y, double z, double x0, double y0, double hx, double hy, double hz, size_t nx,
                 size_t ny, size_t nz, double &X, double &Y, double &Z);
