/*
 * Evaluates a meshed complex RF field at a point and time. The constructors interleave the
 * component meshes into nodes, check the powers and derive the amplitude and the transverse box.
 * An evaluation then goes from the point to fractional node indices (folded by mirrors or wrapped
 * in angle), interpolates, turns polar components into x and y, applies the RF factor, flips the
 * signs for the mirrors crossed and adds the static magnetic field last. The box depends on the
 * origin, the spacings and the mode, so a change to one of these must be followed by
 * init_bounding_box.
 */
#include "rf/RF_FieldMap.hh"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

template <typename MESH>
constexpr const char *python_name = mesh_is_cubic<MESH>::value ? "RF_FieldMap_CINT" : "RF_FieldMap";

// X relative to the mirror plane, folded into [0, width]: the map is mirror-symmetric
// about the plane and repeats with the period 2 width.  `flipped` tells whether an odd
// number of mirrors was crossed.  A box of no (or no finite) extent is not folded.
inline double fold(double X, double width, bool &flipped)
{
  // With width 10, X = -13 becomes 13 and then 20 - 13 = 7 after two mirrors, so flipped ends
  // false; X = -23 becomes 23 and then 3 with flipped true. The fmod removes whole periods, each
  // worth two mirrors, and so leaves the parity alone.
  flipped = X < 0.0;
  X = std::fabs(X);
  if (width > 0.0 && std::isfinite(width)) {
    const double period = 2.0 * width;
    if (X >= period)
      X = std::fmod(X, period);
    if (X > width) {
      X = period - X;
      flipped = !flipped;
    }
  }
  return X;
}

// Angle nodes per turn of a theta spacing hy [mrad], or 0 when no whole number of nodes
// makes a turn (zero, negative, NaN, more than a turn).
inline double nodes_per_turn(double hy)
{
  const double turn = std::round(6283.185307179586 / hy);
  // The upper bound also rejects the infinity that a zero spacing gives, and NaN fails both
  // comparisons.
  return turn >= 1.0 && turn <= 0x1p52 ? turn : 0.0;
}

// The theta index j brought into [0, ny) by whole turns where it can be, in closed form:
// the smallest number of turns added to make it non-negative, then the smallest number
// taken off to bring it below ny, then 0 if it went negative again.  A spacing with no
// whole number of nodes per turn (zero, negative, NaN, more than a turn) wraps nothing.
inline double wrap_theta_index(double j, double hy, size_t ny)
{
  const double turn = nodes_per_turn(hy);
  if (turn == 0.0)
    return j;
  const double n = static_cast<double>(ny);
  // With 64 nodes per turn and ny = 17, j = 70 comes down to 6. An index of -3 goes up to 61,
  // which is beyond the grid, back down to -3 and is then clamped to 0.
  if (j < 0.0)
    j += turn * std::ceil(-j / turn);
  if (j >= n)
    j -= turn * (std::floor((j - n) / turn) + 1.0);
  return j < 0.0 ? 0.0 : j;
}

// The theta index j in [0, period) on a grid that closes on itself.
inline double wrap_periodic(double j, double period)
{
  j = std::fmod(j, period);
  if (j < 0.0)
    j += period;
  return j < period ? j : 0.0;   // -0 + period may round up to period
}

bool has_shape(const ComplexMesh3d &a, size_t nx, size_t ny, size_t nz)
{
  return a.size1() == nx && a.size2() == ny && a.size3() == nz;
}

} // namespace

template <typename MESH>
RF_FieldMap<MESH>::RF_FieldMap() : RF_Field(0.0)
{
  nsteps = 0;
  init_bounding_box();
}

template <typename MESH>
RF_FieldMap<MESH>::RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez,
                               const ComplexMesh3d &Bx, const ComplexMesh3d &By, const ComplexMesh3d &Bz,
                               double x0_, double y0_, double hx_, double hy_, double hz_, double length,
                               double frequency, double direction_, double P_map_, double P_actual_)
  : RF_Field(frequency), nx(Ex.size1()), ny(Ex.size2()), nz(Ex.size3()), noE(false), noB(false),
    P_map(P_map_), P_actual(P_actual_)
{
  fill(Efield, Ex, Ey, Ez);
  fill(Bfield, Bx, By, Bz);
  finish_construction(x0_, y0_, hx_, hy_, hz_, length, direction_);
}

template <typename MESH>
RF_FieldMap<MESH>::RF_FieldMap(double, double, double, const ComplexMesh3d &Bx, const ComplexMesh3d &By,
                               const ComplexMesh3d &Bz, double x0_, double y0_, double hx_, double hy_, double hz_,
                               double length, double frequency, double direction_, double P_map_, double P_actual_)
  : RF_Field(frequency), nx(Bx.size1()), ny(Bx.size2()), nz(Bx.size3()), noE(true), noB(false),
    P_map(P_map_), P_actual(P_actual_)
{
  fill(Bfield, Bx, By, Bz);
  finish_construction(x0_, y0_, hx_, hy_, hz_, length, direction_);
}

template <typename MESH>
RF_FieldMap<MESH>::RF_FieldMap(const ComplexMesh3d &Ex, const ComplexMesh3d &Ey, const ComplexMesh3d &Ez, double,
                               double, double, double x0_, double y0_, double hx_, double hy_, double hz_,
                               double length, double frequency, double direction_, double P_map_, double P_actual_)
  : RF_Field(frequency), nx(Ex.size1()), ny(Ex.size2()), nz(Ex.size3()), noE(false), noB(true),
    P_map(P_map_), P_actual(P_actual_)
{
  fill(Efield, Ex, Ey, Ez);
  finish_construction(x0_, y0_, hx_, hy_, hz_, length, direction_);
}

template <typename MESH>
void RF_FieldMap<MESH>::fill(MESH &field, const ComplexMesh3d &cx, const ComplexMesh3d &cy, const ComplexMesh3d &cz)
{
  // The mesh sizes come from the first component in the constructors' initialiser lists. The copy
  // below walks all three meshes with one flat index, so a differing shape would pair unrelated
  // nodes or read past the end.
  for (const ComplexMesh3d *c : {&cx, &cy, &cz})
    if (!has_shape(*c, nx, ny, nz))
      throw std::invalid_argument(std::string(python_name<MESH>) +
                                  ": every component mesh must have the shape of the first one");
  constexpr size_t min_nodes = min_nodes_per_axis<MESH>;
  // An axis of no nodes passes, so an empty map can be built.
  for (const size_t n : {nx, ny, nz})
    if (n != 0 && n < min_nodes)
      throw std::invalid_argument(std::string(python_name<MESH>) +
                                  ": a cubic map needs at least 4 nodes along each axis");
  field = MESH(nx, ny, nz);
  Node *f = field.data();
  const std::complex<double> *a = cx.data(), *b = cy.data(), *c = cz.data();
  const size_t N = nx * ny * nz;
  for (size_t p = 0; p < N; ++p) f[p] = Node(a[p], b[p], c[p]);
}

template <typename MESH>
void RF_FieldMap<MESH>::finish_construction(double x0_, double y0_, double hx_, double hy_, double hz_,
                                            double length, double direction_)
{
  // This needs the nodes already filled, since largest_part scans them, and it comes before the
  // scale is computed from the powers.
  rf_require_powers(python_name<MESH>, P_map, P_actual, largest_part());
  xa = 1000.0 * x0_;
  ya = 1000.0 * y0_;
  hx = 1000.0 * hx_;
  hy = 1000.0 * hy_;
  hz = 1000.0 * hz_;
  direction = rf_direction_sign(direction_);
  amplitude = rf_power_scale(P_map, P_actual);
  nsteps = static_cast<int>(rf_mesh_intervals(nz));
  set_length(length);
  init_bounding_box();
}

template <typename MESH>
void RF_FieldMap<MESH>::init_bounding_box()
{
  if (!cylindrical) {
    x0 = xa;
    y0 = ya;
    box_width = static_cast<double>(rf_mesh_intervals(nx)) * hx;
    box_height = static_cast<double>(rf_mesh_intervals(ny)) * hy;
    return;
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The box encloses the node positions in x and y, not in r and theta: radii 0 to 10 over a
  // quarter turn from 0 give 10 by 10. With no radial nodes r2_max stays at minus infinity, and
  // locate then puts every point outside.
  double x_max = -inf, y_max = -inf;
  x0 = y0 = inf;
  r2_max = -inf;
  for (size_t i = 0; i < nx; ++i) {
    const double r = xa + static_cast<double>(i) * hx;
    r2_max = std::max(r2_max, r * r);
    for (size_t j = 0; j < ny; ++j) {
      const double theta = (ya + static_cast<double>(j) * hy) / 1000.0;
      const double X = r * std::cos(theta), Y = r * std::sin(theta);
      x0 = std::min(x0, X);
      y0 = std::min(y0, Y);
      x_max = std::max(x_max, X);
      y_max = std::max(y_max, Y);
    }
  }
  box_width = x_max - x0;
  box_height = y_max - y0;
}

template <typename MESH>
void RF_FieldMap<MESH>::set_cylindrical(bool flag)
{
  // Without this return a repeated call would rotate the stored components a second time.
  if (flag == cylindrical)
    return;
  cylindrical = flag;
  init_bounding_box();
  // Switching off applies the opposite rotation, which undoes the first only if ya and hy have not
  // changed in between. At theta = 90 degrees a pure y component becomes a pure r component, and
  // back.
  const double s = flag ? 1.0 : -1.0;
  for (size_t j = 0; j < ny; ++j) {
    const double theta = s * (static_cast<double>(j) * hy + ya) / 1000.0;
    const double c = std::cos(theta), sn = std::sin(theta);
    for (MESH *field : {&Efield, &Bfield}) {
      if ((field == &Efield && noE) || (field == &Bfield && noB))
        continue;
      for (size_t i = 0; i < nx; ++i)
        for (size_t k = 0; k < nz; ++k) {
          Node &v = field->elem(i, j, k);
          const std::complex<double> v0 = v[0], v1 = v[1];
          v[0] = c * v0 + sn * v1;
          v[1] = -sn * v0 + c * v1;
        }
    }
  }
}

template <typename MESH>
size_t RF_FieldMap<MESH>::closed_turn() const
{
  // With 64 nodes per turn, 64 or 65 theta nodes close the turn, while 63 leave a gap and give 0.
  const double turn = nodes_per_turn(hy);
  return turn >= 1.0 && turn <= static_cast<double>(ny) ? static_cast<size_t>(turn) : 0;
}

template <typename MESH>
typename RF_FieldMap<MESH>::MeshPoint RF_FieldMap<MESH>::locate(double x, double y) const
{
  MeshPoint p;
  if (!cylindrical) {
    p.i = fold(x - x0, box_width, p.flip_x) / hx;
    p.j = fold(y - y0, box_height, p.flip_y) / hy;
    return p;
  }
  // The radius first: no fold brings a point beyond the last node back into the map.
  p.outside = !(x * x + y * y <= r2_max);
  p.period = closed_turn();
  double xr = x, yr = y;
  if (p.period == 0) {   // a part of a turn stands for the rest by its mirrors
    xr = x0 + fold(x - x0, box_width, p.flip_x);
    yr = y0 + fold(y - y0, box_height, p.flip_y);
    // Folding about an x0 other than 0 can move a point outwards, so the radius is tested again.
    // For radii 5 to 10 over 0 to 45 degrees, x0 is 3.54; the point (-2, 6) passes the first test
    // but folds to (9.07, 6), whose squared radius of 118 exceeds 100.
    p.outside = p.outside || !(xr * xr + yr * yr <= r2_max);
  }
  const double r = std::hypot(xr, yr);
  // On the axis the angle is undefined; c = s = 0 makes the transverse components of finite polar
  // values vanish there.
  p.c = r > 0.0 ? xr / r : 0.0;
  p.s = r > 0.0 ? yr / r : 0.0;
  p.i = (r - xa) / hx;
  // atan2 gives negative angles for the lower half plane, so j may be negative: with 64 nodes per
  // turn and ya = 0, -90 degrees gives -16, which the periodic wrap turns into 48.
  const double j = (1000.0 * std::atan2(yr, xr) - ya) / hy;
  p.j = p.period ? wrap_periodic(j, static_cast<double>(p.period)) : wrap_theta_index(j, hy, ny);
  return p;
}

template <typename MESH>
template <typename T>
RF_FieldOf<T> RF_FieldMap<MESH>::evaluate(double x, double y, double z, double t) const
{
  if (t0_warning_due())
    warn_t0_unset("RF_FieldMap");
  RF_FieldOf<T> outside;
  if (rf_map_outside(x, y, z, z0, z1, outside))
    return outside;

  const MeshPoint p = locate(x, y);
  if (p.outside)
    return rf_nan_field<T>();
  // z counts from the element's entrance, which sits at mesh position z0: for z0 = 10, hz = 2 and
  // z = 4, k is 7.
  const double k = (z + z0) / hz;
  Node E, B;
  // A periodic j needs no range check, as locate has already brought it into [0, period). Off the
  // mesh E and B keep their initial values.
  if (mesh_axis_contains(p.i, nx) && (p.period || mesh_axis_contains(p.j, ny)) && mesh_axis_contains(k, nz)) {
    const CubicBSplineStencil si = axis_stencil<MESH>(p.i, nx), sk = axis_stencil<MESH>(k, nz);
    const CubicBSplineStencil sj = p.period ? periodic_axis_stencil<MESH>(p.j, p.period) : axis_stencil<MESH>(p.j, ny);
    const auto read = [&](auto wrap) {
      if (!noE)
        E = apply_stencils(Efield.data(), ny, nz, si, sj, sk, wrap);
      if (!noB)
        B = apply_stencils(Bfield.data(), ny, nz, si, sj, sk, wrap);
    };
    // On a closed grid the stencil may reach across the seam, where node 64 of a 64-node turn is
    // read as node 0. Open grids use the index unchanged.
    if (p.period)
      read([period = p.period](size_t j) { return j % period; });
    else
      read([](size_t j) { return j; });
  }
  if (cylindrical)
    for (Node *v : {&E, &B}) {
      // Both components are copied first because the first assignment overwrites one that the
      // second still needs. The angle is that of the folded point, so this turn has to precede the
      // sign flips, which act on x and y components.
      const std::complex<double> vr = (*v)[0], vt = (*v)[1];
      (*v)[0] = p.c * vr - p.s * vt;
      (*v)[1] = p.s * vr + p.c * vt;
    }
  const std::complex<double> F = rf_phase_factor(amplitude, direction, omega, t, effective_t0());
  RF_FieldOf<T> out;
  auto &[Eo, Bo] = out;
  for (size_t m = 0; m < 3; ++m) {
    Eo[m] = rf_scaled<T>(F, E[m]);
    Bo[m] = rf_scaled<T>(F, B[m]);
  }
  // A mirror reverses the electric component normal to its plane and the magnetic components
  // parallel to it. When both mirrors are crossed, Bz is negated twice and keeps its sign.
  if (p.flip_x) {
    Eo[0] = -Eo[0];
    Bo[1] = -Bo[1];
    Bo[2] = -Bo[2];
  }
  if (p.flip_y) {
    Eo[1] = -Eo[1];
    Bo[0] = -Bo[0];
    Bo[2] = -Bo[2];
  }
  // Added after the RF factor and the flips, so the static field is neither scaled, rotated in
  // phase nor mirrored, and remains at zero power.
  for (size_t m = 0; m < 3; ++m) Bo[m] += static_Bfield[m];
  // A map without an electric mesh has no NaN of its own in E, so the loss mark is carried over
  // from B.
  if (noE && std::isnan(std::real(Bo[0])))
    Eo = rf_nan_field<T>().first;
  return out;
}

// These definitions have to stay ahead of the explicit instantiations, which emit only members
// already defined at that point. Another mesh type would need its own instantiation here.
HLV_RF_FIELD_FROM_EVALUATE(template <typename MESH>, RF_FieldMap<MESH>)

template class RF_FieldMap<TMesh3d_LINT<StaticVector<3, std::complex<double>>>>;
template class RF_FieldMap<TMesh3d_CINT<StaticVector<3, std::complex<double>>>>;
