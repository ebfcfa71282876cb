/*
 * Packs the two component meshes into one mesh of pairs, so that a single interpolation yields
 * both, and evaluates it in get_field. A query passes the z window, the NaN test and, off the
 * axis, the mesh range before the pair is read. Spacings are kept in mm, so coordinates in mm
 * divided by them become fractional node indices.
 */
#include "fieldmaps/Static_Magnetic_FieldMap_2d.hh"

#include <cmath>
#include <stdexcept>

template <typename MESH>
Static_Magnetic_FieldMap_2d<MESH>::Static_Magnetic_FieldMap_2d() : hr(1000.0), hz(1000.0)
{
}

template <typename MESH>
Static_Magnetic_FieldMap_2d<MESH>::Static_Magnetic_FieldMap_2d(const Mesh2d &Br, const Mesh2d &Bz, double hr_,
                                                               double hz_, double length)
  : Bz_Br(Br.size1(), Br.size2()), hr(1000.0 * hr_), hz(1000.0 * hz_)
{
  // Both sizes are compared, not the node count: 2 x 6 and 3 x 4 meshes both hold 12 nodes, but
  // the flat copy below would pair values from different places.
  if (Bz.size1() != Br.size1() || Bz.size2() != Br.size2())
    throw std::invalid_argument("Static_Magnetic_FieldMap_2d: Br and Bz must have the same shape");
  const size_t n = Br.size1() * Br.size2();
  for (size_t m = 0; m < n; ++m) Bz_Br.data()[m] = StaticVector<2>(Bz.data()[m], Br.data()[m]);
  nsteps = static_cast<int>(static_mesh_intervals(Bz_Br.size1()));
  set_length(length);
}

template <typename MESH>
Element::Field Static_Magnetic_FieldMap_2d<MESH>::get_field(double x, double y, double z, double) const
{
  if (static_window_excludes(z, z0, z1))
    return {};
  if (std::isnan(x) || std::isnan(y) || std::isnan(z))
    return static_nan_field();
  // z = 0 lies at mesh position z0: with z0 = 50, hz = 10 and z = 20, u is 7.
  const double u = (z0 + z) / hz;
  const size_t nz = Bz_Br.size1(), nr = Bz_Br.size2();
  StaticVector<3> B = static_Bfield;
  // On the axis r is 0 and the projection x * Br / r would be 0/0.
  if (x == 0.0 && y == 0.0) {
    B[2] += Bz_Br(u, 0.0)[0];   // zero beyond the nodes along z
    return {StaticVector<3>(), B};
  }
  const double r = std::hypot(x, y);
  const double v = r / hr;
  if (std::isnan(u) || std::isnan(v))
    return static_nan_field();
  if (!mesh_axis_contains(u, nz) || !mesh_axis_contains(v, nr))
    return {StaticVector<3>(), B};
  const StaticVector<2> f = Bz_Br(u, v);
  // x / r and y / r are the cosine and sine of the azimuth: at (3, 4) a Br of 0.5 adds 0.3 to Bx
  // and 0.4 to By.
  B += StaticVector<3>(x * f[1] / r, y * f[1] / r, f[0]);
  if (std::isnan(f[0]))
    return {static_nan_field().first, B};
  return {StaticVector<3>(), B};
}

template class Static_Magnetic_FieldMap_2d<TMesh2d_LINT<StaticVector<2>>>;
template class Static_Magnetic_FieldMap_2d<TMesh2d_CINT<StaticVector<2>>>;
