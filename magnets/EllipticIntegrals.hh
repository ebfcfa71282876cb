#pragma once
// Complete elliptic integrals of the first, second and third kind for the fields of
// current sheets and loops.  They never throw: a modulus of 1 (a point on a current
// ring) gives +inf and a modulus above 1 or NaN gives NaN, which the callers treat as a
// singular point.
#include <boost/math/special_functions/ellint_1.hpp>
#include <boost/math/special_functions/ellint_2.hpp>
#include <boost/math/special_functions/ellint_3.hpp>
#include <boost/math/special_functions/ellint_rd.hpp>
#include <boost/math/special_functions/ellint_rf.hpp>
#include <boost/math/special_functions/ellint_rj.hpp>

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

// K, E and Pi(n, k) of one modulus together, from Carlson's symmetric forms sharing
// R_F(0, 1 - k^2, 1): K = R_F, E = K - k^2 R_D / 3, Pi = K + n R_J(0, 1 - k^2, 1, 1 - n) / 3.
struct Complete {
  double K, E, Pi;
};
inline Complete complete(double k, double n)
{
  const double y = 1.0 - k * k;
  const double rf = boost::math::ellint_rf(0.0, y, 1.0, quiet_policy());
  const double E = rf - k * k * boost::math::ellint_rd(0.0, y, 1.0, quiet_policy()) / 3.0;
  // Boost's R_J iterates for ever on a NaN argument or on 1 - n = -inf (a NaN radius).
  if (std::isnan(y) || !(n < std::numeric_limits<double>::infinity()))
    return {rf, E, std::numeric_limits<double>::quiet_NaN()};
  return {rf, E, rf + n * boost::math::ellint_rj(0.0, y, 1.0, 1.0 - n, quiet_policy()) / 3.0};
}

} // namespace elliptic
