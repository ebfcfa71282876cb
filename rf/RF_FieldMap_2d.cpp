/*
 * Evaluates a cylindrically symmetric RF mode from complex nodes on an r-z mesh. Each constructor
 * packs its component meshes into two-component nodes through fill, then calls
 * finish_construction, which needs those nodes for the power check and the node count for the
 * length. An evaluation interpolates the nodes at (z, r), multiplies them by one complex phase
 * factor, projects the transverse parts on x and y and finally adds the static magnetic field. The
 * flags noE and noB keep a field that was not given from being read.
 */
#include "rf/RF_FieldMap_2d.hh"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace {

template <typename MESH>
constexpr const char *python_name_2d = mesh_is_cubic<MESH>::value ? "RF_FieldMap_2d_CINT" : "RF_FieldMap_2d";

// Whether every value of the mesh is real: an imaginary part that is not exactly zero
// (NaN included) makes the map complex.
bool is_real(const ComplexMesh2d &m)
{
  const std::complex<double> *v = m.data();
  return std::all_of(v, v + m.size1() * m.size2(), [](const std::complex<double> &c) { return c.imag() == 0.0; });
}

} // namespace

// The in-class nz = nr = 1 describe no stored nodes here; noE and noB stay true, so evaluate reads
// neither mesh.
template <typename MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d() : RF_Field(0.0)
{
  nsteps = 0;
}

template <typename MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d(const ComplexMesh2d &Er, const ComplexMesh2d &Ez, const ComplexMesh2d &Bphi,
                                     const ComplexMesh2d &Bz, double hr_, double hz_, double length, double frequency,
                                     double direction_, double P_map_, double P_actual_)
  : RF_Field(frequency), nz(Er.size1()), nr(Er.size2()), noE(false), noB(false), P_map(P_map_), P_actual(P_actual_)
{
  // The nodes hold the longitudinal component first, the reverse of the order of the constructor's
  // arguments.
  fill(Efield, Ez, Er);
  fill(Bfield, Bz, Bphi);
  // A standing wave given by its real E and B: B lags E by a quarter period.
  if (is_real(Er) && is_real(Ez) && is_real(Bphi) && is_real(Bz)) {
    // A real B of 2 becomes -2i; times e^(ip) its real part is 2 sin p, while a real E follows cos
    // p.
    const std::complex<double> minus_i(0.0, -1.0);
    Node *b = Bfield.data();
    for (size_t p = 0; p < nz * nr; ++p) b[p] = Node(minus_i * b[p][0], minus_i * b[p][1]);
  }
  finish_construction(hr_, hz_, length, direction_);
}

// The two plain numbers stand in the places of Er and Ez and are ignored. Real B meshes keep their
// phase here, as the quarter-period shift belongs to the constructor with all four maps.
template <typename MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d(double, double, const ComplexMesh2d &Bphi, const ComplexMesh2d &Bz, double hr_,
                                     double hz_, double length, double frequency, double direction_, double P_map_,
                                     double P_actual_)
  : RF_Field(frequency), nz(Bphi.size1()), nr(Bphi.size2()), noE(true), noB(false), P_map(P_map_),
    P_actual(P_actual_)
{
  fill(Bfield, Bz, Bphi);
  finish_construction(hr_, hz_, length, direction_);
}

template <typename MESH>
RF_FieldMap_2d<MESH>::RF_FieldMap_2d(const ComplexMesh2d &Er, const ComplexMesh2d &Ez, double, double, double hr_,
                                     double hz_, double length, double frequency, double direction_, double P_map_,
                                     double P_actual_)
  : RF_Field(frequency), nz(Er.size1()), nr(Er.size2()), noE(false), noB(true), P_map(P_map_), P_actual(P_actual_)
{
  fill(Efield, Ez, Er);
  finish_construction(hr_, hz_, length, direction_);
}

template <typename MESH>
void RF_FieldMap_2d<MESH>::fill(MESH &field, const ComplexMesh2d &longitudinal, const ComplexMesh2d &transverse)
{
  // Must precede the copy below, which reads nz * nr values from both meshes whatever their own
  // size.
  for (const ComplexMesh2d *c : {&longitudinal, &transverse})
    if (c->size1() != nz || c->size2() != nr)
      throw std::invalid_argument(std::string(python_name_2d<MESH>) +
                                  ": every component mesh must have the shape of the first one");
  for (const size_t n : {nz, nr})
    if (n != 0 && n < min_nodes_per_axis<MESH>)
      throw std::invalid_argument(std::string(python_name_2d<MESH>) +
                                  ": a cubic map needs at least 4 nodes along each axis");
  field = MESH(nz, nr);
  Node *f = field.data();
  const std::complex<double> *a = longitudinal.data(), *b = transverse.data();
  for (size_t p = 0; p < nz * nr; ++p) f[p] = Node(a[p], b[p]);
}

// Runs after fill, because largest_part reads the stored nodes. set_length comes last, since a
// negative length becomes (nz - 1) hz and needs hz in mm.
template <typename MESH>
void RF_FieldMap_2d<MESH>::finish_construction(double hr_, double hz_, double length, double direction_)
{
  rf_require_powers(python_name_2d<MESH>, P_map, P_actual, largest_part());
  hr = 1000.0 * hr_;
  hz = 1000.0 * hz_;
  direction = rf_direction_sign(direction_);
  amplitude = rf_power_scale(P_map, P_actual);
  nsteps = static_cast<int>(rf_mesh_intervals(nz));
  set_length(length);
}

template <typename MESH>
template <typename T>
RF_FieldOf<T> RF_FieldMap_2d<MESH>::evaluate(double x, double y, double z, double t) const
{
  if (t0_warning_due())
    warn_t0_unset("RF_FieldMap_2d");
  RF_FieldOf<T> outside;
  if (rf_map_outside(x, y, z, z0, z1, outside))
    return outside;

  const std::complex<double> F = rf_phase_factor(amplitude, direction, omega, t, effective_t0());
  // Positions in node spacings: z0 + z = 30 mm with hz = 20 mm gives u = 1.5, halfway between
  // nodes 1 and 2.
  const double u = (z0 + z) / hz;
  const bool on_axis = x == 0.0 && y == 0.0;
  const double r = on_axis ? 0.0 : hypot2(x, y);
  const double v = r / hr;
  // Both stay 0 for a point inside the window but off the mesh in z or r, which then gets the
  // static field alone.
  Node E, B;
  if (mesh_axis_contains(u, nz) && mesh_axis_contains(v, nr)) {
    // On the axis the radial stencil is fixed, with its whole weight on the r = 0 column.
    const CubicBSplineStencil su = axis_stencil<MESH>(u, nz),
                              sv = on_axis ? CubicBSplineStencil{0, 1, {1.0, 0.0, 0.0, 0.0}} : axis_stencil<MESH>(v, nr);
    if (!noE)
      E = apply_stencils(Efield.data(), nr, su, sv);
    if (!noB)
      B = apply_stencils(Bfield.data(), nr, su, sv);
  }
  RF_FieldOf<T> out;
  auto &[Eo, Bo] = out;
  Eo[2] = rf_scaled<T>(F, E[0]);
  Bo[2] = rf_scaled<T>(F, B[0]);
  // Skipping the axis avoids 0 / 0 in x / r and leaves the transverse RF parts at 0. At x = 3, y =
  // 4, r = 5, so Bx = 0.8 Bphi and By = -0.6 Bphi.
  if (!on_axis) {
    const double cx = x / r, cy = y / r;
    const T Er = rf_scaled<T>(F, E[1]), Bphi = rf_scaled<T>(F, B[1]);
    Eo[0] = Er * cx;
    Eo[1] = Er * cy;
    Bo[0] = Bphi * cy;
    Bo[1] = -Bphi * cx;
  }
  // Added after the scaling, so neither power nor phase changes it.
  for (size_t m = 0; m < 3; ++m) Bo[m] += static_Bfield[m];
  // Without an E map E would read 0, so a NaN in Bx is carried over to the whole of E.
  if (noE && std::isnan(std::real(Bo[0])))
    Eo = rf_nan_field<T>().first;
  return out;
}

HLV_RF_FIELD_FROM_EVALUATE(template <typename MESH>, RF_FieldMap_2d<MESH>)

template class RF_FieldMap_2d<TMesh2d_LINT<StaticVector<2, std::complex<double>>>>;
template class RF_FieldMap_2d<TMesh2d_CINT<StaticVector<2, std::complex<double>>>>;
