#pragma once
// What every RF field map sampled on a mesh shares, written once: the element's window
// [z0, z1] on the map (mesh coordinates in mm, the mesh starting at 0), the time
// direction, the powers and phase folded into one complex amplitude, the uniform static
// magnetic field added inside the window, and the phase factor of an evaluation.
//
// A map class holds the members z0, z1, hz [mm], direction, P_map, P_actual, amplitude
// and static_Bfield [T], the functions z_nodes() (its node count along z) and
// largest_part() (rf_largest_part of the nodes it evaluates), and declares
// HLV_RF_MAP_ACCESSORS in its public part.
#include "core/StaticVector.hh"
#include "rf/RF_Field.hh"
#include "rf/RF_Power.hh"

#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>
#include <utility>

#ifndef SWIG   // the binding reads only the accessors' macro
// Mesh intervals of an axis of n nodes; an empty axis has none.
inline size_t rf_mesh_intervals(size_t n) { return n == 0 ? 0 : n - 1; }

// sqrt(P_actual / P_map) e^(i phi), 0 for a map run at no power.
inline std::complex<double> rf_amplitude(double P_map, double P_actual, double phi)
{
  const double q = rf_power_scale(P_map, P_actual);
  return {q * std::cos(phi), q * std::sin(phi)};
}

// The window test of an evaluation at element z [mm] (z0 + z on the map); NaN fails it.
inline bool rf_window_contains(double z, double z0, double z1)
{
  const double zm = z0 + z;
  return z >= 0.0 && z <= z1 - z0 && zm >= 0.0 && zm <= z1;
}

// amplitude e^(i direction omega (t - t0)): one sine-cosine pair per evaluation.
inline std::complex<double> rf_phase_factor(std::complex<double> amplitude, double direction, double omega,
                                            double t, double t0)
{
  const double p = direction * omega * (t - t0);
  return amplitude * std::complex<double>(std::cos(p), std::sin(p));
}

// F v as the evaluation's value type: the complex product, or its real part taken
// directly, the full product only where the short form gives NaN (infinite parts).
template <typename T>
inline T rf_scaled(std::complex<double> F, std::complex<double> v)
{
  if constexpr (std::is_same_v<T, double>) {
    const double r = F.real() * v.real() - F.imag() * v.imag();
    return std::isnan(r) ? (F * v).real() : r;
  } else {
    return F * v;
  }
}

// The pair (E, B) of an evaluation, in real (double) or complex values.
template <typename T>
using RF_FieldOf = std::pair<StaticVector<3, T>, StaticVector<3, T>>;

template <typename T>
inline RF_FieldOf<T> rf_nan_field()
{
  const T nan = T(std::nan(""));
  return {StaticVector<3, T>(nan, nan, nan), StaticVector<3, T>(nan, nan, nan)};
}

// The evaluation of a map where it reads no node: 0 outside the window [z0, z1] (z on the
// element), NaN at a coordinate that is not finite inside it or a z that is not a number.
// True, with `out` set, for such a point.
template <typename T>
bool rf_map_outside(double x, double y, double z, double z0, double z1, RF_FieldOf<T> &out)
{
  if (!rf_window_contains(z, z0, z1)) {
    out = std::isnan(z) ? rf_nan_field<T>() : RF_FieldOf<T>();
    return true;
  }
  if (!std::isfinite(x) || !std::isfinite(y)) {
    out = rf_nan_field<T>();
    return true;
  }
  return false;
}

// get_field and get_field_complex of CLASS through its member template evaluate<T>, the
// real field and the complex one from one kernel (PREFIX: the template head of a class
// template, else empty).
#define HLV_RF_FIELD_FROM_EVALUATE(PREFIX, CLASS)                                             \
  PREFIX Element::Field CLASS::get_field(double x, double y, double z, double t) const       \
  {                                                                                          \
    return evaluate<double>(x, y, z, t);                                                     \
  }                                                                                          \
  PREFIX RF_Field::ComplexField CLASS::get_field_complex(double x, double y, double z, double t) const \
  {                                                                                          \
    return evaluate<std::complex<double>>(x, y, z, t);                                       \
  }
#endif

#define HLV_RF_MAP_ACCESSORS                                                                  \
  void set_z0(double z) { z0 = 1000.0 * z; }                                                 \
  void set_z1(double z) { z1 = 1000.0 * z; }                                                 \
  double get_length() const override { return (z1 - z0) / 1000.0; }                         \
  void set_length(double L) override                                                         \
  {                                                                                          \
    z1 = L < 0.0 ? static_cast<double>(rf_mesh_intervals(z_nodes())) * hz : 1000.0 * L + z0; \
  }                                                                                          \
  double get_direction() const { return direction; }                                        \
  void set_direction(double d) { direction = rf_direction_sign(d); }                         \
  double get_P_map() const { return P_map; }                                                 \
  double get_P_actual() const { return P_actual; }                                           \
  void set_P_map(double P) override                                                          \
  {                                                                                          \
    if (!rf_accepts_P_map(P, P_actual, [this] { return largest_part(); }))                   \
      return;                                                                                \
    P_map = P;                                                                               \
    amplitude = rf_amplitude(P_map, P_actual, phi);                                          \
  }                                                                                          \
  void set_P_actual(double P) override                                                       \
  {                                                                                          \
    if (!rf_accepts_P_actual(P_map, P, [this] { return largest_part(); }))                   \
      return;                                                                                \
    P_actual = P;                                                                            \
    amplitude = rf_amplitude(P_map, P_actual, phi);                                          \
  }                                                                                          \
  void set_phi(double p) override                                                            \
  {                                                                                          \
    phi = p;                                                                                 \
    amplitude = rf_amplitude(P_map, P_actual, phi);                                          \
  }                                                                                          \
  void set_phid(double deg) override                                                         \
  {                                                                                          \
    phi = M_PI * deg / 180.0;                                                                \
    amplitude = rf_amplitude(P_map, P_actual, phi);                                          \
  }                                                                                          \
  const StaticVector<3> &get_static_Bfield() const { return static_Bfield; }                 \
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = StaticVector<3>(Bx, By, Bz); }
