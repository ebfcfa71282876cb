/*
 * Sums a toroidal-harmonic potential into a magnetic field at a Cartesian point and adds uniform
 * static fields. Each change of a coefficient matrix rebuilds a list of nonzero terms with their
 * constant factors, so a field query only reads that list. The shape of Mcc bounds the list: the
 * other matrices add nothing until Mcc covers their entries, but may be set in any order.
 */
#include "magnets/ToroidalHarmonics.hh"

#include "beam/Bunch6d_common.hh"
#include "core/Constants.hh"
#include "core/Messages.hh"

#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_sf_hyperg.h>

#include <algorithm>
#include <cmath>

namespace {

// The field near the focal ring is a difference of large terms.
using bunch_detail::KahanSum;

double entry(const MatrixNd &M, int n, int m) { return n < M.rows() && m < M.cols() ? M(n, m) : 0.0; }

constexpr double k0 = HLV::one_over_mu0 / 1000.0;   // 1/mu0 in A per T mm

} // namespace

void ToroidalSeries::set(MatrixNd &member, const MatrixNd &M)
{
  member = M;
  update_terms();
}

void ToroidalSeries::update_terms()
{
  terms.clear();
  const double sqrt_pi = std::sqrt(M_PI);
  for (int n = 0; n < Mcc.rows(); ++n)
    for (int m = 0; m < Mcc.cols(); ++m) {
      // The last factor is the one before it with n + 1 for n; for n = m = 0 they are pi / sqrt(2)
      // = 2.221 and 0.555.
      const Term t{n, m, entry(Mcc, n, m), entry(Mcs, n, m), entry(Msc, n, m), entry(Mss, n, m),
                   sqrt_pi * gsl_sf_gamma(n + m + 0.5) / (std::pow(2.0, n + 0.5) * gsl_sf_gamma(n + 1.0)),
                   sqrt_pi * gsl_sf_gamma(n + m + 1.5) / (std::pow(2.0, n + 1.5) * gsl_sf_gamma(n + 2.0))};
      if (t.cc != 0.0 || t.cs != 0.0 || t.sc != 0.0 || t.ss != 0.0)
        terms.push_back(t);
    }
}

StaticVector<3> ToroidalSeries::field(double x, double y, double z) const
{
  const double rho = std::hypot(x, y);
  // On the axis sh and th vanish and are divided by below; the negated test also catches a NaN
  // radius.
  if (rho == 0.0 || !(a > 0.0))
    return StaticVector<3>();
  // Toroidal coordinates.
  const double d1 = std::hypot(rho + a, z), d2 = std::hypot(rho - a, z);
  const double s2 = rho * rho + z * z + a * a;
  const double ch = s2 / (d1 * d2), sh = 2.0 * a * rho / (d1 * d2), th = 2.0 * a * rho / s2;
  // Rounding can carry the cosine just past 1, where acos gives NaN. With a = 100, rho = 200, z =
  // 0: ch = 5/3, sh = 4/3, cxi = 1 and D = 2/3.
  const double cxi = std::clamp(ch - (a / rho) * sh, -1.0, 1.0);
  const double xi = z > 0.0 ? std::acos(cxi) : -std::acos(cxi);
  const double sxi = std::sin(xi);
  const double phi = std::atan2(y, x);
  const double D = ch - cxi;
  const double u = 1.0 / (ch * ch);

  KahanSum S_eta, S_xi, S_phi;
  for (const Term &t : terms) {
    const int n = t.n, m = t.m;
    const double cn = n == 0 ? 1.0 : n == 1 ? cxi : std::cos(n * xi);
    const double sn = n == 0 ? 0.0 : n == 1 ? sxi : std::sin(n * xi);
    const double cm = m == 0 ? 1.0 : m == 1 ? x / rho : std::cos(m * phi);
    const double sm = m == 0 ? 0.0 : m == 1 ? y / rho : std::sin(m * phi);
    const double T = t.cc * cn * cm + t.cs * sn * cm + t.sc * cn * sm + t.ss * sn * sm;
    const double T_xi = n * (-t.cc * sn * cm + t.cs * cn * cm - t.sc * sn * sm + t.ss * cn * sm);
    const double T_phi = m * (-t.cc * cn * sm - t.cs * sn * sm + t.sc * cn * cm + t.ss * sn * cm);
    const double thm = std::pow(th, m);
    // The series needs its argument u below 1, which holds off the axis because ch exceeds 1
    // there.
    const double Q1 = t.c1 * thm * gsl_sf_hyperg_2F1((n + m + 0.5) / 2.0, (n + m + 1.5) / 2.0, n + 1.0, u) /
                      std::pow(ch, n + 0.5);
    const double Q2 = t.c2 * thm * gsl_sf_hyperg_2F1((n + m + 1.5) / 2.0, (n + m + 2.5) / 2.0, n + 2.0, u) /
                      std::pow(ch, n + 1.5);
    // d(sqrt(D) Q1)/d eta / sqrt(D), by the recurrence of the Legendre functions.
    const double P_eta = (n - 0.5) * Q1 / th - (2.0 * n * ch * Q1 - (n - m + 0.5) * Q2) / sh + (sh / (2.0 * D)) * Q1;
    S_eta.add(P_eta * T);
    S_xi.add(Q1 * (T_xi + (sxi / (2.0 * D)) * T));
    S_phi.add(Q1 * T_phi);
  }
  // The sums leave out sqrt(D), and the gradient along eta and xi carries D / a, hence the power
  // 3/2.
  const double D32 = D * std::sqrt(D);
  const double H_eta = -D32 * S_eta.sum / (a * k0);
  const double H_xi = -D32 * S_xi.sum / (a * k0);
  // The M00 term has no sqrt(D), and a sh / D equals rho, so it is -M00 / rho: 1000 A at 200 mm
  // gives -5 A/mm before k0.
  const double H_phi = (-D32 * S_phi.sum / (a * sh) - M00 * D / (a * sh)) / k0;
  const double B_rho = (H_eta * (1.0 - ch * cxi) - H_xi * sh * sxi) / D;
  const double Bz = -(H_eta * sh * sxi + H_xi * (1.0 - ch * cxi)) / D;
  return StaticVector<3>(B_rho * x / rho - H_phi * y / rho, B_rho * y / rho + H_phi * x / rho, Bz);
}

namespace {

double focal_radius(double R, double r)
{
  // For r > R the root is NaN and fails the test below, as 0 does for r = R; R = 0.5, r = 0.3
  // gives 400 mm.
  const double a = 1000.0 * R * std::sqrt(1.0 - (r / R) * (r / R));
  if (a > 0.0)
    return a;
  HLV::error() << "ToroidalHarmonics: the minor radius must be smaller than the major radius\n";
  return 0.0;
}

} // namespace

ToroidalHarmonics::ToroidalHarmonics(double R, double r) : GenericField(0.0), ToroidalSeries(focal_radius(R, r)) {}

Element::Field ToroidalHarmonics::get_field(double x, double y, double z, double t) const
{
  return Field(static_Efield, static_Bfield + field(x, y, z));
}
