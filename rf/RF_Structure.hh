#pragma once
// What the analytic RF structures (Pillbox_Cavity, SW_Structure, TW_Structure) share:
// the radius of the cavity whose TM010 mode has the structure's frequency, the full
// length of Ncells cells, the window [z0, z1] on the structure (mm from its start), the
// field on the r-z table of the axially symmetric structures, and the accessors.
//
// A structure class holds z0, z1, cell_length [mm], radius [mm], Ncells, static_Bfield
// [T] and declares HLV_RF_STRUCTURE_ACCESSORS in its public part.
#include "core/StaticVector.hh"
#include "rf/RF_Field.hh"

#ifndef SWIG
#include "rf/MeshStencil.hh"
#include "rf/RF_MapSettings.hh"
#include "rf/SharedTable.hh"

#include <cmath>
#include <complex>
#include <functional>
#include <memory>

constexpr double RF_C_M_PER_S = 299792458.0;   // c: a field B [T] times c is in V/m
// Below this argument the Bessel terms take their limits on the axis.
constexpr double RF_TINY_BESSEL_ARGUMENT = 4.2146848510894035e-08;

// R [mm] = 2.40483 / (omega/c): the first zero of J0 at the wall.
inline double rf_structure_radius(double frequency) { return 114742739792.8778 / frequency; }

// |Ncells| L [mm].
inline double rf_structure_full_length(double Ncells, double cell_length)
{
  return std::fabs(Ncells) * (cell_length / 1000.0) * 1000.0;
}

// z nodes of a structure's table: 101 per cell.
inline size_t rf_structure_z_nodes(double Ncells) { return static_cast<size_t>(101.0 * std::fabs(Ncells)); }

// The table of an axially symmetric structure: node (i, j) at r = i R / 100 and
// z = j Lz / (Nz - 1) holds the complex (Ez, Er, Btheta).
using RZ_Table = TMesh2d_CINT<StaticVector<3, std::complex<double>>>;

// Fills a 101 x Nz table with field(r, z) on the thread pool, one chunk of radii each.
std::shared_ptr<const RZ_Table> build_rz_table(size_t Nz, double R, double Lz,
                                               const std::function<StaticVector<3, std::complex<double>>(double, double)> &field);

// member := value, then rebuild(); the member gets its former value back when rebuild
// throws (the table could not be made), so the element stays as it was.
template <typename T, typename Rebuild>
void rf_set_and_rebuild(T &member, T value, Rebuild &&rebuild)
{
  T previous = std::move(member);
  member = std::move(value);
  try {
    rebuild();
  } catch (...) {
    member = std::move(previous);
    throw;
  }
}

// The field of a structure where it has no table value: 0 outside the window [z0, z1]
// (on the element's z), NaN beyond the radius R or at a coordinate that is not a number.
// True, with `out` set, for such a point.
template <typename T>
bool rf_structure_outside(double x, double y, double z, double z0, double z1, double R, RF_FieldOf<T> &out)
{
  if (!(z >= z0 && z <= z1)) {
    out = std::isnan(z) ? rf_nan_field<T>() : RF_FieldOf<T>();
    return true;
  }
  if (!(x * x + y * y <= R * R)) {
    out = rf_nan_field<T>();
    return true;
  }
  return false;
}

template <typename T>
RF_FieldOf<T> rz_table_field(const RZ_Table *table, double R, double Lz, double x, double y, double z,
                             std::complex<double> F, const StaticVector<3> &static_Bfield);

// The field of an axially symmetric structure: its window, its radius and its table.
template <typename T>
RF_FieldOf<T> rz_structure_field(const RZ_Table *table, double z0, double z1, double R, double Lz, double x, double y,
                                 double z, std::complex<double> F, const StaticVector<3> &static_Bfield)
{
  RF_FieldOf<T> outside;
  if (rf_structure_outside(x, y, z, z0, z1, R, outside))
    return outside;
  return rz_table_field<T>(table, R, Lz, x, y, z, F, static_Bfield);
}

// The r-z table of an axially symmetric structure whose field is sum(c, r, z) for the
// coefficients c, shared through `tables`: the key is `inputs` followed by the
// coefficients divided by their largest magnitude, which the table is built for and
// which `scale` receives.
using RZ_HarmonicSum = std::function<StaticVector<3, std::complex<double>>(const std::vector<double> &, double, double)>;
std::shared_ptr<const RZ_Table> shared_rz_table(SharedTables<RZ_Table> &tables, TableKey inputs,
                                                const std::vector<double> &coefficients, size_t Nz, double R,
                                                double Lz, const RZ_HarmonicSum &sum, double &scale);

// The field of an r-z table at (x, y, z) [mm] in the window, scaled by F (amplitude and
// phase factor), with the static magnetic field added: Ex, Ey from Er, Bx, By from Btheta
// (counter-clockwise).  On the axis only Ez and the static field.
template <typename T>
RF_FieldOf<T> rz_table_field(const RZ_Table *table, double R, double Lz, double x, double y, double z,
                             std::complex<double> F, const StaticVector<3> &static_Bfield)
{
  RF_FieldOf<T> out;
  auto &[E, B] = out;
  for (size_t m = 0; m < 3; ++m) B[m] = static_Bfield[m];
  if (!table)   // a structure not given its inputs
    return out;
  const double r = hypot2(x, y);
  const size_t nr = table->size1(), nz = table->size2();
  const double u = static_cast<double>(rf_mesh_intervals(nr)) * r / R;
  const double w = static_cast<double>(rf_mesh_intervals(nz)) * z / Lz;
  StaticVector<3, std::complex<double>> v;
  if (mesh_axis_contains(u, nr) && mesh_axis_contains(w, nz))
    v = (*table)(u, w);
  E[2] = rf_scaled<T>(F, v[0]);
  if (r != 0.0) {
    const T Er = rf_scaled<T>(F, v[1]), Bt = rf_scaled<T>(F, v[2]);
    const double c = x / r, s = y / r;
    E[0] = Er * c;
    E[1] = Er * s;
    B[0] += -Bt * s;
    B[1] += Bt * c;
  }
  return out;
}
#endif

#define HLV_RF_STRUCTURE_ACCESSORS                                                            \
  void set_z0(double z)                                                                      \
  {                                                                                          \
    z0 = 1000.0 * z;                                                                         \
    if (!(z0 >= 0.0 && z0 <= z1))                                                            \
      z0 = 0.0;                                                                              \
  }                                                                                          \
  void set_z1(double z)                                                                      \
  {                                                                                          \
    z1 = 1000.0 * z;                                                                         \
    const double Lz = rf_structure_full_length(Ncells, cell_length);                         \
    if (!(z1 >= z0 && z1 <= Lz))                                                             \
      z1 = Lz;                                                                               \
  }                                                                                          \
  double get_z0() const { return z0 / 1000.0; }                                              \
  double get_z1() const { return z1 / 1000.0; }                                              \
  double get_length() const override { return (z1 - z0) / 1000.0; }                          \
  double get_cell_length() const { return cell_length / 1000.0; }                            \
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }                 \
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
