/*
 * Turns a point into fractional node indices, rejects it if an axis excludes it, and otherwise
 * reads the spline or its slopes there. Value and gradient share locate, so they agree on where
 * the grid ends.
 */
#include "fieldmaps/ScalarField.hh"

#include "fieldmaps/SplineGradient.hh"
#include "fieldmaps/StaticMapSupport.hh"

bool grid_locate(double x, double y, double z, double x0, double y0, double hx, double hy, double hz, size_t nx,
                 size_t ny, size_t nz, double &X, double &Y, double &Z)
{
  // With x0 = -10 and hx = 2, x = -5 gives X = 2.5, midway between nodes 2 and 3.
  X = (x - x0) / hx;
  Y = (y - y0) / hy;
  Z = z / hz;
  return !(static_axis_excludes(X, nx) || static_axis_excludes(Y, ny) || static_axis_excludes(Z, nz));
}

ScalarField::ScalarField(const Mesh3d &mesh_, double x0, double y0, double hx, double hy, double hz)
  : mesh(mesh_), x0(x0), y0(y0), hx(hx), hy(hy), hz(hz)
{
}

bool ScalarField::locate(double x, double y, double z, double &X, double &Y, double &Z) const
{
  return grid_locate(x, y, z, x0, y0, hx, hy, hz, mesh.size1(), mesh.size2(), mesh.size3(), X, Y, Z);
}

double ScalarField::operator()(double x, double y, double z) const
{
  double X, Y, Z;
  if (!locate(x, y, z, X, Y, Z))
    return 0.0;
  // One NaN index makes the sum NaN, so a single test covers all three.
  if (std::isnan(X + Y + Z))
    return std::nan("");
  return mesh(X, Y, Z);
}

StaticVector<3> ScalarField::grad(double x, double y, double z) const
{
  double X, Y, Z;
  if (!locate(x, y, z, X, Y, Z))
    return {};
  if (std::isnan(X + Y + Z))
    return StaticVector<3>(NAN, NAN, NAN);
  const auto d = spline_gradient(mesh, X, Y, Z);
  // The slopes are per index step; dividing by the spacing makes them per unit length.
  return {d[0] / hx, d[1] / hy, d[2] / hz};
}
