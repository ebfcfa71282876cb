#include "beam/Statistics.hh"
#include "core/Settings.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

using bunch_test::same_bytes;
using test_support::ThreadCount;

} // namespace

TEST(Statistics, WeightedCovarianceIsUnbiasedAndSkipsUnweightedEntries)
{
  // Interleaved (a, b) pairs read with stride 2; the third pair is NaN with weight 0.
  const double ab[] = {1, 2, 3, 5, NaN, NaN, 5, 11};
  const double w[] = {1, 1, 0, 1};
  // a = 1, 3, 5 about 3; b = 2, 5, 11 about 6: Σ = (−2)(−4) + 0 + 2·5 = 18, over n − 1 = 2.
  EXPECT_DOUBLE_EQ(stats_wcovariance_m(w, 1, ab, 2, ab + 1, 2, 4, 3.0, 6.0), 9.0);
  // Weights stride over a wider array; a negative or NaN weight is skipped like 0.
  const double w2[] = {1, 7, 1, 7, -1, 7, 1, 7};
  EXPECT_DOUBLE_EQ(stats_wcovariance_m(w2, 2, ab, 2, ab, 2, 4, 3.0, 3.0), 4.0);
  const double w3[] = {1, 1, NaN, 1};
  EXPECT_DOUBLE_EQ(stats_wcovariance_m(w3, 1, ab, 2, ab + 1, 2, 4, 3.0, 6.0), 9.0);
  EXPECT_TRUE(std::isnan(stats_wcovariance_m(w, 1, ab, 2, ab, 2, 0, 0.0, 0.0)));
}

TEST(Statistics, ExtentOrderStatisticsArePositionsInTheSortedValues)
{
  struct Case {
    size_t m, k90, k99, k999;
  };
  const Case cases[] = {{1, 0, 0, 0},       {2, 0, 0, 0},       {10, 8, 8, 8},
                        {11, 9, 9, 9},      {101, 90, 99, 99},  {1001, 900, 990, 999},
                        {1002, 900, 990, 999}};
  std::mt19937 rng(3);
  for (const Case &c : cases) {
    // The values 0 … m−1 and five placeholders, shuffled: position k holds k.
    std::vector<double> v(c.m);
    std::iota(v.begin(), v.end(), 0.0);
    v.insert(v.end(), 5, -std::numeric_limits<double>::infinity());
    std::shuffle(v.begin(), v.end(), rng);
    const Extents e = extents_of(v.data(), v.size(), c.m);
    EXPECT_EQ(e.max, double(c.m - 1)) << c.m;
    EXPECT_EQ(e.q90, double(c.k90)) << c.m;
    EXPECT_EQ(e.q99, double(c.k99)) << c.m;
    EXPECT_EQ(e.q999, double(c.k999)) << c.m;
  }
  const Extents none = extents_of(nullptr, 0, 0);
  EXPECT_EQ(none.max, 0.0);
  EXPECT_EQ(none.q999, 0.0);
}

// Large arrays take their order statistics from the values above a sampled threshold:
// arrays that mislead the sample, ties, infinities and placeholders must still give the
// values at the sorted positions.
TEST(Statistics, ExtentsOfLargeArraysAreTheSortedPositions)
{
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937 rng(5);
  std::exponential_distribution<double> spread;
  struct Case {
    const char *what;
    std::vector<double> values;
    size_t placeholders;
  };
  std::vector<Case> cases;
  auto random_values = [&](size_t n) {
    std::vector<double> v(n);
    for (double &x : v)
      x = spread(rng);
    return v;
  };
  cases.push_back({"random", random_values(100000), 0});
  {
    // Every sampled position (a multiple of n / 4096) holds a large value: the threshold
    // lies far above the 0.9 order statistic.
    std::vector<double> v(100000);
    std::iota(v.begin(), v.end(), 0.0);
    for (size_t j = 0; j < 4096; ++j)
      v[j * (v.size() / 4096)] = 1e9 + double(j);
    cases.push_back({"misleading sample", v, 0});
  }
  {
    std::vector<double> v(70000, 2.5);
    std::fill(v.begin(), v.begin() + 20000, 1.0);
    cases.push_back({"ties", v, 0});
  }
  {
    std::vector<double> v = random_values(50000);
    std::fill(v.begin() + 100, v.begin() + 300, inf);
    v.insert(v.end(), 30000, -inf);
    std::shuffle(v.begin(), v.end(), rng);
    cases.push_back({"infinities and placeholders", v, 30000});
  }
  {
    std::vector<double> v(20000, -inf);
    v.insert(v.end(), 100, 3.0);
    std::shuffle(v.begin(), v.end(), rng);
    cases.push_back({"mostly placeholders", v, 20000});
  }
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    const size_t m = c.values.size() - c.placeholders;
    const double last = double(m - 1);
    const size_t below = c.placeholders;
    const Extents e = extents_of(c.values.data(), c.values.size(), m);
    EXPECT_EQ(e.max, sorted.back());
    EXPECT_EQ(e.q90, sorted[below + size_t(0.9 * last)]);
    EXPECT_EQ(e.q99, sorted[below + size_t(0.99 * last)]);
    EXPECT_EQ(e.q999, sorted[below + size_t(0.999 * last)]);
  }
}

TEST(Statistics, DeterminantOfANonFiniteBlockIsZero)
{
  Covariance<6> s{};
  for (size_t i = 0; i < 6; ++i)
    s[i][i] = double(i + 1);
  s[0][1] = s[1][0] = 0.5;
  EXPECT_NEAR(abs_determinant(s, 4), (1 * 2 - 0.25) * 3 * 4, 1e-12);
  EXPECT_NEAR(abs_determinant(s, 6), (1 * 2 - 0.25) * 3 * 4 * 5 * 6, 1e-10);
  s[5][5] = NaN;
  EXPECT_EQ(abs_determinant(s, 6), 0.0);
}

namespace {

// Values (a, b, c) per particle; particle i is selected unless i % 7 == 3, and unselected
// particles hold NaN so that any leak into the sums shows.
struct Sample {
  std::vector<double> a, b, c;
  bool selected(size_t i) const { return i % 7 != 3; }
};

Sample make_sample(size_t n)
{
  std::mt19937 rng(11);
  std::normal_distribution<double> g;
  Sample s;
  for (size_t i = 0; i < n; ++i) {
    const double u = g(rng), v = g(rng);
    const bool sel = i % 7 != 3;
    s.a.push_back(sel ? 2.0 + 3.0 * u : NaN);
    s.b.push_back(sel ? -1.0 + u - 0.5 * v : NaN);
    s.c.push_back(sel ? 1e3 + v : NaN);
  }
  return s;
}

// visited[i] receives the first value of particle i when it is visited.
SelectionMoments<3, 2> moments_of(const Sample &s, std::vector<double> *visited = nullptr)
{
  if (visited)
    visited->assign(s.a.size(), NaN);
  return selection_moments<3, 2>(
      s.a.size(), [&](size_t i) { return s.selected(i); },
      [&](size_t i, double *v) { v[0] = s.a[i], v[1] = s.b[i], v[2] = s.c[i]; },
      [&](size_t i, const double *v) {
        if (visited)
          (*visited)[i] = v[0];
      });
}

} // namespace

TEST(Statistics, SelectionMomentsMatchATwoPassReference)
{
  ThreadCount keep;
  const Sample s = make_sample(50000);
  HLV::number_of_threads = 1;
  const auto m = moments_of(s);

  // Straightforward two-pass reference over the selected particles.
  size_t n = 0;
  double sa = 0, sb = 0, sc = 0;
  for (size_t i = 0; i < s.a.size(); ++i)
    if (s.selected(i))
      ++n, sa += s.a[i], sb += s.b[i], sc += s.c[i];
  const double ma = sa / n, mb = sb / n, mc = sc / n;
  double vaa = 0, vbb = 0, vab = 0, vcc = 0;
  for (size_t i = 0; i < s.a.size(); ++i)
    if (s.selected(i)) {
      vaa += (s.a[i] - ma) * (s.a[i] - ma), vbb += (s.b[i] - mb) * (s.b[i] - mb);
      vab += (s.a[i] - ma) * (s.b[i] - mb), vcc += (s.c[i] - mc) * (s.c[i] - mc);
    }
  ASSERT_EQ(m.count, n);
  EXPECT_NEAR(m.mean[0], ma, 1e-12);
  EXPECT_NEAR(m.mean[2], mc, 1e-9);
  EXPECT_NEAR(m.var[0], vaa / (n - 1), 1e-10);
  EXPECT_NEAR(m.cov[1][1], vbb / (n - 1), 1e-10);
  EXPECT_NEAR(m.cov[0][1], vab / (n - 1), 1e-10);
  EXPECT_EQ(m.cov[1][0], m.cov[0][1]);
  EXPECT_NEAR(m.var[2], vcc / (n - 1), 1e-10);
}

TEST(Statistics, SelectionMomentsAreBitIdenticalAcrossThreadCounts)
{
  ThreadCount keep;
  const Sample s = make_sample(100003);
  std::vector<double> expected(s.a.size(), NaN);  // only the selected ones are visited
  for (size_t i = 0; i < s.a.size(); ++i)
    if (s.selected(i))
      expected[i] = s.a[i];
  HLV::number_of_threads = 1;
  const auto one = moments_of(s);
  for (size_t threads : {2, 3, 8}) {
    HLV::number_of_threads = threads;
    std::vector<double> visited;
    const auto many = moments_of(s, &visited);
    EXPECT_EQ(std::memcmp(&one, &many, sizeof one), 0) << threads << " threads";
    for (size_t i = 0; i < s.a.size(); ++i)
      ASSERT_TRUE(same_bytes(visited[i], expected[i])) << threads << " threads, particle " << i;
  }
}

TEST(Statistics, MomentsOfTinySelections)
{
  const double values[] = {4.0, 5.0};
  auto run = [&](size_t selected) {
    return selection_moments<1, 1>(
        2, [&](size_t i) { return i < selected; },
        [&](size_t i, double *v) { v[0] = values[i]; }, [](size_t, const double *) {});
  };
  const auto none = run(0);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.mean[0], 0.0);
  const auto one = run(1);
  EXPECT_EQ(one.mean[0], 4.0);
  EXPECT_TRUE(std::isnan(one.var[0]));  // n − 1 = 0
}

// Equal values, over several blocks and any thread count, have that value as their mean
// and no spread at all: a sum divided by the count rounds next to it.
TEST(Statistics, EqualValuesHaveExactlyZeroSecondMoments)
{
  ThreadCount keep;
  const double a = std::sqrt(120000.0 * 120000.0 + 938.272 * 938.272), b = 0.1;
  for (size_t threads : {1, 3, 8}) {
    HLV::number_of_threads = threads;
    const auto m = selection_moments<2, 2>(
        20011, [](size_t i) { return i % 5 != 2; },
        [&](size_t, double *v) { v[0] = a, v[1] = b; }, [](size_t, const double *) {});
    EXPECT_EQ(m.mean[0], a) << threads;
    EXPECT_EQ(m.mean[1], b) << threads;
    EXPECT_EQ(m.var[0], 0.0) << threads;
    EXPECT_EQ(m.var[1], 0.0) << threads;
    EXPECT_EQ(m.cov[0][1], 0.0) << threads;
  }
}

namespace {

struct XY {
  double x, y;
  bool selected;
};

// The exact extents of the selected particles' r, |x| and |y|, by sorting.
TransverseExtents sorted_extents(const std::vector<XY> &p)
{
  std::vector<double> r, x, y;
  for (const XY &q : p)
    if (q.selected) {
      r.push_back(std::sqrt(q.x * q.x + q.y * q.y)), x.push_back(std::abs(q.x)), y.push_back(std::abs(q.y));
    }
  auto of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const double last = double(v.size() - 1);
    return Extents{v.back(), v[size_t(0.9 * last)], v[size_t(0.99 * last)], v[size_t(0.999 * last)]};
  };
  return {of(r), of(x), of(y)};
}

} // namespace

// The statistics pass keeps only the values above a threshold taken from a sample of the
// particles: bunches whose sample misleads it (a halo exactly where the sample looks, the
// particles ordered by size) must still give the values at the sorted positions, on any
// number of threads.
TEST(Statistics, ExtentsOfAStatisticsPassAreTheSortedPositions)
{
  ThreadCount keep;
  std::mt19937 rng(17);
  std::normal_distribution<double> g;
  const size_t n = 100003;
  struct Case {
    const char *what;
    std::vector<XY> particles;
  };
  std::vector<Case> cases;
  std::vector<XY> gaussian(n);
  for (size_t i = 0; i < n; ++i)
    gaussian[i] = {g(rng), 2.0 * g(rng), i % 9 != 4};
  cases.push_back({"gaussian, some unselected", gaussian});
  std::vector<XY> halo = gaussian;
  for (size_t j = 0; j < ExtentCollector::sample_size; ++j)
    halo[j * (n / ExtentCollector::sample_size)] = {1e3 + double(j), -1e3, true};
  cases.push_back({"halo on the sampled particles", halo});
  std::vector<XY> ordered = gaussian;
  std::sort(ordered.begin(), ordered.end(), [](const XY &a, const XY &b) { return std::abs(a.x) < std::abs(b.x); });
  cases.push_back({"ordered by |x|", ordered});
  std::vector<XY> ties(n, XY{1.5, -0.5, true});
  for (size_t i = 0; i < n; i += 3)
    ties[i] = {-2.0, 0.25, true};
  cases.push_back({"ties", ties});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const TransverseExtents want = sorted_extents(c.particles);
    for (size_t threads : {1, 3, 8}) {
      HLV::number_of_threads = threads;
      std::vector<double> work;
      TransverseExtents e;
      const auto m = particle_statistics<3, 1, 1>(
          c.particles.data(), c.particles.size(), [](const XY &q) { return q.selected; },
          [](const XY &q, double *v) { v[0] = q.x, v[1] = 0.0, v[2] = q.y; }, work, e);
      EXPECT_GT(m.count, 0u);
      for (auto [got, expected] : {std::pair{e.r, want.r}, {e.x, want.x}, {e.y, want.y}}) {
        EXPECT_EQ(got.max, expected.max) << threads;
        EXPECT_EQ(got.q90, expected.q90) << threads;
        EXPECT_EQ(got.q99, expected.q99) << threads;
        EXPECT_EQ(got.q999, expected.q999) << threads;
      }
    }
  }
}

// Blocks that kept their values above thresholds of their own (a row's chunks, each from
// its own size) are selected among from the highest of them: the values of blocks with
// lower ones that lie below it count as left out, whatever the length of a block's run of
// kept values (not a multiple of the eight values a vector unit takes at once).  A kept
// NaN has no place in the order: the selection gives up.
TEST(Statistics, ExtentsOfBlocksWithThresholdsOfTheirOwnAreTheSortedPositions)
{
  ThreadCount keep_threads;
  using statistics_detail::block_size;
  std::mt19937 rng(41);
  std::normal_distribution<double> g;
  const size_t n = 5 * block_size + 77;
  std::vector<XY> p(n);
  for (XY &q : p)
    q = {g(rng), 0.5 * g(rng), true};
  // Thresholds on r², |x| and |y|, the highest still below each 0.9 order statistic.
  const double levels[3][3] = {{1.0, 0.8, 0.4}, {2.0, 1.2, 0.6}, {0.5, 0.3, 0.1}};
  // The scratch of an earlier selection, whose values past a block's kept ones would top
  // every order.
  const auto collect = [&](std::vector<double> &work) {
    work.assign(3 * n, 1e300);
    ExtentCollector c(work, n);
    for (size_t b = 0; b * block_size < n; ++b) {
      ExtentCollector::BlockKeep k = c.block_keep(b);
      std::copy(levels[b % 3], levels[b % 3] + 3, k.kept.threshold);
      for (size_t i = b * block_size; i < std::min(n, (b + 1) * block_size); ++i)
        ExtentCollector::add(k, p[i].x, p[i].y);
      c.kept_block(b, k);
    }
    return c;
  };
  const TransverseExtents want = sorted_extents(p);
  for (size_t threads : {1, 3}) {
    HLV::number_of_threads = threads;
    std::vector<double> work;
    ExtentCollector c = collect(work);
    TransverseExtents e;
    ASSERT_TRUE(c.finish(n, e)) << threads;
    for (auto [got, expected] : {std::pair{e.r, want.r}, {e.x, want.x}, {e.y, want.y}}) {
      EXPECT_EQ(got.max, expected.max) << threads;
      EXPECT_EQ(got.q90, expected.q90) << threads;
      EXPECT_EQ(got.q99, expected.q99) << threads;
      EXPECT_EQ(got.q999, expected.q999) << threads;
    }
  }
  p[block_size + 5].x = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> work;
  ExtentCollector c = collect(work);
  TransverseExtents e;
  EXPECT_FALSE(c.finish(n, e));
}

// The block sums are shifted by each block's first value: a first value far out in the
// distribution must not cost the spread its accuracy.
TEST(Statistics, AFarOutFirstValueKeepsTheSpreadAccurate)
{
  std::mt19937 rng(23);
  std::normal_distribution<double> g;
  std::vector<double> a(20000);
  for (double &x : a)
    x = 1e3 + g(rng);
  for (size_t b = 0; b < a.size(); b += statistics_detail::block_size)
    a[b] = 1e9;  // the first value of every block
  long double sum = 0.0L, squares = 0.0L;  // the reference in extended precision
  for (double x : a)
    sum += x;
  const long double mean = sum / a.size();
  for (double x : a)
    squares += (x - mean) * (x - mean);
  const double var = double(squares / (a.size() - 1));
  const auto m = selection_moments<1, 1>(
      a.size(), [](size_t) { return true; }, [&](size_t i, double *v) { v[0] = a[i]; },
      [](size_t, const double *) {});
  EXPECT_NEAR(m.mean[0], double(mean), 1e-11 * double(mean));
  EXPECT_NEAR(m.var[0], var, 1e-9 * var);
}
