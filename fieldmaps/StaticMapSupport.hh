#pragma once
// What the static field maps share: the element window on the mesh (z0, z1 in mesh
// coordinates [mm], the mesh starting at 0), the lookup of a point on a 3-D map, the
// NaN field that marks a particle lost, and the refusal of component meshes of unequal
// sizes (each map reads all of them at the first mesh's nodes).
#include "beam/Bunch6d_common.hh"
#include "core/Messages.hh"
#include "core/StaticVector.hh"
#include "src-numtools/TMesh3d.hh"

#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#ifdef __FAST_MATH__
#error "the compensated sums of the field maps need IEEE arithmetic: build without -ffast-math"
#endif

#ifndef SWIG
// Mesh intervals of an axis of n nodes; an empty axis has none.
inline size_t static_mesh_intervals(size_t n) { return n == 0 ? 0 : n - 1; }

// The window of an evaluation at element z [mm] (z0 + z on the map).  A NaN z is not
// outside: the caller turns it into a NaN field.
inline bool static_window_excludes(double z, double z0, double z1)
{
  const double zm = z0 + z;
  return z < 0.0 || z > z1 - z0 || zm < 0.0 || zm > z1;
}

// A fractional index beyond an axis of n nodes (NaN is not beyond).
inline bool static_axis_excludes(double X, size_t n) { return X < 0.0 || X > static_cast<double>(n) - 1.0; }

inline std::pair<StaticVector<3>, StaticVector<3>> static_nan_field()
{
  const double nan = std::nan("");
  return {StaticVector<3>(nan, nan, nan), StaticVector<3>(nan, nan, nan)};
}

// Where a point of the element frame lies on a 3-D map, and its fractional indices.
struct MapPoint3d {
  enum Where { Outside, NotANumber, BeyondZ, Inside } where = Outside;
  double X = 0.0, Y = 0.0, Z = 0.0;
};

// The geometry of a 3-D map: origin, window and spacings [mm].
struct MapGeometry3d {
  double x0 = 0.0, y0 = 0.0, z0 = 0.0, z1 = 0.0;
  double hx = 1000.0, hy = 1000.0, hz = 1000.0;

  // Origin and spacings given in m; the window starts at the mesh's first plane.
  static MapGeometry3d from_metres(double x0, double y0, double hx, double hy, double hz)
  {
    return {1000.0 * x0, 1000.0 * y0, 0.0, 0.0, 1000.0 * hx, 1000.0 * hy, 1000.0 * hz};
  }

  // Outside the window or the transverse extent nothing acts; inside the window but off
  // the mesh along z only the uniform field does.  A NaN anywhere else is NotANumber.
  MapPoint3d locate(double x, double y, double z, size_t nx, size_t ny, size_t nz) const
  {
    MapPoint3d p;
    if (static_window_excludes(z, z0, z1))
      return p;
    p.X = (x - x0) / hx;
    p.Y = (y - y0) / hy;
    if (static_axis_excludes(p.X, nx) || static_axis_excludes(p.Y, ny))
      return p;
    p.Z = (z0 + z) / hz;
    if (std::isnan(p.X) || std::isnan(p.Y) || std::isnan(p.Z))
      p.where = MapPoint3d::NotANumber;
    else
      p.where = static_axis_excludes(p.Z, nz) ? MapPoint3d::BeyondZ : MapPoint3d::Inside;
    return p;
  }
};

// The field (E, B) of a 3-D map at a located point: nothing outside, NaN for a NaN
// coordinate, the uniform field `uniform` beyond the mesh along z, inside(p) on the mesh.
template <typename Inside>
std::pair<StaticVector<3>, StaticVector<3>> map_field_at(const MapPoint3d &p,
                                                         const std::pair<StaticVector<3>, StaticVector<3>> &uniform,
                                                         Inside inside)
{
  switch (p.where) {
  case MapPoint3d::Outside:
    return {};
  case MapPoint3d::NotANumber:
    return static_nan_field();
  case MapPoint3d::BeyondZ:
    return uniform;
  case MapPoint3d::Inside:
    break;
  }
  return inside(p);
}

// Throws std::invalid_argument naming `what` unless every mesh has the sizes of the first.
template <typename M, typename... Ms>
void require_equal_mesh_sizes(const char *what, const M &first, const Ms &...others)
{
  const auto same = [&](const auto &m) {
    return m.size1() == first.size1() && m.size2() == first.size2() && m.size3() == first.size3();
  };
  if (!(same(others) && ...))
    throw std::invalid_argument(std::string(what) + ": the component meshes must have equal sizes");
}

// The compensated mean of a mesh's node values; 0 without nodes.
inline double mesh_mean(const Mesh3d &m)
{
  bunch_detail::KahanSum s;
  const size_t n = m.size1() * m.size2() * m.size3();
  for (size_t i = 0; i < n; ++i) s.add(m.data()[i]);
  return n == 0 ? 0.0 : s.sum / static_cast<double>(n);
}

// Runs compute(), which builds new potentials aside and commits them last, returning false
// when FFTW cannot plan its transforms.  That failure and a failed allocation are reported
// on the error stream (the former with the message scripts look for); the map then
// stays as it was.
template <typename F>
void replace_potentials(const char *what, F compute)
{
  try {
    if (!compute())
      HLV::error() << "something when wrong while initializing fftw...\n";
  } catch (const std::bad_alloc &) {
    HLV::error() << what << "(): out of memory; the map is left as it was\n";
  } catch (const std::length_error &) {
    HLV::error() << what << "(): the mesh is too large; the map is left as it was\n";
  }
}

// Copies the node values of one mesh into another of any allocator, with its sizes.
template <typename Dst, typename Src>
void copy_mesh_3d(Dst &dst, const Src &src)
{
  dst.resize(src.size1(), src.size2(), src.size3());
  const size_t n = src.size1() * src.size2() * src.size3();
  std::copy(src.data(), src.data() + n, dst.data());
}
#endif

// The geometry accessors of a 3-D static map holding `MapGeometry3d geom` and a mesh of
// potentials whose sizes are nx(), ny(), nz().  Lengths in m.
#define HLV_STATIC_MAP3D_ACCESSORS                                                        \
  double get_nx() const { return static_cast<double>(nx()); }                            \
  double get_ny() const { return static_cast<double>(ny()); }                            \
  double get_nz() const { return static_cast<double>(nz()); }                            \
  double get_hx() const { return geom.hx / 1000.0; }                                     \
  double get_hy() const { return geom.hy / 1000.0; }                                     \
  double get_hz() const { return geom.hz / 1000.0; }                                     \
  double get_x0() const { return geom.x0 / 1000.0; }                                     \
  double get_y0() const { return geom.y0 / 1000.0; }                                     \
  double get_z0() const { return geom.z0 / 1000.0; }                                     \
  double get_z1() const { return geom.z1 / 1000.0; }                                     \
  double get_x1() const { return (geom.x0 + static_cast<double>(nx()) * geom.hx) / 1000.0; } \
  double get_y1() const { return (geom.y0 + static_cast<double>(ny()) * geom.hy) / 1000.0; } \
  void set_hx(double v) { geom.hx = 1000.0 * v; }                                        \
  void set_hy(double v) { geom.hy = 1000.0 * v; }                                        \
  void set_hz(double v) { geom.hz = 1000.0 * v; }                                        \
  void set_x0(double v) { geom.x0 = 1000.0 * v; }                                        \
  void set_y0(double v) { geom.y0 = 1000.0 * v; }                                        \
  void set_z0(double v) { geom.z0 = 1000.0 * v; }                                        \
  void set_z1(double v) { geom.z1 = 1000.0 * v; }                                        \
  double get_length() const override { return (geom.z1 - geom.z0) / 1000.0; }           \
  void set_length(double L) override                                                     \
  {                                                                                      \
    geom.z1 = L < 0.0 ? static_cast<double>(static_mesh_intervals(nz())) * geom.hz : geom.z0 + 1000.0 * L; \
  }

// The window and uniform-field accessors of an axisymmetric map holding hz, z0, z1 [mm]
// and static_Bfield [T], with NZ its node count along z.  Lengths in m.
#define HLV_AXIAL_MAP_ACCESSORS(NZ)                                                        \
  double get_hz() const { return hz / 1000.0; }                                          \
  double get_z0() const { return z0 / 1000.0; }                                          \
  double get_z1() const { return z1 / 1000.0; }                                          \
  void set_hz(double h) { hz = 1000.0 * h; }                                             \
  void set_z0(double z) { z0 = 1000.0 * z; }                                             \
  void set_z1(double z) { z1 = 1000.0 * z; }                                             \
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }             \
  void set_static_Bfield(double Bx, double By, double Bz_) { static_Bfield = StaticVector<3>(Bx, By, Bz_); } \
  double get_length() const override { return (z1 - z0) / 1000.0; }                     \
  void set_length(double L) override                                                     \
  {                                                                                      \
    z1 = L < 0.0 ? static_cast<double>(static_mesh_intervals(NZ)) * hz : 1000.0 * L + z0; \
  }
