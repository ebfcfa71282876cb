/*
 * Transforms four-vectors between moving frames and combines velocities, with c equal to 1. The
 * FourVector overload forwards to the component form, and the matrix form builds the same
 * transformation as a table. Zero velocity is handled apart, since the formulas divide by its
 * square.
 */
#include "core/Lorentz.hh"

#include <cmath>

namespace HLV {

StaticVector<4> lorentz_boost(const StaticVector<3> &beta, const StaticVector<4> &X)
{
  const double b2 = beta[0] * beta[0] + beta[1] * beta[1] + beta[2] * beta[2];
  if (b2 == 0.0)
    return X;
  // For beta (0.6, 0, 0) gamma is 1.25, so X = (1, 0, 0, 0) becomes (1.25, -0.75, 0, 0).
  const double gamma = 1.0 / std::sqrt(1.0 - b2);
  const double t = X[0];
  const double b = beta[0] * X[1] + beta[1] * X[2] + beta[2] * X[3];
  const double m = b * (gamma - 1.0);
  StaticVector<4> r;
  r[0] = (t - b) * gamma;
  for (int i = 0; i < 3; ++i)
    r[i + 1] = m * beta[i] / b2 + X[i + 1] - t * gamma * beta[i];
  return r;
}

FourVector lorentz_boost(const StaticVector<3> &beta, const FourVector &X)
{
  return FourVector(lorentz_boost(beta, static_cast<const StaticVector<4> &>(X)));
}

StaticMatrix<4, 4> lorentz_boost_matrix(const StaticVector<3> &beta)
{
  const double b2 = beta[0] * beta[0] + beta[1] * beta[1] + beta[2] * beta[2];
  const double gamma = 1.0 / std::sqrt(1.0 - b2);
  // Tested before the zero case, because a NaN b2 also fails b2 > 0 and would yield the identity.
  if (std::isnan(gamma)) {
    StaticMatrix<4, 4> nan;
    for (auto &v : nan.data) v = NAN;
    return nan;
  }
  if (!(b2 > 0.0))
    return StaticMatrix<4, 4>::identity();
  StaticMatrix<4, 4> L;
  L(0, 0) = gamma;
  for (int i = 0; i < 3; ++i) {
    L(0, i + 1) = L(i + 1, 0) = -gamma * beta[i];
    for (int j = 0; j < 3; ++j)
      L(i + 1, j + 1) = (i == j ? 1.0 : 0.0) + (gamma - 1.0) * beta[i] * beta[j] / b2;
  }
  return L;
}

StaticVector<3> relativistic_velocity_addition(const StaticVector<3> &u, const StaticVector<3> &v)
{
  const double u2 = dot(u, u);
  if (u2 == 0.0)
    return v;
  const double g = std::sqrt(1.0 - u2);
  const double d = dot(u, v);
  // Numerator and denominator both carry a factor u2; u = v = (0.5, 0, 0) gives 0.25 / 0.3125 =
  // 0.8.
  const double h = (1.0 - g) * d + u2;
  const double D = u2 * d + u2;
  StaticVector<3> r;
  for (int i = 0; i < 3; ++i)
    r[i] = (h * u[i] + u2 * g * v[i]) / D;
  return r;
}

} // namespace HLV
