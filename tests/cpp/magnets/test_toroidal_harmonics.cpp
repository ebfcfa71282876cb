/*
 * Checks the toroidal multipole field against independent references: a closed form for the
 * constant term, and finite differences of a potential rebuilt from a hypergeometric series. The
 * series class is tested first with its focal radius given directly in mm. The element built on it
 * follows, deriving that radius from two torus radii in metres and adding a static field.
 */
#include "magnets/ToroidalHarmonics.hh"

#include "field_checks.hh"

#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_sf_hyperg.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

// 1e-3 / mu0: dividing a potential gradient in A/mm by it gives tesla.
constexpr double k0 = 795.774715023846;

// Fills row by row, so {1, 2, 3, 4} as 2 x 2 puts 2 at (0, 1). The list must hold rows * cols
// values, as nothing checks its length.
MatrixNd matrix(int rows, int cols, std::initializer_list<double> values)
{
  MatrixNd M(rows, cols);
  auto v = values.begin();
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) M(i, j) = *v++;
  return M;
}

// The potential of one term Mcc cos(n xi) cos(m phi) from the Legendre function's series,
// written out again from the toroidal coordinates of the point.
double potential(double a, int n, int m, double M, double x, double y, double z)
{
  const double rho = std::hypot(x, y);
  const double d1 = std::hypot(rho + a, z), d2 = std::hypot(rho - a, z);
  const double eta = std::log(d1 / d2);
  // The sign of z picks the half of the xi range that acos cannot tell apart.
  const double xi = (z > 0 ? 1 : -1) * std::acos((rho * rho + z * z - a * a) / (d1 * d2));
  const double ch = std::cosh(eta);
  // Legendre function of the second kind, degree n - 1/2 and order m, at cosh(eta). The series
  // argument reaches 1 on the axis, where eta = 0, so test points stay off it.
  const double Q = std::sqrt(M_PI) * gsl_sf_gamma(n + m + 0.5) * std::pow(std::tanh(eta), m) *
                   gsl_sf_hyperg_2F1((n + m + 0.5) / 2, (n + m + 1.5) / 2, n + 1, 1 / (ch * ch)) /
                   (std::pow(2.0, n + 0.5) * gsl_sf_gamma(n + 1) * std::pow(ch, n + 0.5));
  return std::sqrt(ch - std::cos(xi)) * Q * M * std::cos(n * xi) * std::cos(m * std::atan2(y, x));
}

} // namespace

TEST(ToroidalSeries, ConstantTermGivesAnAzimuthalFieldOfOneOverRho)
{
  ToroidalSeries s(800.0);
  s.M00 = -k0;
  for (const double rho : {10.0, 800.0, 1500.0}) {
    const StaticVector<3> B = s.field(rho * 0.6, rho * 0.8, 35.0);
    EXPECT_NEAR(B[0], -0.8 / rho, 1e-12 / rho);
    EXPECT_NEAR(B[1], 0.6 / rho, 1e-12 / rho);
    EXPECT_EQ(B[2], 0.0);
  }
  const StaticVector<3> axis = s.field(0, 0, 10);
  EXPECT_EQ(axis[0], 0.0);
  EXPECT_EQ(axis[2], 0.0);
}

TEST(ToroidalSeries, FieldIsMinusMu0TimesTheGradientOfItsPotential)
{
  for (const auto &[n, m] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 1}, std::pair{1, 3}}) {
    ToroidalSeries s(800.0);
    MatrixNd M = MatrixNd::Zero(n + 1, m + 1);
    M(n, m) = 1000.0;
    s.set_Mcc(M);
    const auto B = [&](double x, double y, double z) { return s.field(x, y, z); };
    // One point inside the focal radius above the mid-plane, one outside it below.
    for (const StaticVector<3> p : {StaticVector<3>(500.0, 200.0, 150.0), StaticVector<3>(-300.0, 900.0, -40.0)}) {
      const double h = 1e-3;
      const StaticVector<3> b = B(p[0], p[1], p[2]);
      for (int c = 0; c < 3; ++c) {
        StaticVector<3> a = p, q = p;
        a[c] += h;
        q[c] -= h;
        const double grad = (potential(800.0, n, m, 1000.0, a[0], a[1], a[2]) - potential(800.0, n, m, 1000.0, q[0], q[1], q[2])) / (2 * h);
        // The tolerance scales with the whole field, since a single component may nearly vanish.
        EXPECT_NEAR(b[c], -grad / k0, 1e-7 * std::sqrt(dot(b, b))) << n << m << " " << c;
      }
      const StaticVector<2> dc = divergence_and_curl(B, p[0], p[1], p[2], 1e-2);
      EXPECT_LT(std::fabs(dc[0]), 1e-7 * std::sqrt(dot(b, b))) << n << m;
      EXPECT_LT(dc[1], 1e-7 * std::sqrt(dot(b, b))) << n << m;
    }
  }
}

TEST(ToroidalSeries, MissingEntriesOfSmallerMatricesActAsZero)
{
  ToroidalSeries full(600.0), small(600.0);
  full.set_Mcc(matrix(2, 2, {1, 2, 3, 4}));
  full.set_Mss(matrix(2, 2, {5, 0, 0, 0}));
  small.set_Mcc(matrix(2, 2, {1, 2, 3, 4}));
  small.set_Mss(matrix(1, 1, {5}));
  small.set_Mcs(matrix(3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 9}));   // beyond Mcc's shape: unused
  const StaticVector<3> a = full.field(200, 300, -50), b = small.field(200, 300, -50);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(a[c], b[c]);
  // Continuous across the mid-plane away from the focal ring.
  const StaticVector<3> up = full.field(200, 300, 1e-9), down = full.field(200, 300, -1e-9);
  // Here rho = 361 mm lies inside the 600 mm ring, so xi jumps from about pi to -pi across z = 0,
  // yet the field must not.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(up[c], down[c], 1e-9);
}

TEST(ToroidalHarmonics, FocalRadiusFromTheReferenceTorus)
{
  // sqrt(1.0^2 - 0.6^2) = 0.8.
  ToroidalHarmonics t(1.0, 0.6);
  EXPECT_DOUBLE_EQ(t.get_a(), 0.8);
  t.M00 = -k0;
  t.set_static_Bfield(0.0, 0.0, 0.25);
  const auto B = t.get_field(300.0, 400.0, 10.0, 0.0).second;
  EXPECT_NEAR(std::hypot(B[0], B[1]), 1.0 / 500.0, 1e-15);
  EXPECT_EQ(B[2], 0.25);
  EXPECT_EQ(t.get_field(0.0, 0.0, 10.0, 0.0).second[2], 0.25);   // the axis: static only
}

TEST(ToroidalHarmonics, TorusWithoutFocalRingIsRefused)
{
  // 1.0^2 - 1.2^2 is negative, so no real focal radius exists and the coefficients must yield no
  // field.
  ToroidalHarmonics t(1.0, 1.2);
  EXPECT_EQ(t.get_a(), 0.0);
  t.M00 = -k0;
  t.set_Mcc(matrix(1, 1, {100.0}));
  const auto B = t.get_field(300.0, 400.0, 10.0, 0.0).second;
  for (int c = 0; c < 3; ++c) EXPECT_EQ(B[c], 0.0);
}
