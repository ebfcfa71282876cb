/*
 * Evaluates three component splines at a point and builds potentials from them. Each query first
 * has grid_locate turn the position into mesh coordinates X, Y, Z; a point it rejects gives zero,
 * and a NaN coordinate gives NaN throughout. The potentials reuse this field's origin and
 * spacings.
 */
#include "fieldmaps/VectorField.hh"

#include "fieldmaps/SegmentIntegrals.hh"
#include "fieldmaps/SplineGradient.hh"
#include "fieldmaps/StaticMapSupport.hh"

#include <cmath>

VectorField::VectorField(const Mesh3d &Vx_, const Mesh3d &Vy_, const Mesh3d &Vz_, double x0, double y0, double hx,
                         double hy, double hz)
  : Vx(Vx_), Vy(Vy_), Vz(Vz_), x0(x0), y0(y0), hx(hx), hy(hy), hz(hz)
{
  // The queries check their range against the sizes of Vx alone, so they rely on this test for Vy
  // and Vz.
  require_equal_mesh_sizes("VectorField", Vx_, Vy_, Vz_);
}

StaticVector<3> VectorField::operator()(double x, double y, double z) const
{
  double X, Y, Z;
  if (!grid_locate(x, y, z, x0, y0, hx, hy, hz, Vx.size1(), Vx.size2(), Vx.size3(), X, Y, Z))
    return {};
  // NaN survives addition, so one test of the sum covers all three coordinates.
  if (std::isnan(X + Y + Z))
    return StaticVector<3>(NAN, NAN, NAN);
  return {Vx(X, Y, Z), Vy(X, Y, Z), Vz(X, Y, Z)};
}

StaticMatrix<3, 3> VectorField::jacobian(double x, double y, double z) const
{
  double X, Y, Z;
  if (!grid_locate(x, y, z, x0, y0, hx, hy, hz, Vx.size1(), Vx.size2(), Vx.size3(), X, Y, Z))
    return {};
  StaticMatrix<3, 3> J;
  if (std::isnan(X + Y + Z)) {
    for (double &v : J.data) v = NAN;
    return J;
  }
  const TMesh3d_CINT<double> *V[3] = {&Vx, &Vy, &Vz};
  for (size_t r = 0; r < 3; ++r) {
    // The spline's derivatives are per cell; dividing by the spacing makes them per unit length: a
    // rise of 2 per cell with hx = 0.5 is a slope of 4.
    const auto d = spline_gradient(*V[r], X, Y, Z);
    J(r, 0) = d[0] / hx;
    J(r, 1) = d[1] / hy;
    J(r, 2) = d[2] / hz;
  }
  return J;
}

StaticVector<3> VectorField::curl(double x, double y, double z) const
{
  double X, Y, Z;
  if (!grid_locate(x, y, z, x0, y0, hx, hy, hz, Vx.size1(), Vx.size2(), Vx.size3(), X, Y, Z))
    return {};
  if (std::isnan(X + Y + Z))
    return StaticVector<3>(NAN, NAN, NAN);
  // dx, dy and dz are the gradients of Vx, Vy and Vz, not derivatives along x, y and z: dz[1] / hy
  // is the slope of Vz along y.
  const auto dx = spline_gradient(Vx, X, Y, Z), dy = spline_gradient(Vy, X, Y, Z), dz = spline_gradient(Vz, X, Y, Z);
  return {dz[1] / hy - dy[2] / hz, dx[2] / hz - dz[0] / hx, dy[0] / hx - dx[1] / hy};
}

ScalarField VectorField::anti_grad() const
{
  // The potential keeps its plus sign here, unlike the negated one in VectorField_curlFree.
  return ScalarField(gradient_potential(Vx, Vy, Vz, hx, hy, hz), x0, y0, hx, hy, hz);
}

VectorField VectorField::anti_curl() const
{
  const auto A = curl_potential(Vx, Vy, Vz, hx, hy, hz);
  return VectorField(A[0], A[1], A[2], x0, y0, hx, hy, hz);
}
