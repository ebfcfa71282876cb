/*
 * Converts the components into a vector potential and answers Jacobian queries from that
 * potential's second derivatives. The nested Potential holds both the splines and the grid
 * geometry, so replacing the field means deriving a new Potential from the old one's geometry and
 * assigning it over A.
 */
#include "fieldmaps/VectorField_divFree.hh"

#include "fieldmaps/SegmentIntegrals.hh"
#include "fieldmaps/StaticMapSupport.hh"

#include <cmath>

VectorField_divFree::VectorField_divFree(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz, double x0,
                                         double y0, double hx, double hy, double hz)
  : A(Mesh3d(), Mesh3d(), Mesh3d(), x0, y0, hx, hy, hz)
{
  // A starts with empty meshes and only the geometry, which this call needs to integrate the
  // components.
  set_Vx_Vy_Vz(Vx, Vy, Vz);
}

void VectorField_divFree::set_Vx_Vy_Vz(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz)
{
  require_equal_mesh_sizes("VectorField_divFree::set_Vx_Vy_Vz", Vx, Vy, Vz);
  // The new potential takes its origin and spacings from the current A, so they outlast the
  // replacement.
  A = A.of(Vx, Vy, Vz);
}

VectorField_divFree::Potential VectorField_divFree::Potential::of(const Mesh3d &Vx_, const Mesh3d &Vy_,
                                                                  const Mesh3d &Vz_) const
{
  const auto P = curl_potential(Vx_, Vy_, Vz_, hx, hy, hz);
  return Potential(P[0], P[1], P[2], x0, y0, hx, hy, hz);
}

// Row a, column b: the derivative along b of component a of curl A.
StaticMatrix<3, 3> VectorField_divFree::Potential::curl_jacobian(double x, double y, double z) const
{
  double X, Y, Z;
  if (!grid_locate(x, y, z, x0, y0, hx, hy, hz, Vx.size1(), Vx.size2(), Vx.size3(), X, Y, Z))
    return {};
  if (std::isnan(X + Y + Z))
    return StaticMatrix<3, 3>(NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN);
  // The inherited meshes Vx, Vy and Vz hold the components of the potential here, not those of the
  // field.
  const TMesh3d_CINT<double> &Ax = Vx, &Ay = Vy, &Az = Vz;
  // A second derivative per cell is divided by the spacing of each axis it was taken along: with
  // hx = 2 and hy = 5, a mixed xy derivative is divided by 10.
  const double xx = hx * hx, yy = hy * hy, zz = hz * hz, xy = hx * hy, xz = hx * hz, yz = hy * hz;
  const double Ax_xy = Ax.deriv2_xy(X, Y, Z) / xy, Ax_yz = Ax.deriv2_yz(X, Y, Z) / yz,
               Ax_xz = Ax.deriv2_xz(X, Y, Z) / xz, Ax_yy = Ax.deriv2_y2(X, Y, Z) / yy,
               Ax_zz = Ax.deriv2_z2(X, Y, Z) / zz;
  const double Ay_xy = Ay.deriv2_xy(X, Y, Z) / xy, Ay_xz = Ay.deriv2_xz(X, Y, Z) / xz,
               Ay_yz = Ay.deriv2_yz(X, Y, Z) / yz, Ay_xx = Ay.deriv2_x2(X, Y, Z) / xx,
               Ay_zz = Ay.deriv2_z2(X, Y, Z) / zz;
  const double Az_xy = Az.deriv2_xy(X, Y, Z) / xy, Az_xz = Az.deriv2_xz(X, Y, Z) / xz,
               Az_yz = Az.deriv2_yz(X, Y, Z) / yz, Az_xx = Az.deriv2_x2(X, Y, Z) / xx,
               Az_yy = Az.deriv2_y2(X, Y, Z) / yy;
  // Row 0 differentiates dAz/dy - dAy/dz along x, y and z in turn; rows 1 and 2 do the same for
  // the other two components of the curl. On the diagonal Az_xy, Ay_xz and Ax_yz each appear once
  // with either sign, so the trace, which is the divergence, cancels.
  return StaticMatrix<3, 3>(Az_xy - Ay_xz, Az_yy - Ay_yz, Az_yz - Ay_zz,
                            Ax_xz - Az_xx, Ax_yz - Az_xy, Ax_zz - Az_xz,
                            Ay_xx - Ax_xy, Ay_xy - Ax_yy, Ay_xz - Ax_yz);
}

StaticMatrix<3, 3> VectorField_divFree::jacobian(double x, double y, double z) const
{
  // The meshes are protected members of VectorField, out of reach from this class, so the work is
  // done inside Potential.
  return A.curl_jacobian(x, y, z);
}
