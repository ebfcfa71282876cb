#pragma once
// Complete elliptic integrals of the first, second and third kind for the fields of
// current sheets and loops.  They never throw: a modulus of 1 (a point on a current
// ring) gives +inf and a modulus above 1 or NaN gives NaN, which the callers treat as a
// singular point.
#include <boost/math/special_functions/ellint_1.hpp>
#include <boost/math/special_functions/ellint_2.hpp>
#include <boost/math/special_functions/ellint_3.hpp>

#include <cmath>
#include <limits>

namespace elliptic {

using quiet_policy = boost::math::policies::policy<
  boost::math::policies::domain_error<boost::math::policies::ignore_error>,
  boost::math::policies::pole_error<boost::math::policies::ignore_error>,
  boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
  boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
  boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
  boost::math::policies::rounding_error<boost::math::policies::ignore_error>>;

// k is the modulus (not its square).
inline double K(double k) { return boost::math::ellint_1(k, quiet_policy()); }
inline double E(double k) { return boost::math::ellint_2(k, quiet_policy()); }
// Pi(n, k) = integral over [0, pi/2] of 1 / ((1 - n sin^2) sqrt(1 - k^2 sin^2)).
inline double Pi(double n, double k) { return boost::math::ellint_3(k, n, quiet_policy()); }

// Bulirsch's general complete integral: the integral over [0, pi/2] of
// (a cos^2 + b sin^2) / ((cos^2 + p sin^2) sqrt(cos^2 + kc^2 sin^2)), for kc > 0 and p > 0,
// by a Gauss-Landen iteration that converges quadratically: a few dozen operations where
// Carlson's forms take microseconds, which decides what a solenoid's field table costs.
// The iteration stops once kc agrees with the running mean to 1e-8, so that the result is
// good to the square of that, the rounding of a double.
inline double cel(double kc, double p, double a, double b)
{
  double e = kc, m = 1.0;
  p = std::sqrt(p);
  b /= p;
  for (;;) {
    const double f = a;
    a += b / p;
    double g = e / p;
    b += f * g;
    b += b;
    p += g;
    g = m;
    m += kc;
    if (!(std::fabs(g - kc) > g * 1e-8))
      break;
    kc = 2.0 * std::sqrt(e);
    e = kc * m;
  }
  return M_PI_2 * (b + a * m) / (m * (m + p));
}

// K, E and Pi(n, k) of one modulus together, n in [0, 1]: K = cel(kc, 1, 1, 1),
// E = cel(kc, 1, 1, kc^2), Pi = cel(kc, 1 - n, 1, 1), kc^2 = 1 - k^2.  At k = 1 (a point on
// a current ring) K and Pi are +inf, at n = 1 Pi is; a modulus above 1, n above 1 or a NaN
// gives NaN.
struct Complete {
  double K, E, Pi;
};
inline Complete complete(double k, double n)
{
  constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // kc^2 as (1 - k)(1 + k): near k = 1 (close to a ring) 1 - k^2 would keep few digits.
  const double y = (1.0 - k) * (1.0 + k), p = 1.0 - n;
  if (!(y >= 0.0))
    return {nan, nan, nan};
  const double kc = std::sqrt(y);
  const double Pi = !(p >= 0.0) ? nan : p == 0.0 || y == 0.0 ? inf : cel(kc, p, 1.0, 1.0);
  if (y == 0.0)
    return {inf, 1.0, Pi};
  return {cel(kc, 1.0, 1.0, 1.0), cel(kc, 1.0, 1.0, y), Pi};
}

} // namespace elliptic
