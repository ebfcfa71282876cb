#pragma once
// Complete elliptic integrals of the first, second and third kind for the fields of
// current sheets and loops.  They never throw: a modulus of 1 (a point on a current
// ring) gives +inf and a modulus above 1 NaN, which the callers treat as a singular point.
#include <boost/math/special_functions/ellint_1.hpp>
#include <boost/math/special_functions/ellint_2.hpp>
#include <boost/math/special_functions/ellint_3.hpp>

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

} // namespace elliptic
