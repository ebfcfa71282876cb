#pragma once
// The two powers of a field scaled by sqrt(P_actual / P_map): P_map, the power its map
// stands for, is a finite power above 0; P_actual, the power it runs at, a finite power
// of 0 or more; and together they must leave the field finite, the map's nodes times
// sqrt(P_actual / P_map).  A field run at 0 is switched off: its field is 0, and a
// particle crosses it as a drift.  Powers outside these bounds would make the field NaN or
// infinite everywhere, losing every particle without a word: they are refused.
#include "core/StaticVector.hh"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>

// sqrt(P_actual / P_map); 0 at P_actual 0, whatever P_map.
inline double rf_power_scale(double P_map, double P_actual)
{
  return P_actual == 0.0 ? 0.0 : std::sqrt(P_actual / P_map);
}

// What the scale multiplies in a node: the largest finite magnitude of its real and
// imaginary parts.  A node that is not finite is the map's own, whatever the power.
inline double rf_node_part(double v) { return std::isfinite(v) ? std::fabs(v) : 0.0; }
inline double rf_node_part(std::complex<double> v) { return std::max(rf_node_part(v.real()), rf_node_part(v.imag())); }
template <size_t N, typename T>
double rf_node_part(const StaticVector<N, T> &v)
{
  double part = 0.0;
  for (size_t m = 0; m < N; ++m) part = std::max(part, rf_node_part(v[m]));
  return part;
}
template <typename Node>
double rf_largest_part(const Node *nodes, size_t n)
{
  double part = 0.0;
  for (size_t p = 0; p < n; ++p) part = std::max(part, rf_node_part(nodes[p]));
  return part;
}

// Whether the powers, in their ranges, leave finite the field of a map whose largest node
// part is largest_part(), looked at only when the scale exceeds 1.
template <typename Largest>
bool rf_field_stays_finite(double P_map, double P_actual, Largest largest_part)
{
  const double q = rf_power_scale(P_map, P_actual);
  return q <= 1.0 || (std::isfinite(q) && std::isfinite(q * largest_part()));
}

// For the setters: whether P is a power that set_P_map (or set_P_actual) takes alone; if
// not, the error line "set_P_map(): the power P_map = -1 is not a finite power above 0;
// nothing is changed".
bool rf_accepts_P_map(double P);
bool rf_accepts_P_actual(double P);
// The error line of a setter (`power`: "P_map" or "P_actual", the one it was given) whose
// power would leave the field of a map of largest node part `largest` not finite.
void rf_refuse_field(const char *power, double P_map, double P_actual, double largest);

// The setters' whole test, the other power being what it is: whether set_P_map(P) and
// set_P_actual(P) are taken, with the error line of the first bound that P breaks.
template <typename Largest>
bool rf_accepts_P_map(double P, double P_actual, Largest largest_part)
{
  if (!rf_accepts_P_map(P))
    return false;
  if (rf_field_stays_finite(P, P_actual, largest_part))
    return true;
  rf_refuse_field("P_map", P, P_actual, largest_part());
  return false;
}
template <typename Largest>
bool rf_accepts_P_actual(double P_map, double P, Largest largest_part)
{
  if (!rf_accepts_P_actual(P))
    return false;
  if (rf_field_stays_finite(P_map, P, largest_part))
    return true;
  rf_refuse_field("P_actual", P_map, P, largest_part());
  return false;
}

// For the constructors: throws std::invalid_argument naming `who` and the power refused,
// or both powers when together they leave the field of a map of largest node part
// `largest` not finite.
void rf_require_powers(const char *who, double P_map, double P_actual, double largest);
