#include "beam/Distributions.hh"
#include "core/HugePages.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_spline.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

// Simpson sum of d[0..n-1] with unit spacing; an even count closes with the integral of
// the parabola through the last three points over the last interval.
double index_space_simpson(const MatrixNd &table)
{
  const Eigen::Index n = table.rows();
  auto d = [&](Eigen::Index k) { return table(k, 1); };
  if (n == 1)
    return 0.0;
  if (n == 2)
    return (d(0) + d(1)) / 2.0;
  double S = 0.0;
  for (Eigen::Index k = 0; 2 * k + 2 <= n - 1; ++k)
    S += (d(2 * k) + 4.0 * d(2 * k + 1) + d(2 * k + 2)) / 3.0;
  if (n % 2 == 0)
    S += (5.0 * d(n - 1) + 8.0 * d(n - 2) - d(n - 3)) / 12.0;
  return S;
}

// n equally spaced points on [lo, hi] with the density `f`, normalised in index space.
template <typename Density>
MatrixNd make_table(double lo, double hi, unsigned long n, Density f)
{
  MatrixNd table = zero_matrix(n, 2);
  if (n == 0)
    return table;
  const double last = static_cast<double>(n - 1);
  for (unsigned long i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    const double x = (k * hi + (last - k) * lo) / last;
    table(i, 0) = x;
    table(i, 1) = f(x);
  }
  const double S = index_space_simpson(table);
  table.col(1) /= S;
  return table;
}

auto gaussian_density(double sigma)
{
  return [sigma](double x) { return std::exp(-0.5 * (x / sigma) * (x / sigma)) / (2.5066282746310002 * sigma); };
}

auto generalized_gaussian_density(double sigma, double p)
{
  const double alpha = sigma * 1.4142135623730951;
  const double norm = p / (alpha * 2.0 * gsl_sf_gamma(1.0 / p));
  return [alpha, p, norm](double x) { return std::exp(-std::pow(std::fabs(x) / alpha, p)) * norm; };
}

// A rise of 0 is a hard edge: the edge point itself gets the half height that every
// rise gives it, instead of the NaN of 0 * 2 / 0.
auto plateau_density(double length, double rise)
{
  return [length, rise](double x) {
    const double edge = 2.0 * std::fabs(x) - length;
    return edge == 0.0 ? 0.5 : 1.0 / (1.0 + std::exp(edge * 2.0 / rise));
  };
}

auto parabola_density(double hi)
{
  return [hi](double x) { return (1.0 - (x / hi) * (x / hi)) * 3.0 / (4.0 * hi); };
}

auto flat_density() { return [](double) { return 1.0; }; }

constexpr double sqrt5 = 2.23606797749979;

// Cumulative values of the density column in index space: one-interval parabola
// integrals at odd points, two-interval Simpson steps at even points.
std::vector<double> index_space_cumulative(const MatrixNd &table)
{
  const Eigen::Index n = table.rows();
  auto d = [&](Eigen::Index k) { return table(k, 1); };
  std::vector<double> C(static_cast<size_t>(n), 0.0);
  if (n == 2)
    C[1] = (d(0) + d(1)) / 2.0;
  if (n < 3)
    return C;
  for (Eigen::Index k = 1; k <= n - 2; ++k) {
    if (k % 2 == 1)
      C[k] = C[k - 1] + (5.0 * d(k - 1) + 8.0 * d(k) - d(k + 1)) / 12.0;
    else
      C[k] = C[k - 2] + (d(k - 2) + 4.0 * d(k - 1) + d(k)) / 3.0;
  }
  if (n % 2 == 1)
    C[n - 1] = C[n - 3] + (d(n - 3) + 4.0 * d(n - 2) + d(n - 1)) / 3.0;
  else
    C[n - 1] = C[n - 2] + (5.0 * d(n - 1) + 8.0 * d(n - 2) - d(n - 3)) / 12.0;
  return C;
}

// The inverse cumulative distribution x(C) as a natural cubic spline over the points whose
// cumulative values rise; null after an error line when the table cannot be inverted.
// Points whose cumulative value does not rise are skipped: flat stretches where the
// density is zero, and the small dips that the one-interval parabola rule gives next to
// a steep edge of a non-negative density.
gsl_spline *inverse_cumulative(const MatrixNd &table)
{
  if (table.cols() != 2) {
    HLV::error() << "randPDF: a distribution table has two columns, not " << table.cols() << '\n';
    return nullptr;
  }
  const std::vector<double> C = index_space_cumulative(table);
  for (Eigen::Index k = 0; k < table.rows(); ++k) {
    if (!(table(k, 1) >= 0) || !std::isfinite(table(k, 0)) || !std::isfinite(C[k])) {
      HLV::error() << "randPDF: the distribution table has negative or undefined densities\n";
      return nullptr;
    }
  }
  // A leading stretch of zero probability is represented by its last point, where the
  // distribution starts, so that the spline does not bridge the empty stretch.
  std::vector<double> kept_C, kept_X;
  for (size_t k = 0; k < C.size(); ++k) {
    if (k > 0 && !(C[k] - kept_C.back() > 2.220446049250313e-16)) {
      if (kept_C.size() == 1)
        kept_X[0] = table(k, 0);
      continue;
    }
    kept_C.push_back(C[k]);
    kept_X.push_back(table(k, 0));
  }
  if (kept_C.size() < 3) {
    HLV::error() << "randPDF: the distribution table has fewer than three usable points\n";
    return nullptr;
  }
  gsl_spline *spline = gsl_spline_alloc(gsl_interp_cspline, kept_C.size());
  if (!spline || gsl_spline_init(spline, kept_C.data(), kept_X.data(), kept_C.size()) != 0) {
    HLV::error() << "randPDF: the distribution table cannot be interpolated\n";
    gsl_spline_free(spline);
    return nullptr;
  }
  return spline;
}

struct SplineDeleter {
  void operator()(gsl_spline *s) const { gsl_spline_free(s); }
};

} // namespace

MatrixNd zero_matrix(size_t rows, size_t cols)
{
  constexpr size_t largest = static_cast<size_t>(std::numeric_limits<Eigen::Index>::max());
  if (rows > largest || cols > largest)
    throw std::bad_alloc();
  // Large matrices are placed on huge pages and zeroed on the thread pool, which spreads
  // their first touch over the cores.
  MatrixNd M(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  double *data = M.data();
  HLV::advise_huge_pages(data, rows * cols * sizeof(double));
  parallel_for(HLV::number_of_threads, size_t(0), rows, [=](size_t, size_t r0, size_t r1) {
    std::fill(data + r0 * cols, data + r1 * cols, 0.0);
  });
  return M;
}

MatrixNd gauss(double sigma, double cut, unsigned long n)
{
  return make_table(-cut * sigma, cut * sigma, n, gaussian_density(sigma));
}

MatrixNd hgauss(double sigma, double cut, unsigned long n)
{
  return make_table(0.0, cut * sigma, n, gaussian_density(sigma));
}

MatrixNd generalized_gauss(double sigma, double cut, double p, unsigned long n)
{
  return make_table(-cut * sigma, cut * sigma, n, generalized_gaussian_density(sigma, p));
}

MatrixNd generalized_hgauss(double sigma, double cut, double p, unsigned long n)
{
  return make_table(0.0, cut * sigma, n, generalized_gaussian_density(sigma, p));
}

MatrixNd uniform(double half_width, unsigned long n)
{
  return make_table(-half_width, half_width, n, flat_density());
}

MatrixNd huniform(double width, unsigned long n) { return make_table(0.0, width, n, flat_density()); }

MatrixNd plateau(double length, double rise, unsigned long n)
{
  return make_table(-2.0 * length, 2.0 * length, n, plateau_density(length, rise));
}

MatrixNd hplateau(double length, double rise, unsigned long n)
{
  return make_table(0.0, 2.0 * length, n, plateau_density(length, rise));
}

MatrixNd parabola(double sigma, unsigned long n)
{
  const double hi = sqrt5 * sigma;
  return make_table(-hi, hi, n, parabola_density(hi));
}

MatrixNd hparabola(double sigma, unsigned long n)
{
  const double hi = sqrt5 * sigma;
  return make_table(0.0, hi, n, parabola_density(hi));
}

// The pieces are GSL's own: the second derivative at a knot, 2c + 6d·0, gives c exactly
// (the natural spline's c is 0 at the last knot), and b and d are formed from c as GSL
// forms them when it evaluates.  Where the density rises by orders of magnitude from one
// point to the next (steep edges), the cubic spline rings far outside the table; the
// inverse cumulative distribution itself never leaves the interval between its
// neighbouring points.
InverseCDF::InverseCDF(const MatrixNd &table)
{
  const std::unique_ptr<gsl_spline, SplineDeleter> spline(inverse_cumulative(table));
  if (!spline)
    return;
  const size_t size = spline->size;
  const double *C = spline->x, *x = spline->y;
  knots.assign(C, C + size);
  std::vector<double> c(size, 0.0);
  for (size_t k = 0; k + 1 < size; ++k) {
    gsl_interp_accel at_knot{k, 0, 0};
    c[k] = gsl_spline_eval_deriv2(spline.get(), C[k], &at_knot) / 2.0;
  }
  pieces.resize(size - 1);
  for (size_t k = 0; k + 1 < size; ++k) {
    const double dC = C[k + 1] - C[k], dx = x[k + 1] - x[k];
    const auto [lo, hi] = std::minmax(x[k], x[k + 1]);
    pieces[k] = {C[k], x[k], (dx / dC) - dC * (c[k + 1] + 2.0 * c[k]) / 3.0, c[k], (c[k + 1] - c[k]) / (3.0 * dC),
                 lo, hi};
  }
  const size_t buckets = 4 * size;
  bucket_scale = double(buckets) / (C[size - 1] - C[0]);
  bucket_start.resize(buckets);
  for (size_t b = 0; b < buckets; ++b)
    bucket_start[b] = uint32_t(gsl_interp_bsearch(C, C[0] + double(b) / bucket_scale, 0, size - 1));
}

// The k with C_k <= C < C_k+1 (the last interval for the top of the range), as GSL's
// search finds it: from the bucket's start, a step or two either way.
size_t InverseCDF::interval(double C) const
{
  const size_t last = knots.size() - 2;
  size_t k = bucket_start[std::min(bucket_start.size() - 1, size_t((C - knots[0]) * bucket_scale))];
  while (k > 0 && knots[k] > C)
    --k;
  while (k < last && knots[k + 1] <= C)
    ++k;
  return k;
}

double InverseCDF::operator()(double u) const
{
  if (pieces.empty() || std::isnan(u))
    return std::numeric_limits<double>::quiet_NaN();
  const double C = std::clamp(u, knots.front(), knots.back());
  const Piece &p = pieces[interval(C)];
  const double delta = C - p.C;
  return std::clamp(p.x + delta * (p.b + delta * (p.c + delta * p.d)), p.lo, p.hi);
}

std::valarray<double> randPDF(const MatrixNd &table, const MatrixNd &U, unsigned long column, bool quasi)
{
  const size_t N = static_cast<size_t>(U.rows());
  std::valarray<double> samples(std::numeric_limits<double>::quiet_NaN(), N);
  if (!(column < static_cast<unsigned long>(U.cols()))) {
    HLV::error() << "randPDF: column " << column << " is out of range for a matrix of " << U.cols()
                 << " columns\n";
    return samples;
  }
  const InverseCDF inverse(table);
  if (!inverse.valid() || N == 0)
    return samples;
  const double origin = U(0, column);
  auto number = [&](size_t i) {
    double u = U(i, column);
    if (quasi) {
      u = std::fmod(u - origin + 0.5, 1.0);
      if (u < 0.0)
        u += 1.0;
    }
    return u;
  };
  parallel_for(HLV::number_of_threads, size_t(0), N, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      samples[i] = inverse(number(i));
  });
  return samples;
}
