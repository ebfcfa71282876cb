/*
 * Holds the scalar and vector magnetic potentials as one mesh of 4-vectors and differentiates it
 * to give the magnetic field. The potentials come directly from the caller or from
 * magnetic_potentials, which also supplies the uniform field B0. Evaluation and get_divB locate
 * the point through the same geometry, so both agree on where the map ends, and the getters unpack
 * single components in the caller's units.
 */
#include "fieldmaps/Static_Magnetic_FieldMap.hh"

#include "core/Messages.hh"
#include "fieldmaps/SplineGradient.hh"

#include <cmath>

Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(const Mesh3d &Ax, const Mesh3d &Ay, const Mesh3d &Az,
                                                   const Mesh3d &PhiM, double x0, double y0, double hx, double hy,
                                                   double hz, double length)
{
  require_equal_mesh_sizes("Static_Magnetic_FieldMap", Ax, Ay, Az, PhiM);
  PhiM_A.resize(Ax.size1(), Ax.size2(), Ax.size3());
  const size_t n = Ax.size1() * Ax.size2() * Ax.size3();
  // T um becomes T mm here, so that dividing derivatives by spacings in mm gives tesla with no
  // further factor; component() reverses it.
  for (size_t m = 0; m < n; ++m)
    PhiM_A.data()[m] = StaticVector<4>(PhiM.data()[m], Ax.data()[m], Ay.data()[m], Az.data()[m]) / 1000.0;
  geom = MapGeometry3d::from_metres(x0, y0, hx, hy, hz);
  nsteps = static_cast<int>(static_mesh_intervals(nz()));
  set_length(length);
}

Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz,
                                                   double x0, double y0, double hx, double hy, double hz,
                                                   double length, double cutoff)
{
  // The potentials are computed from these spacings, and a negative length needs the planes of the
  // new mesh, so this order matters.
  geom = MapGeometry3d::from_metres(x0, y0, hx, hy, hz);
  set_Bx_By_Bz(Bx, By, Bz, cutoff);
  nsteps = static_cast<int>(static_mesh_intervals(Bx.size3()));
  set_length(length);
}

void Static_Magnetic_FieldMap::set_Bx_By_Bz(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz, double cutoff)
{
  require_equal_mesh_sizes("Static_Magnetic_FieldMap::set_Bx_By_Bz", Bx, By, Bz);
  replace_potentials("Static_Magnetic_FieldMap::set_Bx_By_Bz", [&] {
    // Results go into locals first: a failed plan or allocation inside the call then leaves PhiM_A
    // and B0 as a matching pair.
    Potentials potentials(0, 0, 0);
    StaticVector<3> uniform;
    if (!magnetic_potentials(Bx, By, Bz, geom.hx, geom.hy, geom.hz, cutoff, potentials, uniform))
      return false;
    PhiM_A = std::move(potentials);
    B0 = uniform;
    return true;
  });
}

Mesh3d Static_Magnetic_FieldMap::component(size_t c) const
{
  Mesh3d m(nx(), ny(), nz());
  const size_t n = nx() * ny() * nz();
  for (size_t i = 0; i < n; ++i) m.data()[i] = 1000.0 * PhiM_A.data()[i][c];
  return m;
}

Mesh3d Static_Magnetic_FieldMap::get_PhiM() const { return component(0); }
Mesh3d Static_Magnetic_FieldMap::get_Ax() const { return component(1); }
Mesh3d Static_Magnetic_FieldMap::get_Ay() const { return component(2); }
Mesh3d Static_Magnetic_FieldMap::get_Az() const { return component(3); }

Element::Field Static_Magnetic_FieldMap::get_field(double x, double y, double z, double) const
{
  return map_field_at(geom.locate(x, y, z, nx(), ny(), nz()), {StaticVector<3>(), B0}, [this](const MapPoint3d &p) {
    const auto d = spline_gradient(PhiM_A, p.X, p.Y, p.Z);
    const StaticVector<4> dx = d[0] / geom.hx, dy = d[1] / geom.hy, dz = d[2] / geom.hz;
    // Index 0 is PhiM and 1 to 3 are Ax, Ay, Az, so each bracket is one component of curl A. If
    // only Ay varies, rising 5 T mm per node along x at hx = 10 mm, dx[2] is 0.5 and Bz gains 0.5
    // T.
    const StaticVector<3> B(B0[0] + (dy[3] - dz[2]) - dx[0], B0[1] + (dz[1] - dx[3]) - dy[0],
                            B0[2] + (dx[2] - dy[1]) - dz[0]);
    // only Bx is tested: one NaN test per evaluation marks the particle lost
    return Field(std::isnan(B[0]) ? static_nan_field().first : StaticVector<3>(), B);
  });
}

double Static_Magnetic_FieldMap::get_divB(double x, double y, double z) const
{
  const MapPoint3d p = geom.locate(x, y, z, nx(), ny(), nz());
  if (p.where == MapPoint3d::NotANumber)
    return std::nan("");
  // Beyond the mesh along z only the constant B0 acts, so its divergence is zero as well.
  if (p.where != MapPoint3d::Inside)
    return 0.0;
  // The divergence of curl A vanishes, which leaves minus the Laplacian of PhiM. Second
  // derivatives per node step need the spacing squared: 2 T mm at 10 mm contributes -0.02 T/mm.
  return -(PhiM_A.deriv2_x2(p.X, p.Y, p.Z)[0] / (geom.hx * geom.hx) +
           PhiM_A.deriv2_y2(p.X, p.Y, p.Z)[0] / (geom.hy * geom.hy) +
           PhiM_A.deriv2_z2(p.X, p.Y, p.Z)[0] / (geom.hz * geom.hz));
}
