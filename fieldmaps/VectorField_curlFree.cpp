/*
 * Integrates the components into one potential, stores its negative as the base class's spline,
 * and differentiates that spline twice for the Jacobian.
 */
#include "fieldmaps/VectorField_curlFree.hh"

#include "fieldmaps/SegmentIntegrals.hh"
#include "fieldmaps/StaticMapSupport.hh"

VectorField_curlFree::VectorField_curlFree(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz, double x0_,
                                           double y0_, double hx_, double hy_, double hz_)
{
  // The geometry must be stored before set_Vx_Vy_Vz runs, because the integration there reads hx,
  // hy and hz.
  x0 = x0_;
  y0 = y0_;
  hx = hx_;
  hy = hy_;
  hz = hz_;
  set_Vx_Vy_Vz(Vx, Vy, Vz);
}

void VectorField_curlFree::set_Vx_Vy_Vz(const Mesh3d &Vx, const Mesh3d &Vy, const Mesh3d &Vz)
{
  require_equal_mesh_sizes("VectorField_curlFree::set_Vx_Vy_Vz", Vx, Vy, Vz);
  Mesh3d phi = gradient_potential(Vx, Vy, Vz, hx, hy, hz);
  const size_t n = phi.size1() * phi.size2() * phi.size3();
  // gradient_potential gives a potential whose gradient is +V; the sign is flipped because
  // operator() returns -grad.
  for (size_t m = 0; m < n; ++m) phi.data()[m] = -phi.data()[m];
  mesh = TMesh3d_CINT<double>(phi);
}

StaticMatrix<3, 3> VectorField_curlFree::jacobian(double x, double y, double z) const
{
  double X, Y, Z;
  if (!locate(x, y, z, X, Y, Z))
    return {};
  const double xx = mesh.deriv2_x2(X, Y, Z) / (hx * hx), yy = mesh.deriv2_y2(X, Y, Z) / (hy * hy),
               zz = mesh.deriv2_z2(X, Y, Z) / (hz * hz), xy = mesh.deriv2_xy(X, Y, Z) / (hx * hy),
               xz = mesh.deriv2_xz(X, Y, Z) / (hx * hz), yz = mesh.deriv2_yz(X, Y, Z) / (hy * hz);
  if (std::isnan(X + Y + Z))
    return StaticMatrix<3, 3>(NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN);
  // Six second derivatives fill nine entries; the symmetry, such as entry (1, 2) equal to (2, 1),
  // is what makes the curl vanish.
  return StaticMatrix<3, 3>(-xx, -xy, -xz, -xy, -yy, -yz, -xz, -yz, -zz);
}
