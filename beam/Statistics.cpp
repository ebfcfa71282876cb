#include "beam/Statistics.hh"

#include <algorithm>
#include <cmath>
#include <limits>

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

Extents extents_of(double *values, size_t n, size_t m)
{
  Extents e;
  if (m == 0)
    return e;
  e.max = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i)
    if (values[i] > e.max)
      e.max = values[i];
  const size_t below = n - m;
  const double last = double(m - 1);
  const size_t k90 = below + size_t(0.9 * last), k99 = below + size_t(0.99 * last),
               k999 = below + size_t(0.999 * last);
  double *end = values + n;
  // Each selection leaves the larger values behind its position, so the next one only
  // looks there: the top tenth, then the top hundredth.
  std::nth_element(values, values + k90, end);
  if (k90 < k99)
    std::nth_element(values + k90 + 1, values + k99, end);
  if (k99 < k999)
    std::nth_element(values + k99 + 1, values + k999, end);
  e.q90 = values[k90];
  e.q99 = values[k99];
  e.q999 = values[k999];
  return e;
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
  double *w = work.data();
  parallel_for(threads_for(n), size_t(0), 3 * n, [w](size_t, size_t i0, size_t i1) {
    std::fill(w + i0, w + i1, -std::numeric_limits<double>::infinity());
  });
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
