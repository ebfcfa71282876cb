/*
 * Checks truncated power series in two or three variables: first the tables that number the
 * monomials and list their products, then the arithmetic, lookup and printing built on them. A
 * series is an array of M coefficients, where index k belongs to the monomial with exponents E[k],
 * and each entry (k, i, j) of R says that monomial i times monomial j gives monomial k. Most
 * expected values are short series worked out by hand and compared over all the coefficients, so
 * stray terms are caught as well as wrong ones.
 */
#include "src-numtools/TPSA.hh"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using T36 = TPSA<3, 6>;
using T26 = TPSA<2, 6>;
using T31 = TPSA<3, 1>;

// Coefficient indices of x^0 ... x^6 in the three- and two-variable instances of order 6.
const std::vector<int> x_powers_3 = {0, 1, 4, 10, 20, 35, 56};
// Monomials are grouped by total degree and x^d comes first in its group, so its index is the
// number of monomials of lower degree: d(d+1)/2 here, d(d+1)(d+2)/6 with three variables.
const std::vector<int> x_powers_2 = {0, 1, 3, 6, 10, 15, 21};

// Coefficients that are not listed must be zero. The default tolerance of 0 asks for equal values,
// though -0.0 still passes for 0.0.
template <typename S>
void expect_only(const S &s, const std::vector<std::pair<int, double>> &nonzero, double tol = 0)
{
  std::vector<double> expected(S::M, 0.0);
  for (auto [k, v] : nonzero) expected[k] = v;
  for (size_t k = 0; k < S::M; ++k) EXPECT_NEAR(s[int(k)], expected[k], tol) << "coefficient " << k;
}

// Copies R into plain tuples in the order (k, i, j), which can be compared with a literal table.
template <typename S>
std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> product_table()
{
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> r;
  for (const auto &t : S::R) r.emplace_back(t.k, t.i, t.j);
  return r;
}

} // namespace

TEST(TPSA, TableSizesOfEveryInstance)
{
  // The last column counts the pairs of monomials whose total degree stays within the order. For
  // three variables and order 6 that is the number of monomials of degree up to 6 in six
  // variables, 12 choose 6 = 924.
  const std::vector<std::tuple<size_t, size_t, size_t, size_t>> sizes = {
      {T36::M, T36::E.size(), T36::R.size(), 924},
      {TPSA<3, 5>::M, TPSA<3, 5>::E.size(), TPSA<3, 5>::R.size(), 462},
      {TPSA<3, 4>::M, TPSA<3, 4>::E.size(), TPSA<3, 4>::R.size(), 210},
      {TPSA<3, 3>::M, TPSA<3, 3>::E.size(), TPSA<3, 3>::R.size(), 84},
      {T26::M, T26::E.size(), T26::R.size(), 210},
      {TPSA<2, 5>::M, TPSA<2, 5>::E.size(), TPSA<2, 5>::R.size(), 126},
      {TPSA<2, 4>::M, TPSA<2, 4>::E.size(), TPSA<2, 4>::R.size(), 70},
      {TPSA<2, 3>::M, TPSA<2, 3>::E.size(), TPSA<2, 3>::R.size(), 35},
      {T31::M, T31::E.size(), T31::R.size(), 7}};
  const std::vector<size_t> M = {84, 56, 35, 20, 28, 21, 15, 10, 4};
  for (size_t n = 0; n < sizes.size(); ++n) {
    auto [m, e, r, expected_r] = sizes[n];
    EXPECT_EQ(m, M[n]);
    EXPECT_EQ(e, M[n]);
    EXPECT_EQ(r, expected_r);
  }
  EXPECT_EQ(T36::compute_M(), 84u);
  using T22 = TPSA<2, 2>; // an instance nothing else uses builds its tables too
  // (1 + x)(1 + y) = 1 + x + y + xy, built term by term.
  T22 expected(1.0, 0);
  expected += T22(0.0, 1);
  expected += T22(0.0, {1, 1});
  EXPECT_EQ(T22(1.0, 0) * T22(1.0, 1), expected);
  EXPECT_EQ(T22::R.size(), 15u);
}

TEST(TPSA, MonomialOrder)
{
  using E = T36::Exponents;
  // Within one degree the power of the last variable grows slowest, and for a fixed power of it
  // the first variable gives way to the second.
  const std::vector<E> head = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0},
                               {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}};
  const std::vector<E> fourth = {{4, 0, 0}, {3, 1, 0}, {2, 2, 0}, {1, 3, 0}, {0, 4, 0},
                                 {3, 0, 1}, {2, 1, 1}, {1, 2, 1}, {0, 3, 1}, {2, 0, 2},
                                 {1, 1, 2}, {0, 2, 2}, {1, 0, 3}, {0, 1, 3}, {0, 0, 4}};
  for (size_t k = 0; k < head.size(); ++k) EXPECT_EQ(T36::E[k], head[k]) << k;
  // The fourth-degree group starts at 20 because 1 + 3 + 6 + 10 monomials have a lower degree.
  for (size_t k = 0; k < fourth.size(); ++k) EXPECT_EQ(T36::E[20 + k], fourth[k]) << k;
  for (int d = 0; d <= 6; ++d) {
    EXPECT_EQ(T36::E[x_powers_3[d]], (E{char(d), 0, 0}));
    EXPECT_EQ(T26::E[x_powers_2[d]], (T26::Exponents{char(d), 0}));
  }
}

TEST(TPSA, ProductTables)
{
  // Sorted by i, then j. For example {4, 1, 2} is x * y = xy, and i = 6 to 9 are cubic, so they
  // pair with the constant alone.
  const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> r23 = {
      {0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}, {5, 0, 5}, {6, 0, 6}, {7, 0, 7},
      {8, 0, 8}, {9, 0, 9}, {1, 1, 0}, {3, 1, 1}, {4, 1, 2}, {6, 1, 3}, {7, 1, 4}, {8, 1, 5},
      {2, 2, 0}, {4, 2, 1}, {5, 2, 2}, {7, 2, 3}, {8, 2, 4}, {9, 2, 5}, {3, 3, 0}, {6, 3, 1},
      {7, 3, 2}, {4, 4, 0}, {7, 4, 1}, {8, 4, 2}, {5, 5, 0}, {8, 5, 1}, {9, 5, 2}, {6, 6, 0},
      {7, 7, 0}, {8, 8, 0}, {9, 9, 0}};
  using T23 = TPSA<2, 3>;
  EXPECT_EQ(product_table<T23>(), r23);
  const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> r31 = {
      {0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}};
  EXPECT_EQ(product_table<T31>(), r31);
  const auto r36 = product_table<T36>();
  const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> i1 = {
      {1, 1, 0}, {4, 1, 1}, {5, 1, 2}, {7, 1, 3}, {10, 1, 4}};
  // The 84 products with the constant monomial come first, so the entries for i = 1 start at 84.
  EXPECT_EQ(std::vector(r36.begin() + 84, r36.begin() + 89), i1);
}

TEST(TPSA, ProductsOfLinearSeries)
{
  const T36 x(2.0, 0);
  // (2 + x)² = 4 + 4x + x², with x² at index 4.
  expect_only(x * x, {{0, 4}, {1, 4}, {4, 1}});
  T36 y = x;
  // The target is also both operands, so the product must not read coefficients it has already
  // overwritten.
  y *= y;
  EXPECT_EQ(y, x * x);
}

TEST(TPSA, QuotientIsTheTruncatedGeometricSeries)
{
  const T36 one_plus_x(1.0, 0);
  const T36 inverse = T36(1.0) / one_plus_x;
  std::vector<std::pair<int, double>> expected;
  for (int d = 0; d <= 6; ++d) expected.emplace_back(x_powers_3[d], d % 2 ? -1 : 1);
  expect_only(inverse, expected);
  // The remainder is of degree 7 and is cut off, and the coefficients are all 1 or -1, so the
  // product is exactly 1.
  EXPECT_EQ(one_plus_x * inverse, T36(1.0));

  const T26 inverse2 = T26(1.0) / T26(1.0, 0);
  expected.clear();
  for (int d = 0; d <= 6; ++d) expected.emplace_back(x_powers_2[d], d % 2 ? -1 : 1);
  expect_only(inverse2, expected);

  // A quotient of a series by itself, mixing all three variables.
  T36 a(1.5, 1);
  // a = 1.5 + y - 0.7z + xz.
  a += T36(0.0, 2) * T36(-0.7, 0);
  T36 self = a;
  self /= self;
  expect_only(self, {{0, 1}}, 1e-14);
}

TEST(TPSA, SquareRootIsTheTruncatedBinomialSeries)
{
  const T36 four_plus_x(4.0, 0);
  const T36 r = sqrt(four_plus_x);
  // sqrt(4 + x) = 2 sqrt(1 + x/4), so coefficient d is 2 / 4^d times the binomial coefficient of
  // 1/2 over d. For d = 2 that is 2 * (-1/8) / 16 = -1/64.
  const std::vector<double> c = {2, 1.0 / 4, -1.0 / 64, 1.0 / 512, -5.0 / 16384, 7.0 / 131072, -21.0 / 2097152};
  std::vector<std::pair<int, double>> expected;
  for (int d = 0; d <= 6; ++d) expected.emplace_back(x_powers_3[d], c[d]);
  expect_only(r, expected, 1e-16);
  expect_only(r * r, {{0, 4}, {1, 1}}, 1e-15);
}

TEST(TPSA, ConstantSeriesAndZeroDivisors)
{
  expect_only(T36(6.0) / T36(3.0), {{0, 2}});
  expect_only(sqrt(T36(9.0)), {{0, 3}});
  // A zero constant term in the divisor is not trapped: it shows as non-finite coefficients.
  const T36 q = T36(1.0) / T36(0.0, 0);
  EXPECT_FALSE(std::isfinite(q[0]));
  EXPECT_FALSE(std::isfinite(q[1]));
  const T36 s = sqrt(T36(0.0, 1));
  EXPECT_EQ(s[0], 0.0);
  // The slope of the square root is infinite at 0, which reaches the coefficient of y.
  EXPECT_FALSE(std::isfinite(s[2]));
  EXPECT_TRUE(std::isnan(sqrt(T36(-1.0, 0))[0]));
}

TEST(TPSA, ConstructionAndLookupByExponents)
{
  expect_only(T36(2.5, {0, 0, 0}), {{0, 2.5}});
  // A monomial above the order has no coefficient, so just the constant is kept.
  expect_only(T36(2.5, {7, 0, 0}), {{0, 2.5}});
  expect_only(T36(2.5, {1, 0, 1}), {{0, 2.5}, {7, 1}});
  // A variable number v sets coefficient v + 1, so 82 reaches the last one, 83, and 83 falls
  // outside and is ignored.
  expect_only(T36(2.5, size_t(83)), {{0, 2.5}});
  expect_only(T36(2.5, size_t(82)), {{0, 2.5}, {83, 1}});
  expect_only(T36::da({0, 0, 0}), {});
  expect_only(T36::da(2), {{3, 1}});

  const T36::Exponents y{0, 1, 0}, absent{7, 0, 0}, other_absent{0, 0, 9};
  T36 a(1.0, 1);
  const T36 &ca = a;
  EXPECT_EQ(ca[y], 1.0);
  EXPECT_EQ(ca[absent], 0.0);
  // Writing to an absent monomial goes to a spare slot and leaves the series as it was.
  a[absent] = 5;
  expect_only(a, {{0, 1}, {2, 1}});
  T36 b;
  // The spare slot is shared between series, so b reads the 5 written through a. It is set back to
  // 0 below to keep it out of later lookups.
  EXPECT_EQ(b[other_absent], 5.0);
  b[other_absent] = 0;
  a = 3.0;
  expect_only(a, {{0, 3}});
}

TEST(TPSA, ScalarArithmeticAndAccessors)
{
  T26 a(1.0, 0);
  a += T26(0.0, 1);
  a *= 4.0;
  a -= 1.0;
  a /= 2.0;
  // 1 + x + y becomes 4 + 4x + 4y, then 3 + 4x + 4y, then 1.5 + 2x + 2y.
  expect_only(a, {{0, 1.5}, {1, 2}, {2, 2}});
  EXPECT_EQ(a.get0(), 1.5);
  EXPECT_EQ(a.get1(), (StaticVector<2>(2, 2)));

  // get2 is the matrix of second partial derivatives.
  T36 f(0.0);
  f[T36::Exponents{2, 0, 0}] = 3;
  f[T36::Exponents{1, 0, 1}] = 5;
  f[T36::Exponents{0, 2, 0}] = -1;
  f[T36::Exponents{3, 0, 0}] = 100; // third order: not part of it
  const auto h = f.get2();
  // 3x² gives 6 on the diagonal, -y² gives -2, and 5xz gives 5 in both mirrored places.
  const double expected[3][3] = {{6, 0, 5}, {0, -2, 0}, {5, 0, 0}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(h(i, j), expected[i][j]) << i << j;
  EXPECT_EQ(T31(1.0, 0).get2(), (StaticMatrix<3, 3>()));
}

TEST(TPSA, CosineOfAFirstOrderSeries)
{
  expect_only(cos(T31(0.5, 2)), {{0, std::cos(0.5)}, {3, -std::sin(0.5)}});
}

TEST(TPSA, EqualityFollowsFloatingPointComparison)
{
  T36 a(1.0, 0), b(1.0, 0);
  // Replaces a 0.0 by a zero of the other sign; a comparison of bytes would call the series
  // different.
  b[5] = -0.0;
  EXPECT_TRUE(a == b);
  a[3] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(a == a);
  EXPECT_TRUE(a != a);
}

TEST(TPSA, PrintListsTheConstantAndTheNonZeroCoefficients)
{
  EXPECT_EQ(T36().print(), "  0.00000000000000000 0 0 0\n");
  T36 a(1.0);
  a[1] = -0.5;
  // A negative zero counts as zero and is not listed.
  a[4] = -0.0;
  EXPECT_EQ(a.print(), "  1.00000000000000000 0 0 0\n -0.50000000000000000 1 0 0\n");
  T26 wide(123.5);
  EXPECT_EQ(wide.print(), " 123.50000000000000000 0 0\n");
}

TEST(TPSA, PrintRListsEveryProductRule)
{
  const std::string r = T36::print_R();
  // A line gives the exponents of the product, then those of its two factors; the second line is 1
  // * x = x.
  EXPECT_EQ(r.substr(0, 30), "000 <- 000 000\n100 <- 000 100\n");
  EXPECT_NE(r.find("\n110 <- 100 010\n"), std::string::npos);
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 924);
  EXPECT_EQ(T26::print_R().substr(0, 12), "00 <- 00 00\n");
}
