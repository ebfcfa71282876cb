#include "fieldmaps/Static_Magnetic_FieldMap_1d.hh"

#include "core/Messages.hh"
#include "element/FieldBlock.hh"

#include <cmath>
#include <type_traits>

namespace {

// Bz and its first three derivatives per mm at the fractional index u.
struct AxisSample {
  double v = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
};

// Linear: the slope of the cell holding u; at the last node that of the last cell.
AxisSample linear_sample(const double *P, size_t n, double u, double hz)
{
  const size_t i = static_cast<size_t>(u);
  if (i + 1 < n) {
    const double f = u - static_cast<double>(i);
    return {(1.0 - f) * P[i] + f * P[i + 1], (P[i + 1] - P[i]) / hz};
  }
  return {P[n - 1], n >= 2 ? (P[n - 1] - P[n - 2]) / hz : 0.0};
}

// The cubic B-spline's derivatives; ghost nodes 2 P[0] - P[1] and 2 P[n-1] - P[n-2] at
// the ends, the parabola through three nodes, the line through two.
AxisSample cubic_sample(const Mesh1d_CINT &mesh, double u, double hz)
{
  const double *P = mesh.data();
  const size_t n = mesh.size();
  AxisSample a{mesh(u), mesh.deriv(u) / hz};
  const double h2 = hz * hz, h3 = h2 * hz;
  if (n == 3) {
    a.d2 = (P[0] - 2.0 * P[1] + P[2]) / h2;
  } else if (n >= 4) {
    const size_t i = static_cast<size_t>(u);
    const double f = u - static_cast<double>(i);
    if (i == 0) {
      a.d2 = f * (P[0] - 2.0 * P[1] + P[2]) / h2;
      a.d3 = (P[2] - 2.0 * P[1] + P[0]) / h3;
    } else if (i + 2 < n) {
      a.d2 = ((1 - f) * P[i - 1] + (3 * f - 2) * P[i] + (1 - 3 * f) * P[i + 1] + f * P[i + 2]) / h2;
      a.d3 = (P[i + 2] - 3.0 * P[i + 1] + 3.0 * P[i] - P[i - 1]) / h3;
    } else {
      if (i + 2 == n)
        a.d2 = ((1 - f) * P[n - 3] + (2 * f - 2) * P[n - 2] + (1 - f) * P[n - 1]) / h2;
      a.d3 = (2.0 * P[n - 2] - P[n - 1] - P[n - 3]) / h3;
    }
  }
  return a;
}

} // namespace

template <typename MESH>
Static_Magnetic_FieldMap_1d<MESH>::Static_Magnetic_FieldMap_1d() : Bz_orig(4), Bz(4), hz(1000.0)
{
}

template <typename MESH>
Static_Magnetic_FieldMap_1d<MESH>::Static_Magnetic_FieldMap_1d(const Mesh1d &Bz_, double hz_, double length)
  : Bz_orig(Bz_), Bz(Bz_), hz(1000.0 * hz_)
{
  nsteps = static_cast<int>(static_mesh_intervals(Bz.size()));
  set_length(length);
}

template <typename MESH>
Element::Field Static_Magnetic_FieldMap_1d<MESH>::get_field(double x, double y, double z, double) const
{
  if (static_window_excludes(z, z0, z1))
    return {};
  if (std::isnan(x) || std::isnan(y) || std::isnan(z))
    return static_nan_field();
  const double u = (z0 + z) / hz;
  const size_t n = Bz.size();
  StaticVector<3> B = static_Bfield;
  if (!mesh_axis_contains(u, n)) {
    // beyond the nodes inside the window only the static field acts; a NaN index
    // (a zero spacing at the mesh start) has no field to give
    if (std::isnan(u))
      return static_nan_field();
    return {StaticVector<3>(), B};
  }
  if (x == 0.0 && y == 0.0) {
    B[2] += Bz(u);
    return {StaticVector<3>(), B};
  }
  AxisSample a;
  if constexpr (std::is_same_v<MESH, Mesh1d_CINT>)
    a = cubic_sample(Bz, u, hz);
  else
    a = linear_sample(Bz.data(), n, u, hz);
  const double r2 = x * x + y * y;
  const double Bz_r = a.v - 0.25 * r2 * a.d2;
  const double w = -0.5 * a.d1 + 0.0625 * r2 * a.d3;
  B += StaticVector<3>(x * w, y * w, Bz_r);
  if (std::isnan(Bz_r))
    return {static_nan_field().first, B};
  return {StaticVector<3>(), B};
}

template <typename MESH>
void Static_Magnetic_FieldMap_1d<MESH>::set_smooth(double s)
{
  MESH smoothed(Bz_orig);
  if (!smooth_axis_nodes(smoothed.data(), smoothed.size(), s)) {
    HLV::error() << "Static_Magnetic_FieldMap_1d::set_smooth(): FFTW cannot plan the transforms; the map is left as it was\n";
    return;
  }
  Bz = std::move(smoothed);
}

// The point query for each point, without a virtual call per point.
template <typename MESH>
void Static_Magnetic_FieldMap_1d<MESH>::get_fields(FieldBlock &block, double t) const
{
  for (size_t k = 0; k < block.n; ++k) {
    const Field f = Static_Magnetic_FieldMap_1d::get_field(block.x[k], block.y[k], block.z[k], t);
    block.set_field(k, f.first, f.second);
  }
}

template class Static_Magnetic_FieldMap_1d<Mesh1d_LINT>;
template class Static_Magnetic_FieldMap_1d<Mesh1d_CINT>;
