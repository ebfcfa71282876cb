/*
 * Checks the matrices of quasi-random, uniform and Gaussian numbers, one point per row. The
 * sequence tests compare qrand() with known fractions, with GSL's own generator and with itself,
 * since its points must not depend on earlier calls or on the thread count. The randu() test does
 * depend on shared state, the global engine, so it seeds that engine first and steps a twin beside
 * it. Later tests cover the Gaussian mapping, oversized counts and the column deviation.
 */
#include "beam/QuasiRandom.hh"
#include "core/Messages.hh"
#include "core/Random.hh"
#include "support/test_support.hh"

#include <gsl/gsl_qrng.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>

using test_support::captured_errors;

namespace {

// The interval is half open, so 1 itself fails, and so does NaN, for which both comparisons are
// false.
bool in_unit_interval(const MatrixNd &m) { return (m.array() >= 0).all() && (m.array() < 1).all(); }

} // namespace

TEST(QuasiRandom, HaltonPointsAreTheSameOnEveryCall)
{
  MatrixNd expected(4, 2);
  // Point i, counted from 1, mirrors the digits of i about the radix point, in base 2 for the
  // first column and base 3 for the second. Point 4 is 100 in base 2, giving 1/8, and 11 in base
  // 3, giving 1/3 + 1/9 = 4/9.
  expected << 0.5, 1.0 / 3, 0.25, 2.0 / 3, 0.75, 1.0 / 9, 0.125, 4.0 / 9;
  for (int call = 0; call < 2; ++call) {
    const MatrixNd q = qrand(4, 2, "halton");
    ASSERT_EQ(q.rows(), 4);
    ASSERT_EQ(q.cols(), 2);
    EXPECT_TRUE(q.isApprox(expected, 1e-15)) << q;
  }
  EXPECT_EQ(qrand(4, 2), qrand(4, 2, "halton"));
}

// The Halton points are computed from their index, row by row on the thread pool: they
// are GSL's generator's points bit for bit, in every dimension it offers and for any
// thread count.
TEST(QuasiRandom, HaltonRowsAreTheSequenceGeneratorsPointsForAnyThreadCount)
{
  const struct {
    size_t N, M;
  } cases[] = {{100000, 7}, {300, 1229}};
  for (const auto &c : cases) {
    std::unique_ptr<gsl_qrng, void (*)(gsl_qrng *)> g(gsl_qrng_alloc(gsl_qrng_halton, unsigned(c.M)),
                                                      gsl_qrng_free);
    MatrixNd expected(c.N, c.M);
    // The generator writes c.M consecutive doubles through the row pointer, which relies on the
    // matrix storing each row contiguously.
    for (size_t i = 0; i < c.N; ++i)
      gsl_qrng_get(g.get(), expected.row(Eigen::Index(i)).data());
    for (size_t threads : {size_t(1), size_t(3), HLV::max_number_of_threads}) {
      const test_support::ThreadCount count(threads);
      const MatrixNd q = qrand(c.N, c.M, "halton");
      ASSERT_EQ(std::memcmp(q.data(), expected.data(), sizeof(double) * c.N * c.M), 0)
          << c.N << " x " << c.M << ", " << threads << " threads";
    }
  }
}

TEST(QuasiRandom, EverySequenceIsDeterministicAndInTheUnitCube)
{
  for (const char *name : {"halton", "reversehalton", "niederreiter", "sobol"}) {
    SCOPED_TRACE(name);
    const std::string err = captured_errors([&] {
      const MatrixNd a = qrand(200, 5, name);
      EXPECT_EQ(a, qrand(200, 5, name));
      EXPECT_TRUE(in_unit_interval(a));
      // Differing from the Halton points shows that the name really selected another sequence and
      // did not fall back.
      if (std::string(name) != "halton") {
        EXPECT_NE(a, qrand(200, 5, "halton"));
      }
    });
    EXPECT_EQ(err, "");
  }
}

TEST(QuasiRandom, UnknownNamesFallBackToHalton)
{
  for (const char *name : {"Halton", "", "sobel"}) {
    MatrixNd q;
    const std::string err = captured_errors([&] { q = qrand(5, 2, name); });
    EXPECT_EQ(err, "error: '" + std::string(name) +
                       "' distribution is unknown, using 'halton' instead. Alternative options are "
                       "'reversehalton', 'niederreiter', and 'sobol'.\n");
    EXPECT_EQ(q, qrand(5, 2, "halton"));
  }
}

TEST(QuasiRandom, DimensionsTheSequenceDoesNotOfferGiveAnEmptyMatrix)
{
  // The cases sit on both sides of each limit, such as 12 and 13 for niederreiter. Zero dimensions
  // are refused too, whereas zero points, tested at the end, give an empty matrix that keeps its
  // three columns.
  struct Case {
    const char *name;
    size_t dim;
    bool ok;
  } cases[] = {{"halton", 1229, true},      {"halton", 1230, false},     {"reversehalton", 1230, false},
               {"niederreiter", 12, true}, {"niederreiter", 13, false}, {"sobol", 40, true},
               {"sobol", 41, false},       {"halton", 0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.dim));
    MatrixNd q;
    const std::string err = captured_errors([&] { q = qrand(3, c.dim, c.name); });
    if (c.ok) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(q.rows(), 3);
      EXPECT_EQ(q.cols(), static_cast<Eigen::Index>(c.dim));
    } else {
      EXPECT_NE(err.find("error: qrand: the '" + std::string(c.name) + "' sequence offers dimensions 1 to"),
                std::string::npos)
          << err;
      EXPECT_EQ(q.size(), 0);
    }
  }
  const MatrixNd none = qrand(4, 0);
  EXPECT_EQ(none.rows(), 4);
  EXPECT_EQ(none.cols(), 0);
  EXPECT_EQ(qrand(0, 3).rows(), 0);
  EXPECT_EQ(qrand(0, 3).cols(), 3);
}

TEST(QuasiRandom, RanduIsColumnMajorFromAPrivateEngineSeededByOneGlobalDraw)
{
  HLV::rng_set("mt19937");
  HLV::rng_set_seed(42);
  std::mt19937 global(42);
  const MatrixNd U = randu(3, 2);
  // The twin's first output seeds the private engine. The column loop must be the outer one to
  // draw the values in the order in which randu() fills them.
  std::mt19937 priv(static_cast<uint32_t>(global()));
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(U(i, j), (std::generate_canonical<double, 53>(priv))) << i << "," << j;
  EXPECT_EQ(HLV::rng_get_value(), global());   // exactly one global output was used
  const MatrixNd empty = randu(0, 4);
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_EQ(empty.cols(), 4);
  // An empty matrix still uses up one global output: the comma expression discards that one and
  // compares the next.
  EXPECT_EQ(HLV::rng_get_value(), (global(), global()));

  HLV::rng_set_seed(7);
  const MatrixNd a = randu(50, 3);
  HLV::rng_set_seed(7);
  EXPECT_EQ(a, randu(50, 3));
  EXPECT_NE(a, randu(50, 3));
  EXPECT_TRUE(in_unit_interval(a));
}

TEST(QuasiRandom, QrandnMapsThePointsThroughTheUnitGaussian)
{
  const MatrixNd one = qrandn(1, 2);
  EXPECT_NEAR(one(0, 0), 0.0, 1e-9);                    // first coordinate 0.5
  EXPECT_NEAR(one(0, 1), -0.4307272992954576, 1e-4);    // Phi^-1(1/3)
  const MatrixNd n = qrandn(4000, 2);
  EXPECT_EQ(n, qrandn(4000, 2));
  for (int c = 0; c < 2; ++c) {
    const double mean = n.col(c).mean();
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(n.get_std_column(c), 1.0, 0.01);
  }
  EXPECT_LE(n.cwiseAbs().maxCoeff(), 5.0);
}

TEST(QuasiRandom, CountsBeyondWhatAMatrixIndexesAreAllocationFailures)
{
  const size_t huge = static_cast<size_t>(-1);
  EXPECT_THROW(qrand(huge, 2), std::bad_alloc);
  EXPECT_THROW(randu(3, huge), std::bad_alloc);
  // With a 64-bit size_t this count is 2^63, one more than the largest signed Eigen::Index.
  EXPECT_THROW(qrandn(huge / 2 + 1, 1), std::bad_alloc);
}

TEST(QuasiRandom, StdColumn)
{
  MatrixNd m(3, 2);
  // Column 0 is 1, 2, 3, whose squared deviations sum to 2; divided by n - 1 = 2 that gives
  // exactly 1. A single row yields 0, and a column that does not exist yields NaN.
  m << 1, 5, 2, 5, 3, 5;
  EXPECT_DOUBLE_EQ(m.get_std_column(0), 1.0);
  EXPECT_DOUBLE_EQ(m.get_std_column(1), 0.0);
  EXPECT_EQ(MatrixNd(MatrixNd::Constant(1, 1, 3.0)).get_std_column(0), 0.0);
  EXPECT_TRUE(std::isnan(m.get_std_column(2)));
}
