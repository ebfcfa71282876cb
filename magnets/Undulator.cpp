/*
 * Fixes the horizontal and vertical wave numbers and the peak field once, at construction, then
 * evaluates the field in closed form at each query. Positions arrive in mm and are turned into
 * metres for the shape.
 */
#include "magnets/Undulator.hh"

#include "core/Constants.hh"

#include <algorithm>
#include <cmath>
#include <complex>

UndulatorShape::UndulatorShape(double lambda, double d) : ku(2.0 * M_PI / lambda)
{
  const std::complex<double> kx = std::sqrt(std::complex<double>(d, 0.0));
  // For d above ku^2 the argument is negative and the root purely imaginary, which selects the
  // sine branch in unit_field.
  const std::complex<double> ky = std::sqrt(std::complex<double>(ku * ku - d, 0.0));
  kx_re = kx.real();
  kx_im = kx.imag();
  ky_re = ky.real();
  ky_im = ky.imag();
}

StaticVector<3> UndulatorShape::unit_field(double xm, double ym, double zm) const
{
  // Each factor with its derivative.
  const double Z = std::cos(ku * zm), dZ = -ku * std::sin(ku * zm);
  double X, dX;
  if (kx_im != 0.0) {
    X = std::cos(kx_im * xm);
    dX = -kx_im * std::sin(kx_im * xm);
  } else {
    X = std::cosh(kx_re * xm);
    dX = kx_re * std::sinh(kx_re * xm);
  }
  double Y, dY;
  // Dividing by the wave number gives Y slope 1 at y = 0 in all three branches.
  if (ky_im != 0.0) {
    Y = std::sin(ky_im * ym) / ky_im;
    dY = std::cos(ky_im * ym);
  } else if (ky_re != 0.0) {
    Y = std::sinh(ky_re * ym) / ky_re;
    dY = std::cosh(ky_re * ym);
  } else {
    Y = ym;
    dY = 1.0;
  }
  return StaticVector<3>(Z * dX * Y, Z * X * dY, dZ * X * Y);
}

// N = 2.55 gives 25 steps; a negative N is clamped to 0 before the unsigned cast. B reads
// shape.ku, so shape must stay declared first.
Undulator::Undulator(double lambda, double K, double N, double d)
  : GenericField(lambda * N, size_t(std::max(0.0, std::trunc(10.0 * N)))), shape(lambda, d),
    B(shape.ku * K * HLV::electronmass / HLV::Tm_in_MeV)
{
}

Element::Field Undulator::get_field(double x, double y, double z, double t) const
{
  if (z < 0.0 || z > 1000.0 * length || std::fabs(x) > half_width || std::fabs(y) > half_height)
    return Field();
  return Field(static_Efield, static_Bfield + shape.unit_field(x / 1000.0, y / 1000.0, z / 1000.0) * B);
}
