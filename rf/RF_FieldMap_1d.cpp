/*
 * Turns complex Ez nodes sampled along the axis into E and B at a point and time. The single-point
 * evaluate and the block get_fields both apply the window test and the phase factor, then share
 * evaluate_inside, which samples the mesh with its derivatives and passes them to the paraxial
 * expansion. The constructor must set the nodes and hz before set_length, which resolves a
 * negative length from them.
 */
#include "rf/RF_FieldMap_1d.hh"

#include "element/FieldBlock.hh"
#include "rf/ParaxialExpansion.hh"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

using cplx = std::complex<double>;

// Linear: the slope of the cell holding u (of the last cell at the last node), no
// curvature.
AxisSample linear_sample(const cplx *P, size_t n, double u, double hz)
{
  // The cast needs u >= 0, which the caller's mesh test ensures. At u = 2.25, i = 2 and f = 0.25,
  // giving 0.75 P[2] + 0.25 P[3].
  const size_t i = static_cast<size_t>(u);
  if (i + 1 < n) {
    const double f = u - static_cast<double>(i);
    return {(1.0 - f) * P[i] + f * P[i + 1], (P[i + 1] - P[i]) / hz, 0.0, 0.0};
  }
  // Reached at the last node, where P[i + 1] would lie past the end. A single node has slope 0.
  return {P[n - 1], n >= 2 ? (P[n - 1] - P[n - 2]) / hz : cplx(), 0.0, 0.0};
}

// The third derivative of the cubic B-spline, constant over a cell; the end cells use the
// ghost nodes 2 P[0] - P[1] and 2 P[n-1] - P[n-2].  n >= 4.
cplx bspline_third_derivative(const cplx *P, size_t n, size_t i)
{
  // The general formula with P[-1] = 2 P[0] - P[1] put in.
  if (i == 0)
    return P[2] - 2.0 * P[1] + P[0];
  // Also serves u = n - 1, which has no cell of its own.
  if (i + 2 >= n)
    return 2.0 * P[n - 2] - P[n - 1] - P[n - 3];
  return P[i + 2] - 3.0 * P[i + 1] + 3.0 * P[i] - P[i - 1];
}

AxisSample cubic_sample(const cplx *P, size_t n, double u, double hz)
{
  const auto node = [P](size_t k) { return P[k]; };
  // The spline derivatives are per cell, so each order costs one division by hz.
  const double h2 = hz * hz;
  return {cubic_bspline_eval<0>(u, n, node), cubic_bspline_eval<1>(u, n, node) / hz,
          cubic_bspline_eval<2>(u, n, node) / h2,
          bspline_third_derivative(P, n, static_cast<size_t>(u)) / (h2 * hz)};
}

} // namespace

template <typename MESH>
RF_FieldMap_1d<MESH>::RF_FieldMap_1d() : RF_Field(0.0)
{
}

template <typename MESH>
RF_FieldMap_1d<MESH>::RF_FieldMap_1d(const ComplexMesh1d &Ez_, double hz_, double length, double frequency,
                                     double direction_, double P_map_, double P_actual_)
  : RF_Field(frequency), Ez_orig(Ez_), Ez(Ez_), hz(1000.0 * hz_), direction(rf_direction_sign(direction_)),
    P_map(P_map_), P_actual(P_actual_), amplitude(rf_power_scale(P_map_, P_actual_))
{
  rf_require_powers(mesh_is_cubic<MESH>::value ? "RF_FieldMap_1d_CINT" : "RF_FieldMap_1d", P_map, P_actual,
                    largest_part());
  const size_t n = Ez_orig.size();
  if (n != 0 && n < min_nodes_per_axis<MESH>)
    throw std::invalid_argument("RF_FieldMap_1d_CINT: a cubic map needs at least 4 nodes");
  nsteps = static_cast<int>(rf_mesh_intervals(n));
  // A negative length takes the whole map: 101 nodes 10 mm apart give z1 = 1000 mm.
  set_length(length);
}

template <typename MESH>
template <typename T>
RF_FieldOf<T> RF_FieldMap_1d<MESH>::evaluate(double x, double y, double z, double t) const
{
  if (t0_warning_due())
    warn_t0_unset("RF_FieldMap_1d");
  RF_FieldOf<T> outside;
  if (rf_map_outside(x, y, z, z0, z1, outside))
    return outside;
  return evaluate_inside<T>(x, y, z, rf_phase_factor(amplitude, direction, omega, t, effective_t0()));
}

// The phase factor is the block's: one root of unity for all its points.
template <typename MESH>
void RF_FieldMap_1d<MESH>::get_fields(FieldBlock &block, double t) const
{
  if (t0_warning_due())
    warn_t0_unset("RF_FieldMap_1d");
  const cplx F = rf_phase_factor(amplitude, direction, omega, t, effective_t0());
  for (size_t k = 0; k < block.n; ++k) {
    const double x = block.x[k], y = block.y[k], z = block.z[k];
    Field f;
    if (!rf_map_outside(x, y, z, z0, z1, f))
      f = evaluate_inside<double>(x, y, z, F);
    block.set_field(k, f.first, f.second);
  }
}

// The field at a point inside the window, F the phase factor at its time.
template <typename MESH>
template <typename T>
RF_FieldOf<T> RF_FieldMap_1d<MESH>::evaluate_inside(double x, double y, double z, cplx F) const
{
  const double u = (z0 + z) / hz;
  const size_t n = Ez.size();
  RF_FieldOf<T> out;
  auto &[E, B] = out;
  // Set before the mesh test, so a point inside the window but beyond the nodes still gets the
  // static field.
  for (size_t m = 0; m < 3; ++m) B[m] = static_Bfield[m];
  if (!mesh_axis_contains(u, n))
    return out;
  // By symmetry the transverse parts vanish on the axis, so no derivatives are needed.
  if (x == 0.0 && y == 0.0) {
    E[2] = rf_scaled<T>(F, Ez(u));
    return out;
  }
  AxisSample a;
  if constexpr (mesh_is_cubic<MESH>::value)
    a = cubic_sample(Ez.data(), n, u, hz);
  else
    a = linear_sample(Ez.data(), n, u, hz);
  // Direction 0 stops the phase from varying in time, so both frequency terms are then 0.
  paraxial_field<T>(a, F, direction * omega, direction != 0.0 ? omega * omega : 0.0, x, y, out);
  return out;
}

HLV_RF_FIELD_FROM_EVALUATE(template <typename MESH>, RF_FieldMap_1d<MESH>)

template class RF_FieldMap_1d<ComplexMesh1d_LINT>;
template class RF_FieldMap_1d<ComplexMesh1d_CINT>;
