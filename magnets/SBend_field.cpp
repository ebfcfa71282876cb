// The static field of a sector bend anywhere in space: a pole region of the element's
// half-width around the reference arc, continued straight beyond both faces, a gradient
// that follows the arc, and hard or soft (complex logistic) edges.
#include "magnets/SBend.hh"

#include "core/Constants.hh"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// The saturation bound of the edge functions, ln 2^52: beyond it they are 0 or 1 to
// double precision.
constexpr double L_star = 36.04365338911715;

struct EdgeValue {
  double re, im;
};

// 1 / (1 + exp(-(u + i v))), evaluated without overflow on either side of the face.
EdgeValue logistic(double u, double v)
{
  if (u < -L_star)
    return {0.0, 0.0};
  if (u > L_star)
    return {1.0, 0.0};
  const double c = std::cos(v), s = std::sin(v);
  const double e = u >= 0.0 ? std::exp(-u) : std::exp(u);
  const double n = 1.0 + 2.0 * e * c + e * e;
  const double re = u >= 0.0 ? (1.0 + e * c) / n : e * (c + e) / n;
  return {re, e * s / n};
}

} // namespace

bool SBend::in_pole_region(double x, double z, const StaticVector<3> &exit_point) const
{
  const double w = half_width;
  if (angle == 0.0 || !std::isfinite(rho))
    return !(std::fabs(x) > w);
  const double x1 = s1.origin[0], z1 = s1.origin[2];
  const double Q = rho + x;
  const bool s_z = rho * z >= 0.0;
  const bool s_1 = rho * z1 >= 0.0;
  const bool s_r = z1 * Q - (x1 + rho) * z >= 0.0;   // side of the exit radial line
  if (s_z == s_1 && s_r == s_z) {                    // inside the sector
    const double r2 = Q * Q + z * z;
    const double inner = std::max(std::fabs(rho) - w, 0.0), outer = std::fabs(rho) + w;
    return inner * inner <= r2 && r2 <= outer * outer;
  }
  if (s_z == s_1)   // beyond the exit radial line
    return !(std::fabs((edge2.cosE * exit_point[0] - edge2.sinE * exit_point[2]) * edge2.cosE) > w);
  return s_r == s_1 && !(std::fabs((edge1.sinE * z + edge1.cosE * x) * edge1.cosE) > w);
}

// The gradient part, measured from the reference arc.  For a negative angle the centre
// of curvature lies at +x: the sign of rho keeps the gradient focusing the way the map
// has it.
StaticVector<3> SBend::gradient_field(double x, double y, double z) const
{
  if (K1 == 0.0)
    return StaticVector<3>(0.0, 0.0, 0.0);
  const double G = K1 * P_over_Q / (HLV::Tm_in_MeV * 1000.0);   // T/mm
  if (angle == 0.0 || !std::isfinite(rho))
    return StaticVector<3>(G * y, G * x, 0.0);
  const double Q = rho + x;
  const double r = std::hypot(Q, z);
  return std::copysign(1.0, rho) * StaticVector<3>(G * y * Q / r, G * (r - std::fabs(rho)), G * y * z / r);
}

StaticVector<3> SBend::dipole_field(double x, double y, double z, const StaticVector<3> &exit_point) const
{
  const double B0 = P_over_Q * K0 / HLV::Tm_in_MeV;
  const double S = std::numbers::pi / (1000.0 * hgap);   // 1/mm
  const double v = S * y;
  const EdgeValue in = logistic(S * (z * edge1.cosE - x * edge1.sinE), v);
  // 1 / (1 + exp(u' + i v)) is the entrance function of (-u', -v).
  const EdgeValue out = logistic(-S * (exit_point[2] * edge2.cosE + exit_point[0] * edge2.sinE), -v);
  const StaticVector<3> exit_part = s1.rotation * StaticVector<3>(edge2.sinE * out.im, out.re, edge2.cosE * out.im);
  return B0 * (StaticVector<3>(-edge1.sinE * in.im, in.re - 1.0, edge1.cosE * in.im) + exit_part);
}

Element::Field SBend::get_field(double x, double y, double z, double) const
{
  Field f;
  if (std::fabs(y) > half_height)
    return f;
  const StaticVector<3> exit_point = StaticVector<3>(x, y, z) / s1;
  if (!in_pole_region(x, z, exit_point))
    return f;
  const StaticVector<3> Bq = gradient_field(x, y, z);
  if (hgap == 0.0) {
    if (exit_point[2] > -edge2.tanE * exit_point[0] || x * edge1.tanE > z)
      return f;
    f.second = Bq + StaticVector<3>(0.0, P_over_Q * K0 / HLV::Tm_in_MeV, 0.0);
    return f;
  }
  f.second = Bq + dipole_field(x, y, z, exit_point);
  return f;
}
