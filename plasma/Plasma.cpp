/*
 * Keeps a drifting electron beam as a 3d mesh of cells, each holding a density and a momentum, and
 * answers questions about it at a point or averaged over the mesh. Lengths arrive in metres and
 * are stored in mm, and velocities are in units of c. A setter tests its input before it stores
 * anything, so bad input prints an error and leaves the old state in place. Velocities become
 * momenta through moving_cell on the way in and are recovered by cell_velocity with the current
 * mass. Point queries turn a position into node coordinates for plasma_cell_at, while averages
 * walk the nodes directly.
 */
#include "plasma/Plasma.hh"

#include "core/Constants.hh"
#include "core/ConstructionFailure.hh"
#include "core/Messages.hh"
#include "plasma/CellSpline.hh"

#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr double pi = 3.141592653589793;
// sqrt(eps0/e) in SI units: the Debye length is this times sqrt(T [eV]/n [1/m^3]) in m.
constexpr double debye_constant = 7433.942156800665;
// 1/(e c) with e in C and c in m/s: n [1/m^3] times a velocity [c] over it is A/m^2.
constexpr double per_e_c = 20819434167.55394;

double momentum_magnitude(const Plasma::Cell &c) { return hypot3(c.Px, c.Py, c.Pz); }

} // namespace

// Handed out by copy from get_state_bnd() for points outside the mesh.
Plasma::Cell Plasma::null_cell;

// Takes T in eV and m in the unit of the stored momenta. The density is first reduced to the frame
// moving with the electrons: with P = 0.75 m, E is 1.25 m, the speed 0.6 and g 0.8, so n * g is
// 0.8 n.
double Plasma::Cell::get_debye_length(double m, double T) const
{
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (n == 0.0)
    return inf;
  const double E = std::hypot(m, momentum_magnitude(*this));
  const double bx = Px / E, by = Py / E, bz = Pz / E;
  const double g = std::sqrt(1.0 - (bx * bx + by * by + bz * bz));   // 1/gamma
  // When the momentum is so large that the speed rounds to 1, g is exactly 0 and the division
  // below would have a zero divisor.
  if (g == 0.0)
    return inf;
  // For T = 0.1 eV and n = 1e14 1/m^3 at rest this gives 7433.9 * sqrt(1e-15), about 2.35e-4 m.
  return debye_constant * std::sqrt(T / (n * g));
}

Plasma::Plasma(double length_m, double rx_m, double ry_m, double density, double Vz, double T_r, double T_l)
    : mass(HLV::electronmass), Q(-1.0), plasma_mesh(4, 4, 4), scratch_mesh(4, 4, 4), rx(1000.0 * rx_m),
      ry(1000.0 * ry_m), length(1000.0 * length_m)
{
  // The tests run here although set_plasma_mesh() repeats some of them, because that call only
  // prints an error and drops the result, which would not stop the construction.
  if (!speed_below_c(0.0, 0.0, Vz, "Plasma::Plasma()"))
    HLV::fail_construction("Plasma::Plasma(): the electrons must move slower than light");
  // The chain stops at the first failing test, so a single error is printed. Radii of 0 pass here,
  // unlike in set_radii(). replace_temperature() also stores its result and divides by mass, which
  // the initializer list has already set.
  if (!length_accepted(length_m, "Plasma::Plasma()") || !radii_accepted(rx_m, ry_m, false, "Plasma::Plasma()") ||
      !replace_temperature(T_r, T_l, "Plasma::Plasma()") || !density_accepted(density, "Plasma::Plasma()"))
    HLV::fail_construction("Plasma::Plasma(): the electron beam cannot be made");
  set_plasma_mesh(4, 4, 4, density, 0.0, 0.0, Vz);
}

void Plasma::set_temperature(double T_r, double T_l) { replace_temperature(T_r, T_l, "Plasma::set_temperature()"); }

bool Plasma::replace_temperature(double T_r, double T_l, const char *what)
{
  const struct {
    const char *name;
    double T;
  } given[] = {{"transverse temperature T_r", T_r}, {"longitudinal temperature T_l", T_l}};
  // Both values are tested before either is stored, so a bad T_l cannot leave a new T_r behind.
  // The negated range test also catches NaN, which fails every comparison.
  for (const auto &g : given)
    if (!(g.T >= 0.0 && g.T < std::numeric_limits<double>::infinity())) {
      HLV::error() << what << ": the " << g.name << " = " << g.T
                   << " eV is not a finite temperature of 0 or more; nothing is changed\n";
      return false;
    }
  // Stored as a velocity spread in units of c. T is in eV and mass in MeV/c^2, so sqrt(T / (1e6
  // mass)) becomes sqrt(T / mass) / 1000; T = 0.511 eV with a mass of 0.511 gives 0.001.
  D_ele_r = std::sqrt(T_r / mass) / 1000.0;
  D_ele_l = std::sqrt(T_l / mass) / 1000.0;
  return true;
}

double Plasma::get_temperature() const
{
  // Undoes the conversion in replace_temperature() and averages over two transverse directions and
  // one longitudinal: (2 T_r + T_l) / 3. T_r = 0.1 and T_l = 0.01 eV give 0.07 eV.
  return ((D_ele_r + D_ele_r) * D_ele_r + D_ele_l * D_ele_l) * (1000000.0 * mass) / 3.0;
}

bool Plasma::speed_below_c(double Vx, double Vy, double Vz, const char *what)
{
  const double V2 = Vx * Vx + Vy * Vy + Vz * Vz;
  // A NaN component makes V2 NaN, fails this comparison and so reaches the error branch.
  if (V2 < 1.0)
    return true;
  if (std::isnan(V2))
    HLV::error() << what << ": the electron velocity (Vx, Vy, Vz) = (" << Vx << ", " << Vy << ", " << Vz
                 << ") c is not a number\n";
  else
    HLV::error() << what << ": the electrons must move slower than light (speed " << hypot3(Vx, Vy, Vz)
                 << " c)\n";
  return false;
}

bool Plasma::density_accepted(double n, const char *what)
{
  if (n >= 0.0 && n < std::numeric_limits<double>::infinity())
    return true;
  HLV::error() << what << ": the electron density " << n << " 1/m^3 is not a finite density of 0 or more\n";
  return false;
}

bool Plasma::electrons_accepted(double n, double Vx, double Vy, double Vz, const char *what)
{
  return density_accepted(n, what) && speed_below_c(Vx, Vy, Vz, what);
}

Plasma::Cell Plasma::moving_cell(double m, double n, double Vx, double Vy, double Vz)
{
  // Needs a speed below 1, which callers establish with electrons_accepted(); otherwise the root
  // is 0 or NaN. This is m times gamma: Vz = 0.6 gives 1.25 m, hence Pz = 0.75 m.
  const double P_per_V = m / std::sqrt(1.0 - (Vx * Vx + Vy * Vy + Vz * Vz));
  return Cell{n, Vx * P_per_V, Vy * P_per_V, Vz * P_per_V};
}

StaticVector<3> Plasma::cell_velocity(double m, const Cell &c)
{
  // Inverse of moving_cell() for the same mass: Pz = 0.75 m gives E = 1.25 m and returns Vz = 0.6.
  const double E = std::hypot(m, momentum_magnitude(c));
  return StaticVector<3>(c.Px / E, c.Py / E, c.Pz / E);
}

void Plasma::set_plasma_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz)
{
  replace_plasma_mesh(Nx, Ny, Nz, density, Vx, Vy, Vz);
}

void Plasma::set_plasma_mesh(size_t Nz, const MatrixNd &N, const MatrixNd &VX, const MatrixNd &VY, const MatrixNd &VZ)
{
  replace_plasma_mesh(Nz, N, VX, VY, VZ);
}

void Plasma::set_plasma_mesh(const Mesh3d &N, const Mesh3d &VX, const Mesh3d &VY, const Mesh3d &VZ)
{
  replace_plasma_mesh(N, VX, VY, VZ);
}

bool Plasma::replace_plasma_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz)
{
  if (!electrons_accepted(density, Vx, Vy, Vz, "Plasma::set_plasma_mesh()"))
    return false;
  TMesh3d_CINT<Cell> mesh(Nx, Ny, Nz);
  const Cell cell = moving_cell(mass, density, Vx, Vy, Vz);
  Cell *f = mesh.data();
  // All nodes get the same cell, so the storage can be filled as one flat run whatever the index
  // order.
  for (size_t i = 0, n = Nx * Ny * Nz; i < n; ++i)
    f[i] = cell;
  plasma_mesh = std::move(mesh);
  return true;
}

bool Plasma::replace_plasma_mesh(size_t Nz, const MatrixNd &N, const MatrixNd &VX, const MatrixNd &VY,
                                 const MatrixNd &VZ)
{
  const auto same_shape = [&N](const MatrixNd &M) { return M.rows() == N.rows() && M.cols() == N.cols(); };
  // The shapes must agree before the loops below, which index all four matrices with the limits of
  // N.
  if (!same_shape(VX) || !same_shape(VY) || !same_shape(VZ)) {
    HLV::error() << "the input matrices for Plasma::set_plasma_mesh() must have equal size\n";
    return false;
  }
  const size_t Nx = size_t(N.rows()), Ny = size_t(N.cols());
  // Every entry is tested before the new mesh is built, and the first bad one ends the search with
  // plasma_mesh untouched.
  for (size_t i = 0; i < Nx; ++i)
    for (size_t j = 0; j < Ny; ++j)
      if (!electrons_accepted(N(i, j), VX(i, j), VY(i, j), VZ(i, j), "Plasma::set_plasma_mesh()"))
        return false;
  TMesh3d_CINT<Cell> mesh(Nx, Ny, Nz);
  for (size_t i = 0; i < Nx; ++i)
    for (size_t j = 0; j < Ny; ++j) {
      // One matrix entry describes a whole line of nodes along z, so the momentum is worked out
      // once and copied to all Nz of them.
      const Cell cell = moving_cell(mass, N(i, j), VX(i, j), VY(i, j), VZ(i, j));
      for (size_t k = 0; k < Nz; ++k)
        mesh.elem(i, j, k) = cell;
    }
  plasma_mesh = std::move(mesh);
  return true;
}

bool Plasma::replace_plasma_mesh(const Mesh3d &N, const Mesh3d &VX, const Mesh3d &VY, const Mesh3d &VZ)
{
  const auto same_size = [&N](const Mesh3d &M) {
    return M.size1() == N.size1() && M.size2() == N.size2() && M.size3() == N.size3();
  };
  if (!same_size(VX) || !same_size(VY) || !same_size(VZ)) {
    HLV::error() << "the input 3d meshes for Plasma::set_plasma_mesh() must have equal size\n";
    return false;
  }
  const size_t count = N.size1() * N.size2() * N.size3();
  const double *vx = VX.data(), *vy = VY.data(), *vz = VZ.data();
  for (size_t i = 0; i < count; ++i)
    if (!electrons_accepted(N.data()[i], vx[i], vy[i], vz[i], "Plasma::set_plasma_mesh()"))
      return false;
  TMesh3d_CINT<Cell> mesh(N.size1(), N.size2(), N.size3());
  Cell *f = mesh.data();
  // The flat index pairs nodes correctly only while Mesh3d and the cell mesh store their elements
  // in the same order.
  for (size_t i = 0; i < count; ++i)
    f[i] = moving_cell(mass, N.data()[i], vx[i], vy[i], vz[i]);
  plasma_mesh = std::move(mesh);
  return true;
}

// Rebuilds the mesh with nsteps nodes along z from the layer k = 0 alone. Any variation along z
// that the old mesh had is lost.
void Plasma::set_nsteps(int nsteps)
{
  const size_t Nx = nx(), Ny = ny();
  MatrixNd N(Nx, Ny), VX(Nx, Ny), VY(Nx, Ny), VZ(Nx, Ny);
  for (size_t i = 0; i < Nx; ++i)
    for (size_t j = 0; j < Ny; ++j) {
      const Cell &c = plasma_mesh.elem(i, j, 0);
      const StaticVector<3> v = cell_velocity(mass, c);
      N(i, j) = c.n;
      VX(i, j) = v[0];
      VY(i, j) = v[1];
      VZ(i, j) = v[2];
    }
  set_plasma_mesh(size_t(nsteps), N, VX, VY, VZ);
}

Mesh3d Plasma::get_density_mesh() const
{
  Mesh3d density(nx(), ny(), nz());
  const Cell *f = plasma_mesh.data();
  for (size_t i = 0, n = nx() * ny() * nz(); i < n; ++i)
    density.data()[i] = f[i].n;
  return density;
}

bool Plasma::length_accepted(double L, const char *what)
{
  // The limit is tested on the value in mm, as it will be stored: 1e306 m is finite, but 1000
  // times that overflows to infinity and is refused.
  if (L >= 0.0 && 1000.0 * L < std::numeric_limits<double>::infinity())
    return true;
  HLV::error() << what << ": the length L = " << L << " m is not a finite length of 0 or more; nothing is changed\n";
  return false;
}

bool Plasma::radii_accepted(double rx_m, double ry_m, bool positive, const char *what)
{
  const struct {
    const char *name;
    double r;
  } given[] = {{"rx", rx_m}, {"ry", ry_m}};
  for (const auto &g : given)
    if (!((positive ? g.r > 0.0 : g.r >= 0.0) && 1000.0 * g.r < std::numeric_limits<double>::infinity())) {
      HLV::error() << what << ": the radius " << g.name << " = " << g.r << " m is not a finite radius "
                   << (positive ? "above 0" : "of 0 or more") << "; nothing is changed\n";
      return false;
    }
  // The area test squares both radii in mm: their product, squared, must stay a normal number.
  const double rxry_mm2 = (1000.0 * rx_m) * (1000.0 * ry_m);
  // With positive false, a product of 0 skips the range test, which lets the constructor accept a
  // zero radius. At the limits the squares are 1e-300 and 1e300, both inside the normal range of a
  // double.
  if ((positive || rxry_mm2 != 0.0) && !(rxry_mm2 >= 1e-150 && rxry_mm2 <= 1e150)) {
    HLV::error() << what << ": the radii (rx, ry) = (" << rx_m << ", " << ry_m << ") m make an ellipse "
                 << (rxry_mm2 < 1e-150 ? "too small" : "too large")
                 << " to test points in (rx ry must lie within 1e-156 and 1e144 m^2); nothing is changed\n";
    return false;
  }
  return true;
}

void Plasma::set_radii(double rx_m, double ry_m)
{
  if (!radii_accepted(rx_m, ry_m, true, "Plasma::set_radii()"))
    return;
  rx = 1000.0 * rx_m;
  ry = 1000.0 * ry_m;
}

void Plasma::set_length(double L)
{
  if (length_accepted(L, "Plasma::set_length()"))
    length = L * 1000.0;
}

void Plasma::set_mass(double m)
{
  if (m > 0.0 && m < std::numeric_limits<double>::infinity()) {
    // The cells keep their momenta and D_ele_r and D_ele_l keep their values, so velocities and
    // the temperature read afterwards follow the new mass.
    mass = m;
    return;
  }
  HLV::error() << "Plasma::set_mass(): the mass m = " << m
               << " MeV/c^2 is not a finite mass above 0; nothing is changed\n";
}

void Plasma::set_Q(double q)
{
  if (std::isfinite(q)) {
    Q = q;
    return;
  }
  HLV::error() << "Plasma::set_Q(): the charge Q = " << q << " e is not a finite charge; nothing is changed\n";
}

void Plasma::set_static_Bfield(double Bx, double By, double Bz)
{
  // The cooler works with the square of the field's size: it must be finite too.
  if (Bx * Bx + By * By + Bz * Bz < std::numeric_limits<double>::infinity()) {
    static_Bfield = StaticVector<3>(Bx, By, Bz);
    return;
  }
  // Only picks the wording of the error: a component of 1e200 T is finite although its square
  // overflows, while an infinite or NaN component is not finite.
  const bool finite = std::isfinite(Bx) && std::isfinite(By) && std::isfinite(Bz);
  HLV::error() << "Plasma::set_static_Bfield(): the field (Bx, By, Bz) = (" << Bx << ", " << By << ", " << Bz
               << ") T is " << (finite ? "too strong (its size squared overflows)" : "not finite")
               << "; nothing is changed\n";
}

// The radii are in mm, so the product is divided by 1e6 to give m^2.
double Plasma::get_area() const { return rx * ry / 1000000.0 * pi; }

StaticVector<3> Plasma::get_mesh_coordinates(double x, double y, double z) const
{
  // Takes positions in mm. x from -rx to rx maps to 0 to nx - 1, and y likewise, while z runs from
  // 0 to length. With 4 nodes along x, x = 0 lands at 1.5, midway between the nodes 1 and 2.
  return StaticVector<3>((x + rx) * double(nx() - 1) / (2.0 * rx), (y + ry) * double(ny() - 1) / (2.0 * ry),
                         z * double(nz() - 1) / length);
}

Plasma::Cell Plasma::get_state(double x, double y, double z) const
{
  const StaticVector<3> X = get_mesh_coordinates(x, y, z);
  return plasma_cell_at(plasma_mesh, X[0], X[1], X[2]);
}

Plasma::Cell Plasma::get_state_bnd(double x, double y, double z) const
{
  const StaticVector<3> X = get_mesh_coordinates(x, y, z);
  // NaN fails every range test below: such a point is outside.
  if (!(X[0] >= 0.0 && X[1] >= 0.0 && X[0] < double(nx()) && X[1] < double(ny()) && X[2] < double(nz())))
    return null_cell;
  // A point before z = 0 takes the state of the entrance plane instead of counting as outside.
  return plasma_cell_at(plasma_mesh, X[0], X[1], X[2] < 0.0 ? 0.0 : X[2]);
}

double Plasma::get_density(double x, double y, double z) const { return get_state(x, y, z).n; }

StaticVector<3> Plasma::get_velocity(double x, double y, double z) const
{
  return cell_velocity(mass, get_state(x, y, z));
}

StaticVector<3> Plasma::get_current_density(double x, double y, double z) const
{
  const Cell c = get_state(x, y, z);
  // Q carries the sign, so electrons with Q = -1 give a current against their motion: n = 1e14
  // 1/m^3 at 0.6 c gives about -2882 A/m^2.
  return cell_velocity(mass, c) * (c.n * Q / per_e_c);
}

double Plasma::get_debye_length(double x, double y, double z) const
{
  return get_state(x, y, z).get_debye_length(mass, get_temperature());
}

double Plasma::get_plasma_parameter(double x, double y, double z) const
{
  const Cell c = get_state(x, y, z);
  const double lambda = c.get_debye_length(mass, get_temperature());
  // The number of electrons in a cube with sides of one Debye length, using the density as stored
  // in the cell.
  return ((c.n * lambda) * lambda) * lambda;
}

namespace {

// sum(n value(cell)) / sum(n) over the nodes of non-zero density; 0 when there is none.
template <typename Value, typename Result>
Result density_weighted_mean(const TMesh3d<Plasma::Cell> &mesh, Value value, Result zero)
{
  Result sum = zero;
  double weight = 0.0;
  const Plasma::Cell *f = mesh.data();
  for (size_t i = 0, n = mesh.size1() * mesh.size2() * mesh.size3(); i < n; ++i) {
    // Empty nodes must be skipped, not just weighted by 0: their Debye length is infinite, and
    // infinity times 0 is NaN, which would spoil the whole sum.
    if (f[i].n == 0.0)
      continue;
    sum += value(f[i]) * f[i].n;
    weight += f[i].n;
  }
  // Densities 1 and 3 with values 10 and 20 give (10 + 60) / 4 = 17.5.
  return weight == 0.0 ? zero : sum / weight;
}

} // namespace

StaticVector<3> Plasma::get_average_velocity() const
{
  return density_weighted_mean(plasma_mesh, [this](const Cell &c) { return cell_velocity(mass, c); },
                               StaticVector<3>());
}

double Plasma::get_average_debye_length() const
{
  // The temperature belongs to the whole beam, not to a cell, so it is worked out once before the
  // walk over the nodes.
  const double T = get_temperature();
  return density_weighted_mean(plasma_mesh, [&](const Cell &c) { return c.get_debye_length(mass, T); }, 0.0);
}

double Plasma::get_average_plasma_parameter() const
{
  const double T = get_temperature();
  return density_weighted_mean(plasma_mesh, [&](const Cell &c) {
    const double lambda = c.get_debye_length(mass, T);
    return c.n * lambda * lambda * lambda;
  }, 0.0);
}

StaticVector<3> Plasma::node_position(size_t i, size_t j, size_t k) const
{
  // Gives mm with the same origin as get_mesh_coordinates(): node (0, 0, 0) lies at (-rx, -ry, 0).
  return StaticVector<3>(-rx + double(i) * dx(), -ry + double(j) * dy(), double(k) * dz());
}
