/*
 * Computes a current loop's field with complete elliptic integrals, in lengths scaled by the loop
 * radius. The cut distance F depends on R alone, so set_R refreshes it while a change of B0 does
 * not.
 */
#include "magnets/Coil.hh"

#include "core/Constants.hh"
#include "magnets/EllipticIntegrals.hh"
#include "magnets/FringeExtent.hh"

#include <cmath>

StaticVector<3> current_loop_field(double B0, double R, double x, double y, double zl)
{
  // On the axis the general formula would divide by rho = 0; this closed form gives B0 at zl = 0.
  if (x == 0.0 && y == 0.0)
    return StaticVector<3>(0.0, 0.0, B0 * R * R * R / ((zl * zl + R * R) * std::hypot(zl, R)));
  const double rho = std::hypot(x, y);
  const double a = rho / R, b = zl / R;
  const double Qn = (1.0 + a) * (1.0 + a) + b * b;
  const double k = 2.0 * std::sqrt(a) / std::sqrt(Qn);
  const double K = elliptic::K(k), E = elliptic::E(k);
  const double c0 = B0 / (M_PI * std::sqrt(Qn));
  // The denominator equals (1 - a)^2 + b^2, which vanishes only on the loop itself.
  const double e = E / (Qn - 4.0 * a);
  const double B_rho = (zl / rho) * c0 * ((1.0 + a * a + b * b) * e - K);
  const double Bz = c0 * ((1.0 - a * a - b * b) * e + K);
  return StaticVector<3>(B_rho * x / rho, B_rho * y / rho, Bz);
}

double current_loop_extent(double R)
{
  if (R == 0.0)
    return 0.0;
  return fringe_extent([R](double x) { return R * R * R / ((x * x + R * R) * std::hypot(x, R)) - fringe_cut_fraction; }, R);
}

Coil::Coil() : GenericField(0.0) { set_F(); }

Coil::Coil(double L, double B0, double r) : GenericField(L), B0(B0) { set_R(r); }

void Coil::set_R(double r)
{
  R = 1000.0 * std::fabs(r);
  set_F();
}

void Coil::set_R_and_current(double r, double I)
{
  B0 = I / (2.0 * std::fabs(r) * HLV::one_over_mu0);
  set_R(r);
}

// The loop's field is cut F from its plane; the static fields reach everywhere.
Element::Field Coil::get_field(double x, double y, double z, double t) const
{
  // Half the length in mm: 0.2 m puts the loop plane at z = 100.
  const double zl = z - 500.0 * length;
  Field field(static_Efield, static_Bfield);
  // R = 0 also gives F = 0, so at zl = 0 only the R test prevents a division by zero.
  if (!(zl < -F || zl > F || R == 0.0))
    field.second += current_loop_field(B0, R, x, y, zl);
  return field;
}
