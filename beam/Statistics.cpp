#include "beam/Statistics.hh"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

namespace {

double plane_emittance(const Covariance<6> &s, size_t a, size_t b)
{
  return std::sqrt(s[a][a] * s[b][b] - s[a][b] * s[a][b]);
}

double dispersion_free_determinant(const Covariance<6> &s, size_t a, size_t b)
{
  const double saa = s[a][a], sbb = s[b][b], sab = s[a][b];
  const double sa5 = s[a][5], sb5 = s[b][5], s55 = s[5][5];
  return ((saa * sbb) * s55 - (sab * sab) * s55) - (saa * sb5) * sb5 + ((sab + sab) * sa5) * sb5 -
         (sa5 * sa5) * sbb;
}

} // namespace

double stats_wcovariance_m(const double *w, size_t wstride, const double *a, size_t astride,
                           const double *b, size_t bstride, size_t n, double mean_a,
                           double mean_b)
{
  double S = 0.0, W = 0.0, Q = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double wi = w[i * wstride];
    if (!(wi > 0.0))
      continue;
    S += ((a[i * astride] - mean_a) * wi) * (b[i * bstride] - mean_b);
    W += wi;
    Q += wi * wi;
  }
  return (S * W) / (W * W - Q);
}

namespace {

// The values at positions k[0] <= k[1] <= k[2] of values[0 … n−1] sorted ascending, by
// selection.  Each selection leaves the larger values behind its position, so the next one
// only looks there: the top tenth, then the top hundredth.
std::array<double, 3> select_positions(double *values, size_t n, const std::array<size_t, 3> &k)
{
  double *end = values + n;
  std::nth_element(values, values + k[0], end);
  if (k[0] < k[1])
    std::nth_element(values + k[0] + 1, values + k[1], end);
  if (k[1] < k[2])
    std::nth_element(values + k[1] + 1, values + k[2], end);
  return {values[k[0]], values[k[1]], values[k[2]]};
}

} // namespace

Extents extents_of(double *values, size_t n, size_t m)
{
  if (m == 0)
    return Extents();
  const double last = double(m - 1);
  // Positions in the whole array, the placeholders coming first.
  std::array<size_t, 3> k = {size_t(0.9 * last), size_t(0.99 * last), size_t(0.999 * last)};
  for (size_t &position : k)
    position += n - m;
  // A spaced sample of the values gives a threshold safely below the 0.9 order statistic;
  // the selections then run on a copy of the values at or above it (an eighth or so)
  // instead of on all n.  A copy that turns out to miss that order statistic, or values
  // with a NaN (which has no place in the order), leave the selections to the whole array.
  constexpr size_t sample_size = 4096;
  std::array<double, sample_size> sample;
  const size_t stride = n / sample_size;
  // Small arrays and sampled NaN go the whole way at once.
  bool whole = n < 4 * sample_size;
  for (size_t j = 0; j < sample_size && !whole; ++j)
    whole = std::isnan(sample[j] = values[j * stride]);
  double max = -std::numeric_limits<double>::infinity();
  if (!whole) {
    const size_t margin = sample_size / 32 + 16;
    const size_t rank = (k[0] * sample_size) / n;
    const size_t s = rank > margin ? rank - margin : 0;
    std::nth_element(sample.begin(), sample.begin() + s, sample.end());
    const double threshold = sample[s];
    std::vector<double> top;
    top.reserve(n - k[0] + 2 * margin * stride);
    bool has_nan = false;
    for (size_t i = 0; i < n; ++i) {
      const double v = values[i];
      if (v > max)
        max = v;
      has_nan |= v != v;
      if (v >= threshold)
        top.push_back(v);
    }
    // With no NaN every value below the threshold (placeholders included) is below all
    // those copied.
    const size_t skipped = n - top.size();
    if (!has_nan && skipped <= k[0]) {
      for (size_t &position : k)
        position -= skipped;
      const std::array<double, 3> q = select_positions(top.data(), top.size(), k);
      return {max, q[0], q[1], q[2]};
    }
  } else {
    for (size_t i = 0; i < n; ++i)
      if (values[i] > max)
        max = values[i];
  }
  const std::array<double, 3> q = select_positions(values, n, k);
  return {max, q[0], q[1], q[2]};
}

double symmetric_determinant(const Eigen::MatrixXd &m)
{
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m, Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success)
    return 0.0;
  return solver.eigenvalues().prod();
}

namespace {

// A selection smaller than one block is not worth a hand-off to the pool (a one-particle
// run samples after every element).
size_t threads_for(size_t n) { return n < statistics_detail::block_size ? 1 : HLV::number_of_threads; }

} // namespace

ExtentCollector::ExtentCollector(std::vector<double> &work_, size_t n_) : work(work_), n(n_)
{
  work.resize(3 * n);
}

TransverseExtents ExtentCollector::finish(size_t count)
{
  TransverseExtents e;
  Extents *out[3] = {&e.r, &e.x, &e.y};
  // The three selections are independent: one task each.
  parallel_for(std::min<size_t>(3, threads_for(n)), size_t(0), size_t(3),
               [&](size_t, size_t k0, size_t k1) {
                 for (size_t k = k0; k < k1; ++k)
                   *out[k] = extents_of(work.data() + k * n, n, count);
               });
  for (double *v : {&e.r.max, &e.r.q90, &e.r.q99, &e.r.q999})
    *v = std::sqrt(*v);
  return e;
}

PlaneEmittances plane_emittances(const Covariance<6> &s)
{
  PlaneEmittances e;
  e.x = plane_emittance(s, 0, 1), e.y = plane_emittance(s, 2, 3), e.z = plane_emittance(s, 4, 5);
  e.dispersive = s[5][5] != 0.0;
  e.x0 = e.dispersive ? std::sqrt(dispersion_free_determinant(s, 0, 1) / s[5][5]) : e.x;
  e.y0 = e.dispersive ? std::sqrt(dispersion_free_determinant(s, 2, 3) / s[5][5]) : e.y;
  return e;
}

double abs_determinant(const Covariance<6> &s, size_t dim)
{
  Eigen::MatrixXd m(dim, dim);
  for (size_t r = 0; r < dim; ++r)
    for (size_t c = 0; c < dim; ++c)
      m(r, c) = s[r][c];
  // The eigen-solver may report success on a matrix holding NaN; such a block has no
  // determinant either.
  if (!m.allFinite())
    return 0.0;
  return std::abs(symmetric_determinant(m));
}
