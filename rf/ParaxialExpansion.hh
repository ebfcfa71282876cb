#pragma once
// The field near the axis of a cylindrically symmetric accelerating mode from its on-axis
// Ez(z) and the first three derivatives, to third order in r: Ez(r), the radial E (as
// Ex = x S, Ey = y S) and the azimuthal B (as Bx = -y W, By = x W), for a time factor F
// whose time derivative is i g F (g [1/mm]) and k2 the square of the mode's wave number
// (0 for a field constant in time).
#include "rf/RF_MapSettings.hh"

#include <complex>

// Ez [V/m] and its derivatives per mm, per mm^2 and per mm^3 at one z.
struct AxisSample {
  std::complex<double> v, d1, d2, d3;
};

template <typename T>
void paraxial_field(const AxisSample &a, std::complex<double> F, double g, double k2, double x, double y,
                    RF_FieldOf<T> &out)
{
  constexpr double C_M_PER_S = 299792458.0;   // c Btheta [T] -> V/m
  auto &[E, B] = out;
  const double r2 = x * x + y * y;
  const std::complex<double> curvature = a.d2 + k2 * a.v;
  E[2] = rf_scaled<T>(F, a.v - 0.25 * r2 * curvature);
  const T S = rf_scaled<T>(F, -0.5 * a.d1 + 0.0625 * r2 * (a.d3 + k2 * a.d1));
  E[0] = x * S;
  E[1] = y * S;
  const T W = rf_scaled<T>(F * std::complex<double>(0.0, g / C_M_PER_S), 0.5 * a.v - 0.0625 * r2 * curvature);
  B[0] += -y * W;
  B[1] += x * W;
}
