#include "src-numtools/Landau.hh"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

struct Point {
  double u, expected, tol;
};

} // namespace

TEST(Landau, QuantileAtTheTableNodesAndAcrossTheTails)
{
  const std::vector<Point> points = {
      {0.007, -2.204365, 1e-12},      {0.07, -1.318229, 1e-12},   {0.5, 1.35578, 1e-12},
      {0.8, 5.76761, 1e-12},          {0.9, 11.649285, 1e-12},    {0.006999, -2.20440, 5e-6},
      {0.981, 56.12332, 5e-6},        {0.0, -4.318014723746887, 1e-14},
      {1e-12, -4.318014723746887, 1e-14}};
  for (const Point &p : points) EXPECT_NEAR(landaur(p.u), p.expected, p.tol) << p.u;

  const double at = landaur(0.999), above = landaur(std::nextafter(0.999, 1.0));
  EXPECT_LT(std::fabs(at - above) / at, 1e-5);
  EXPECT_NE(at, above); // the two upper-tail forms meet here
  EXPECT_TRUE(std::isfinite(landaur(1.0)));
  EXPECT_TRUE(std::isnan(landaur(std::numeric_limits<double>::quiet_NaN())));
}

// The quantile table comes from GSL's Landau generator; it must be the quantile of the
// distribution that GSL's density integrates to.
TEST(Landau, QuantileTableAgreesWithTheDistributionFunction)
{
  for (int k = 7; k <= 980; k += 13)
    EXPECT_NEAR(landau_cdf(landaur(k / 1000.0)), k / 1000.0, 2e-6 * (k / 1000.0 < 0.9 ? 1 : 0.1)) << k;
  double previous = -10;
  for (double u = 0.0005; u < 1; u += 0.0005) {
    EXPECT_GT(landaur(u), previous) << u;
    previous = landaur(u);
  }
}

TEST(Landau, DistributionFunctionIsTheIntegralOfTheDensity)
{
  EXPECT_NEAR(landau_cdf(1.35578), 0.5, 1e-6); // the median
  EXPECT_EQ(landau_cdf(-20), 0.0);
  EXPECT_NEAR(landau_cdf(std::numeric_limits<double>::infinity()), 1.0, 1e-6);
  for (double x : {-3.0, -0.5, 2.0, 30.0, 250.0, 2e4}) {
    const double h = 1e-4 * std::max(1.0, std::fabs(x));
    EXPECT_NEAR((landau_cdf(x + h) - landau_cdf(x - h)) / (2 * h), landau_pdf(x), 1e-6 * landau_pdf(x) + 1e-12) << x;
  }
  EXPECT_NEAR(1 - landau_cdf(1e6), 1e-6, 2e-7); // the 1/lambda tail
}

TEST(Landau, CoarseQuantile)
{
  const std::vector<Point> points = {
      {3 / 118.836, -1.79583, 1e-9},          {94 / 118.836, 5.49312, 1e-9},
      {0.79124 + 95 / 486.178, 78.8148, 1e-9}, {0.79124 + 96 / 486.178, 92.61047, 1e-9},
      {0.002, -std::sqrt(-std::log(0.002)), 1e-15},
      {1e-12, -std::sqrt(-std::log(1e-9)), 1e-15},
      {0.996, 200 / 0.996, 1e-12}};
  for (const Point &p : points) EXPECT_NEAR(landau(p.u), p.expected, p.tol) << p.u;
  // Close to the fine quantile everywhere inside, and rising with u.
  double previous = -10;
  for (double u = 0.004; u < 0.994; u += 0.001) {
    EXPECT_NEAR(landau(u), landaur(u), 1e-2 * std::max(1.0, std::fabs(landaur(u)))) << u;
    EXPECT_GT(landau(u), previous) << u;
    previous = landau(u);
  }
}

TEST(Landau, MeanAndRejectionBound)
{
  EXPECT_DOUBLE_EQ(lambda_mean(0, 1), -0.2);
  EXPECT_NEAR(lambda_mean(0.5, 0.1), -0.5 + std::log(10.0) - 0.2, 1e-15);
  EXPECT_NEAR(fland(0), 2.034362882855153, 1e-15);
}

// The exact Vavilov distribution against an independent evaluation: its density and
// distribution function integrated from the characteristic function by the trapezoid rule
// (steps of 0.002 up to t = 40, scipy), the quantile found by root finding.  Outside 0.01
// <= kappa <= 12 the function gives 0.
TEST(Vavilov, ValuesInEachRangeOfKappa)
{
  struct Case {
    double kappa, beta2, u, expected;
  };
  const std::vector<Case> cases = {
      {1, 0.5, 0.5, -0.99786},    {5, 0.9, 0.5, -2.94436},      {0.015, 0.5, 0.5, 1.18895},
      {0.05, 0.9, 0.1, -1.24969}, {0.3, 0.2, 0.99, 5.71598},    {0.02, 0.5, 0.999, 49.49045},
      {0.005, 0.5, 0.5, 0},       {12.5, 0.5, 0.5, 0},          {std::nan(""), 0.5, 0.5, 0}};
  for (const Case &c : cases)
    EXPECT_NEAR(vavilov(c.kappa, c.beta2, c.u), c.expected, 2e-3 * std::max(1.0, std::fabs(c.expected)))
      << c.kappa << " " << c.beta2 << " " << c.u;
  EXPECT_NE(vavilov(12, 0.5, 0.5), 0.0);
}

// The most probable value where the Landau value (lambda = -0.2228 from the mean of the
// spectrum cut at T_max, behind the published most probable loss) no longer holds: fast
// particles (beta^2 0.5 to 0.9) in layers of kappa 0.05 to 3.  The reference is the maximum
// of the density integrated from the characteristic function as above.
TEST(Vavilov, MostProbableValueBeyondTheLandauRegime)
{
  struct Case {
    double kappa, beta2, mode;
  };
  const std::vector<Case> cases = {{0.01, 0.9, -0.2433}, {0.05, 0.9, -0.3226}, {0.1, 0.9, -0.4164},
                                   {0.2, 0.5, -0.4365},  {0.2, 0.9, -0.5883},  {0.4, 0.9, -0.8823},
                                   {1.0, 0.5, -1.1522},  {1.0, 0.9, -1.5086},  {3.0, 0.9, -2.4824}};
  for (const Case &c : cases) {
    // The density is the inverse of the quantile's slope: its peak is where the slope is least.
    double least = 1e300, mode = 0.0;
    for (double u = 0.02; u < 0.9; u += 1e-4) {
      const double slope = (vavilov(c.kappa, c.beta2, u + 1e-6) - vavilov(c.kappa, c.beta2, u - 1e-6)) / 2e-6;
      if (slope < least)
        least = slope, mode = vavilov(c.kappa, c.beta2, u);
    }
    EXPECT_NEAR(mode, c.mode, 0.01) << c.kappa << " " << c.beta2;
  }
}

// Each density integrates to a quantile that rises with u, in every range and across the
// range boundaries, and stays finite when u passes the end of the grid.
TEST(Vavilov, QuantileRisesWithProbability)
{
  for (double kappa : {0.011, 0.019, 0.02, 0.05, 0.119, 0.12, 0.2, 0.219, 0.22, 0.28, 0.29, 2.0, 12.0})
    for (double beta2 : {0.01, 0.5, 0.99}) {
      double previous = -1e300;
      for (double u = 0.01; u < 1; u += 0.01) {
        const double v = vavilov(kappa, beta2, u);
        ASSERT_TRUE(std::isfinite(v)) << kappa << " " << beta2 << " " << u;
        EXPECT_GT(v, previous) << kappa << " " << beta2 << " " << u;
        previous = v;
      }
    }
}
