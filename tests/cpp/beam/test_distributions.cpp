/*
 * Checks the tables that describe one-dimensional densities and the sampling that inverts them. A
 * table has the coordinate in its first column and the density per row step in its second, scaled
 * so that its integral over the row index is 1. randPDF takes numbers between 0 and 1 from a
 * column of a matrix and maps them through the cumulative sum of such a table. The tests feed it
 * evenly spaced numbers instead of random ones, so spreads can be compared with exact values under
 * tight tolerances.
 */
#include "beam/Distributions.hh"
#include "core/Messages.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using test_support::captured_errors;

namespace {

// Integrates the density over the row index with a step of 1. Simpson's rule covers pairs of
// intervals, which needs an odd number of rows. With an even number one interval is left, and a
// parabola through the last three points covers it. For n = 4 the loop handles rows 0 to 2 and the
// extra term the interval from 2 to 3. An even n must be at least 4, or t(n - 3, 1) falls before
// the table.
double simpson_sum(const MatrixNd &t)
{
  const Eigen::Index n = t.rows();
  double S = 0;
  for (Eigen::Index k = 0; 2 * k + 2 <= n - 1; ++k)
    S += (t(2 * k, 1) + 4 * t(2 * k + 1, 1) + t(2 * k + 2, 1)) / 3;
  if (n % 2 == 0)
    S += (5 * t(n - 1, 1) + 8 * t(n - 2, 1) - t(n - 3, 1)) / 12;
  return S;
}

// A column of n evenly spread numbers in (0, 1).
MatrixNd grid(int n)
{
  MatrixNd U(n, 1);
  // Cell midpoints: n = 4 gives 0.125, 0.375, 0.625 and 0.875, which lie symmetrically about 0.5.
  for (int i = 0; i < n; ++i)
    U(i, 0) = (i + 0.5) / n;
  return U;
}

// Spread about the mean, divided by n and not n - 1. An empty array would give 0/0.
double rms(const std::valarray<double> &v)
{
  const double m = v.sum() / v.size();
  return std::sqrt(((v - m) * (v - m)).sum() / v.size());
}

} // namespace

TEST(Distributions, TablesSpanTheirRangesAndAreNormalisedInIndexSpace)
{
  // The square root of 5. A parabolic density that falls to zero at a has an rms of a / sqrt(5),
  // so an rms of 1 ends here.
  const double s5 = 2.23606797749979;
  // The gaussian tables end at the spread times the cut, so hgauss(2, 3) reaches 6, while uniform
  // takes its half length directly. Names with a leading h keep only the half from 0 upwards.
  // Tables of 1000 rows exercise the even branch of simpson_sum.
  struct Case {
    const char *name;
    MatrixNd table;
    double lo, hi;
  } cases[] = {
      {"gauss", gauss(1, 5, 1001), -5, 5},
      {"hgauss", hgauss(2, 3, 1000), 0, 6},
      {"generalized_gauss", generalized_gauss(1, 4, 6, 1001), -4, 4},
      {"generalized_hgauss", generalized_hgauss(1, 4, 1, 1001), 0, 4},
      {"uniform", uniform(2, 1001), -2, 2},
      {"huniform", huniform(2, 1001), 0, 2},
      {"plateau", plateau(1, 0.1, 1001), -2, 2},
      {"hplateau", hplateau(1, 0.1, 1000), 0, 2},
      {"parabola", parabola(1, 1001), -s5, s5},
      {"hparabola", hparabola(1, 1001), 0, s5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::Index n = c.table.rows();
    EXPECT_EQ(c.table.cols(), 2);
    EXPECT_DOUBLE_EQ(c.table(0, 0), c.lo);
    EXPECT_DOUBLE_EQ(c.table(n - 1, 0), c.hi);
    EXPECT_NEAR(simpson_sum(c.table), 1.0, 1e-12);
    EXPECT_GE(c.table.col(1).minCoeff(), 0.0);
  }
  const MatrixNd g = gauss(1, 5, 1001);
  // 1001 points over a width of 10 give steps of 0.01. The density per row is the gaussian density
  // times that step, so the peak in row 500 is 0.01 / sqrt(2 pi).
  EXPECT_NEAR(g(1, 0) - g(0, 0), 0.01, 1e-12);
  EXPECT_NEAR(g(500, 1), 0.01 / std::sqrt(2 * M_PI), 1e-6);
}

TEST(Distributions, SmallTables)
{
  // Four points enclose three equal intervals, so each density must be 1/3 for the integral to be
  // 1.
  const MatrixNd u = uniform(1, 4);
  ASSERT_EQ(u.rows(), 4);
  EXPECT_DOUBLE_EQ(u(0, 0), -1);
  EXPECT_DOUBLE_EQ(u(1, 0), -1.0 / 3);
  EXPECT_DOUBLE_EQ(u(2, 0), 1.0 / 3);
  EXPECT_DOUBLE_EQ(u(3, 0), 1);
  for (int i = 0; i < 4; ++i)
    EXPECT_DOUBLE_EQ(u(i, 1), 1.0 / 3);
  // Zero points still give a matrix of two columns.
  const MatrixNd empty = gauss(1, 5, 0);
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_EQ(empty.cols(), 2);
  const MatrixNd two = uniform(1, 2);
  EXPECT_DOUBLE_EQ(two(0, 1), 1.0);   // S = (d0 + d1) / 2 = 1
}

TEST(Distributions, InverseTransformGivesTheTabulatedSpread)
{
  const auto U = grid(20000);
  const double s5 = 2.23606797749979;
  EXPECT_NEAR(rms(randPDF(gauss(2, 6, 1001), U, 0, false)), 2.0, 2e-3);
  // A uniform density of half length L has an rms of L / sqrt(3), so L = 2 sqrt(3) gives the
  // spread of 2.
  EXPECT_NEAR(rms(randPDF(uniform(std::sqrt(3.0) * 2, 1001), U, 0, false)), 2.0, 2e-3);
  EXPECT_NEAR(rms(randPDF(parabola(2, 1001), U, 0, false)), 2.0, 2e-3);
  const auto h = randPDF(huniform(1, 1001), U, 0, false);
  EXPECT_NEAR(h.sum() / h.size(), 0.5, 1e-4);
  const auto hp = randPDF(hparabola(1, 1001), U, 0, false);
  EXPECT_LE(hp.max(), s5);
}

TEST(Distributions, MedianAndQuasiShift)
{
  const MatrixNd t = gauss(1, 5, 1001);
  // Inverts a single number with the plain mapping, as reference for the shifted results below.
  auto at = [&](double u) { return randPDF(t, MatrixNd::Constant(1, 1, u), 0, false)[0]; };
  MatrixNd U(3, 2);
  // Column 0 holds the median and the two quartiles, which for a unit gaussian lie at 0 and
  // -/+0.6745. Column 1 is for the shifted case.
  U << 0.5, 0.9, 0.25, 0.3, 0.75, 0.7;
  const auto plain = randPDF(t, U, 0, false);
  EXPECT_NEAR(plain[0], 0.0, 1e-9);
  EXPECT_NEAR(plain[1], -plain[2], 1e-9);
  EXPECT_NEAR(plain[1], -0.6744897501960817, 1e-4);
  // Row 0 maps to the median; the others keep their offsets from it, modulo 1:
  // 0.3 - 0.9 + 0.5 -> 0.9 and 0.7 - 0.9 + 0.5 = 0.3.
  const auto quasi = randPDF(t, U, 1, true);
  EXPECT_NEAR(quasi[0], 0.0, 1e-9);
  EXPECT_NEAR(quasi[1], at(0.9), 1e-12);
  EXPECT_NEAR(quasi[2], at(0.3), 1e-12);
}

TEST(Distributions, NumbersAtOrBeyondTheEndsAreClampedIntoTheTable)
{
  for (unsigned long n : {1000UL, 1001UL}) {
    SCOPED_TRACE(n);
    const MatrixNd t = uniform(1, n);
    MatrixNd U(4, 1);
    // The lower end, the largest double below 1, the upper end and a number beyond it. The last
    // three must all land on the upper edge without reading past the table.
    U << 0.0, std::nextafter(1.0, 0.0), 1.0, 1.5;
    const auto x = randPDF(t, U, 0, false);
    EXPECT_DOUBLE_EQ(x[0], -1.0);
    for (int i = 1; i < 4; ++i)
      EXPECT_NEAR(x[i], 1.0, 1e-9) << i;
  }
}

TEST(Distributions, SteepAndHardEdgesKeepTheFlatTopShape)
{
  // Rise 0 puts the edges x = +-0.5 on sample points; rise 0.001 underflows to exactly zero
  // density in the tails; rise 0.005 lets the density grow by e^3 from point to point.
  const MatrixNd U = grid(20000);
  for (double rise : {0.0, 0.001, 0.005}) {
    SCOPED_TRACE(rise);
    const MatrixNd t = plateau(1, rise, 1001);
    // Checked before sampling, since a single undefined density would spoil the whole cumulative
    // sum.
    for (Eigen::Index i = 0; i < t.rows(); ++i)
      ASSERT_TRUE(std::isfinite(t(i, 1))) << "row " << i;
    const auto x = randPDF(t, U, 0, false);
    EXPECT_LE(std::abs(x).max(), 0.52);
    // The flat top has a full length of 1, whose rms is 1 / sqrt(12) whatever the rise.
    EXPECT_NEAR(rms(x), 1.0 / std::sqrt(12.0), 1e-4);
  }
  EXPECT_EQ(plateau(1, 0.001, 1001)(0, 1), 0.0);
}

TEST(Distributions, TablesThatCannotBeInvertedGiveNaNAndAnErrorLine)
{
  MatrixNd negative = uniform(1, 11);
  // A negative density would make the cumulative sum fall, and then one number could belong to
  // several coordinates.
  negative(5, 1) = -10;
  MatrixNd flat = uniform(1, 11);
  flat.col(1).setZero();
  flat(5, 1) = 1;   // one peak: two distinct cumulative steps, three points
  MatrixNd zero = uniform(1, 11);
  zero.col(1).setZero();
  struct Case {
    const char *name;
    MatrixNd table;
    unsigned long column;
    const char *message;
  } cases[] = {
      {"two points", uniform(1, 2), 0, "fewer than three usable points"},
      {"one point", uniform(1, 1), 0, "negative or undefined densities"},
      {"zero density", zero, 0, "fewer than three usable points"},
      {"negative density", negative, 0, "negative or undefined densities"},
      {"three columns", MatrixNd::Zero(5, 3), 0, "two columns"},
      {"column out of range", uniform(1, 11), 2, "column 2 is out of range"},
  };
  // Two columns, so the request for column 2 is the first one out of range.
  MatrixNd U(3, 2);
  U << 0.1, 0.2, 0.5, 0.6, 0.9, 0.95;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::valarray<double> x;
    const std::string err = captured_errors([&] { x = randPDF(c.table, U, c.column, false); });
    EXPECT_NE(err.find("error: randPDF: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // A failure keeps the length of one value per row of U, so callers that index the result stay
    // within bounds and see NaN.
    ASSERT_EQ(x.size(), 3u);
    for (double v : x)
      EXPECT_TRUE(std::isnan(v));
  }
  // A single peak still has three usable points.
  const std::string err = captured_errors([&] { randPDF(flat, U, 0, false); });
  EXPECT_EQ(err, "");
}
