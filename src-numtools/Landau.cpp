#include "src-numtools/Landau.hh"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_fft_complex.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gsl/gsl_sf_expint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <new>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------
// The Landau distribution function, integrated from GSL's Landau density.

double pdf_callback(double lambda, void *) { return gsl_ran_landau_pdf(lambda); }

double gauss_legendre(double (*f)(double, void *), double a, double b)
{
  static gsl_integration_glfixed_table *const rule = [] {
    gsl_integration_glfixed_table *t = gsl_integration_glfixed_table_alloc(16);
    if (t == nullptr)
      throw std::bad_alloc();
    return t;
  }();
  gsl_function function{f, nullptr};
  return gsl_integration_glfixed(&function, a, b, rule);
}

// Probability above lambda, through s = 1/lambda: the density's 1/lambda^2 tail becomes a
// bounded integrand on [0, 1/lambda].
double tail_callback(double s, void *)
{
  return s > 0.0 ? gsl_ran_landau_pdf(1.0 / s) / (s * s) : 1.0;
}
double upper_tail(double lambda) { return gauss_legendre(tail_callback, 0.0, 1.0 / lambda); }

// Below this the density underflows: the distribution function is 0.
constexpr double cdf_lowest = -8.0;

// The distribution function at nodes that step finely through the body of the density and
// by 5 % along its tail; between nodes the density is integrated from the nearest node below.
struct CdfTable {
  std::vector<double> node, cdf;
};

const CdfTable &cdf_table()
{
  static const CdfTable table = [] {
    CdfTable t;
    for (int i = 0; cdf_lowest + 0.1 * i < 60.0; ++i) t.node.push_back(cdf_lowest + 0.1 * i);
    for (double x = 60.0; x < 1e4; x *= 1.05) t.node.push_back(x);
    t.node.push_back(1e4);
    t.cdf.assign(t.node.size(), 0.0);
    for (size_t k = 1; k < t.node.size(); ++k)
      t.cdf[k] = t.cdf[k - 1] + gauss_legendre(pdf_callback, t.node[k - 1], t.node[k]);
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------------------
// The quantile table F(k) = Landau quantile at k/1000, k = 6 ... 982, to six decimals: the
// table published with the Landau random-number algorithm.  GSL's Landau generator
// interpolates in that very table, so a generator that returns exactly k/1000 reads F(k)
// back for k = 7 ... 980.  F(6), F(981) and F(982) lie where the generator's tails take
// over and are entered as published.

struct FixedUniform {
  double u;
};
void fixed_set(void *, unsigned long) {}
unsigned long fixed_get(void *) { return 0; }
double fixed_get_double(void *state) { return static_cast<FixedUniform *>(state)->u; }
const gsl_rng_type fixed_uniform = {"fixed_uniform", 0xffffffffUL, 0, sizeof(FixedUniform),
                                    &fixed_set, &fixed_get, &fixed_get_double};

using QuantileTable = std::array<double, 983>;

const QuantileTable &landau_quantile_table()
{
  static const QuantileTable table = [] {
    QuantileTable F{};
    F[6] = -2.244733;
    F[981] = 56.123356;
    F[982] = 59.103894;
    gsl_rng *r = gsl_rng_alloc(&fixed_uniform);
    if (r == nullptr)
      throw std::bad_alloc();
    for (int k = 7; k <= 980; ++k) {
      double u = k / 1000.0; // nudged so that 1000 u is k exactly: no interpolation
      while (1000.0 * u < k) u = std::nextafter(u, 1.0);
      while (1000.0 * u > k) u = std::nextafter(u, 0.0);
      static_cast<FixedUniform *>(r->state)->u = u;
      F[k] = gsl_ran_landau(r);
    }
    gsl_rng_free(r);
    return F;
  }();
  return table;
}

// ---------------------------------------------------------------------------------------
// The two tables of the coarse quantile: A(k) at 0.79124 + k/486.178 and B(k) at
// k/118.836, k = 0 ... 99, to five decimals.  The six entries at each end are the
// published ones; the others are quantiles of the distribution function above.

double landau_quantile(double p)
{
  double x = landaur(p);
  for (int step = 0; step < 4; ++step) x -= (landau_cdf(x) - p) / landau_pdf(x);
  return std::round(x * 1e5) / 1e5;
}

using CoarseTable = std::array<double, 100>;

CoarseTable coarse_table(double p0, double dp, const std::array<double, 6> &head,
                         const std::array<double, 6> &tail)
{
  CoarseTable Y{};
  std::copy(head.begin(), head.end(), Y.begin());
  std::copy(tail.begin(), tail.end(), Y.end() - 6);
  for (int k = 6; k < 94; ++k) Y[k] = landau_quantile(p0 + k / dp);
  return Y;
}

const CoarseTable &coarse_table_A()
{
  static const CoarseTable A =
      coarse_table(0.79124, 486.178, {5.5, 5.5612, 5.62347, 5.68684, 5.75133, 5.81699},
                   {68.6737, 78.8148, 92.61047, 112.50807, 143.78539, 200.0});
  return A;
}

const CoarseTable &coarse_table_B()
{
  static const CoarseTable B =
      coarse_table(0.0, 118.836, {-2.57, -2.15412, -1.94167, -1.79583, -1.67975, -1.5809},
                   {5.49312, 5.74987, 6.02605, 6.32428, 6.64773, 7.0});
  return B;
}

// ---------------------------------------------------------------------------------------
// Vavilov: the quantile of the exact distribution of the loss in a layer whose collisions
// give an electron at most T_max, with the spectrum xi (1 - beta^2 e / T_max) / e^2.  In
// X = (loss - mean loss) / xi its characteristic function is exp(G(t)), with y = t / kappa,
//   G = kappa [1 - cos y - y Si(y) + beta^2 Cin(y)] + i kappa [y - sin y - y Cin(y) + beta^2 (y - Si(y))],
// Cin(y) = Euler's gamma + ln y - Ci(y); X has mean 0 and variance (1 - beta^2 / 2) / kappa.
// For each point of a grid in kappa and beta^2, one FFT of the characteristic function (and
// of it divided by i t) gives the density and the distribution function on a fine grid of X;
// the quantile at probabilities evenly spaced in w = ln(u / (1 - u)) is the root of the cubic
// the two make between grid points.  It is kept standardised (Z = X / sigma) with its slope
// dZ/dw = u (1 - u) / (sigma density), and read by cubic Hermite interpolation in w and
// linear interpolation in ln kappa and beta^2: the mean stays 0 and the variance within 0.1 %.

namespace vavilov_grid {
constexpr double kappa_low = 0.01, kappa_high = 12.0;
constexpr int n_kappa = 32, n_beta2 = 11, n_w = 128;   // 10 per decade; beta^2 by 0.1
constexpr double w_low = -23.0, w_high = 21.0;         // u from 1e-10 to 1 - 8e-10
const double log_kappa_step = std::log(kappa_high / kappa_low) / (n_kappa - 1);
constexpr double w_step = (w_high - w_low) / (n_w - 1);
constexpr double one_minus_euler_gamma = 0.42278433509846713;
} // namespace vavilov_grid

// The standardised quantile of one (kappa, beta^2) and its slope in w.
struct VavilovNode {
  std::array<double, vavilov_grid::n_w> Z, dZ;
};

// The density f and the distribution function F of X on the grid x_j = lo + j dx.
struct VavilovGrid {
  double lo, dx;
  std::vector<double> f, F;
};

// The two parts of G(t) = G0 + beta^2 G1 at t_k = k dt, k = 1 ... N/2 - 1, of one kappa.
struct CharacteristicExponent {
  double lo, dt;
  size_t N;
  std::vector<std::complex<double>> G0, G1;

  explicit CharacteristicExponent(double kappa)
  {
    // X reaches down to where lambda = X + mean lambda is -6 (the Landau distribution
    // function is 1e-40 there) and up past 6 T_max / xi: the mass outside is far below 1e-10.
    const double mean_lambda_0 = -std::log(kappa) - vavilov_grid::one_minus_euler_gamma;
    lo = std::min(-6.0 - mean_lambda_0, -9.0 / std::sqrt(kappa));
    const double L = std::max(6.0 / kappa, 12.0 / std::sqrt(kappa)) + 10.0 - lo;
    // |exp G| falls as exp(-pi t / 2): t up to 8 pi leaves 1e-17.
    N = 1024;
    while (double(N) < 8.0 * L) N *= 2;
    dt = 2.0 * std::numbers::pi / L;
    G0.resize(N / 2);
    G1.resize(N / 2);
    constexpr double euler_gamma = 0.5772156649015329;
    for (size_t k = 1; k < N / 2; ++k) {
      const double y = double(k) * dt / kappa, Si = gsl_sf_Si(y), Cin = euler_gamma + std::log(y) - gsl_sf_Ci(y);
      G0[k] = kappa * std::complex<double>(1.0 - std::cos(y) - y * Si, y - std::sin(y) - y * Cin);
      G1[k] = kappa * std::complex<double>(Cin, y - Si);
    }
  }

  // f and F from the characteristic function exp(G0 + beta^2 G1): f(x) is the sum over t of
  // exp(G) e^(-i t x) dt / 2 pi, F(x) that of exp(G) (e^(-i t lo) - e^(-i t x)) / (i t), both
  // real, so that one complex FFT of a + i b gives both (a, b Hermitian).
  VavilovGrid grid(double beta2) const
  {
    std::vector<double> c(2 * N, 0.0);
    c[0] = 1.0;
    double sum_b = 0.0;
    for (size_t k = 1; k < N / 2; ++k) {
      const double t = double(k) * dt;
      const std::complex<double> a = std::exp(G0[k] + beta2 * G1[k] - std::complex<double>(0.0, t * lo));
      const std::complex<double> b = a / std::complex<double>(0.0, t);
      sum_b += 2.0 * b.real();
      c[2 * k] = a.real() - b.imag(), c[2 * k + 1] = a.imag() + b.real();                       // a + i b
      c[2 * (N - k)] = a.real() + b.imag(), c[2 * (N - k) + 1] = -a.imag() + b.real();          // a* + i b*
    }
    if (gsl_fft_complex_radix2_forward(c.data(), 1, N) != GSL_SUCCESS)
      throw std::runtime_error("vavilov: the Fourier transform of the distribution failed");
    VavilovGrid g{lo, (2.0 * std::numbers::pi / dt) / double(N), std::vector<double>(N), std::vector<double>(N)};
    const double scale = dt / (2.0 * std::numbers::pi);
    double highest = 0.0;
    for (size_t j = 0; j < N; ++j) {
      g.f[j] = std::max(scale * c[2 * j], 0.0);
      highest = std::max(highest, scale * (double(j) * g.dx + sum_b - c[2 * j + 1]));
      g.F[j] = highest;   // rises: rounding in the flat tails cannot turn it back
    }
    return g;
  }
};

// The x where the cubic through (F_j, f_j dx) and (F_j+1, f_j+1 dx) reaches p, and the
// density there.
std::pair<double, double> invert_cell(const VavilovGrid &g, size_t j, double p)
{
  const double F0 = g.F[j], F1 = g.F[j + 1], m0 = g.f[j] * g.dx, m1 = g.f[j + 1] * g.dx;
  const auto H = [&](double t) {
    const double t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * F0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * F1 + (t3 - t2) * m1;
  };
  const auto dH = [&](double t) {
    const double t2 = t * t;
    return (6 * t2 - 6 * t) * (F0 - F1) + (3 * t2 - 4 * t + 1) * m0 + (3 * t2 - 2 * t) * m1;
  };
  double a = 0.0, b = 1.0, t = F1 > F0 ? (p - F0) / (F1 - F0) : 0.5;
  for (int n = 0; n < 60 && b - a > 1e-14; ++n) {
    const double h = H(t) - p;
    (h < 0.0 ? a : b) = t;
    const double d = dH(t), next = t - h / d;
    t = d > 0.0 && next > a && next < b ? next : 0.5 * (a + b);
  }
  return {g.lo + (double(j) + t) * g.dx, dH(t) / g.dx};
}

VavilovNode quantiles(const VavilovGrid &g, double kappa, double beta2)
{
  using namespace vavilov_grid;
  const double inv_sigma = std::sqrt(kappa / (1.0 - 0.5 * beta2));
  VavilovNode node;
  size_t j = 0;
  for (int n = 0; n < n_w; ++n) {
    const double p = 1.0 / (1.0 + std::exp(-(w_low + n * w_step)));
    while (j + 2 < g.F.size() && g.F[j + 1] <= p) ++j;
    const auto [x, density] = invert_cell(g, j, p);
    node.Z[size_t(n)] = x * inv_sigma;
    node.dZ[size_t(n)] = p * (1.0 - p) / density * inv_sigma;
  }
  return node;
}

class VavilovTable {
public:
  VavilovTable() : nodes(size_t(vavilov_grid::n_kappa * vavilov_grid::n_beta2))
  {
    using namespace vavilov_grid;
    for (int i = 0; i < n_kappa; ++i) {
      const double kappa = i == n_kappa - 1 ? kappa_high : kappa_low * std::exp(i * log_kappa_step);
      const CharacteristicExponent G(kappa);
      for (int k = 0; k < n_beta2; ++k) {
        const double beta2 = 0.1 * k;
        nodes[size_t(i * n_beta2 + k)] = quantiles(G.grid(beta2), kappa, beta2);
      }
    }
  }

  // The Vavilov variable lambda (in the Landau convention: X plus its mean).
  double lambda(double kappa, double beta2, double u) const
  {
    using namespace vavilov_grid;
    const double sk = std::clamp(std::log(kappa / kappa_low) / log_kappa_step, 0.0, double(n_kappa - 1));
    const double sb = std::clamp(10.0 * beta2, 0.0, double(n_beta2 - 1));
    const double sw = std::clamp((std::log(u / (1.0 - u)) - w_low) / w_step, 0.0, double(n_w - 1));
    const int i = std::min(int(sk), n_kappa - 2), k = std::min(int(sb), n_beta2 - 2), n = std::min(int(sw), n_w - 2);
    const double a = sk - i, b = sb - k, t = sw - n;
    const double t2 = t * t, t3 = t2 * t;
    const double h00 = 2 * t3 - 3 * t2 + 1, h10 = (t3 - 2 * t2 + t) * w_step, h01 = -2 * t3 + 3 * t2,
                 h11 = (t3 - t2) * w_step;
    double Z = 0.0;
    for (int di = 0; di < 2; ++di)
      for (int dk = 0; dk < 2; ++dk) {
        const VavilovNode &v = nodes[size_t((i + di) * n_beta2 + k + dk)];
        const double weight = (di ? a : 1.0 - a) * (dk ? b : 1.0 - b);
        Z += weight * (h00 * v.Z[size_t(n)] + h10 * v.dZ[size_t(n)] + h01 * v.Z[size_t(n + 1)] +
                       h11 * v.dZ[size_t(n + 1)]);
      }
    return Z * std::sqrt((1.0 - 0.5 * beta2) / kappa) - beta2 - std::log(kappa) - one_minus_euler_gamma;
  }

private:
  std::vector<VavilovNode> nodes;   // kappa by kappa, beta^2 within
};

const VavilovTable &vavilov_table()
{
  static const VavilovTable table;
  return table;
}

} // namespace

double lambda_mean(double beta2, double kappa) { return -beta2 - std::log(kappa) - 0.2; }

double fland(double lm)
{
  return (0.052382 * lm + 0.67794) * std::exp(0.94753 * lm + 0.74442) + 1.1934 * lm + 0.60715;
}

double landaur(double u)
{
  if (std::isnan(u))
    return u;
  u = std::clamp(u, 0x1p-52, 1.0 - 0x1p-52);
  const QuantileTable &F = landau_quantile_table();
  const double s = 1000 * u;
  const int i = static_cast<int>(s);
  const double d = s - i;
  if (i >= 70 && i <= 800)
    return F[i] + d * (F[i + 1] - F[i]);
  if (i >= 7 && i <= 980)
    return F[i] + d * (F[i + 1] - F[i]) - 0.25 * d * (1 - d) * (F[i + 2] - F[i + 1] - F[i] + F[i - 1]);
  if (i >= 981) {
    const double v = 1 - u;
    if (u <= 0.999)
      return (1.00060006 + 263.991156 * v + 4373.20068 * v * v) /
             (v * (1 + 257.368075 * v + 3414.48018 * v * v));
    return (1.00001538 + 6075.14119 * v + 734266.409 * v * v) /
           (v * (1 + 6065.11919 * v + 694021.044 * v * v));
  }
  const double L = u < 1e-10 ? -30.0 : std::log(u);
  const double w = 1 / L;
  return ((0.9985895 + (34.5213058 + 17.0854528 * w) * w) / (1 + (34.1760202 + 4.01244582 * w) * w)) *
         (-std::log(-0.91893853 - L) - 1);
}

double landau(double u)
{
  if (std::isnan(u))
    return u;
  u = std::max(u, 1e-9);
  if (u < 0.004)
    return -std::sqrt(std::fabs(std::log(u)));
  double t;
  const CoarseTable *Y;
  if (u <= 0.807069) {
    t = 118.836 * u;
    Y = &coarse_table_B();
  } else if (u <= 0.994869) {
    t = 486.178 * (u - 0.79124);
    Y = &coarse_table_A();
  } else {
    return 200 / u;
  }
  const int j = std::clamp(static_cast<int>(t) + 1, 2, 98);
  const double s = t - (j - 1);
  const CoarseTable &y = *Y;
  return (y[j + 1] * (s + 1) - y[j - 2] * (s - 2)) * s * (s - 1) / 6 +
         ((s - 1) * y[j - 1] - s * y[j]) * (s + 1) * (s - 2) / 2;
}

double landau_pdf(double lambda) { return gsl_ran_landau_pdf(lambda); }

double landau_cdf(double lambda)
{
  if (std::isnan(lambda))
    return lambda;
  if (lambda <= cdf_lowest)
    return 0.0;
  const CdfTable &t = cdf_table();
  if (lambda >= t.node.back())
    return t.cdf.back() + upper_tail(t.node.back()) - (std::isinf(lambda) ? 0.0 : upper_tail(lambda));
  const size_t k = static_cast<size_t>(std::upper_bound(t.node.begin(), t.node.end(), lambda) - t.node.begin()) - 1;
  return t.cdf[k] + gauss_legendre(pdf_callback, t.node[k], lambda);
}

double vavilov(double kappa, double beta2, double u)
{
  if (!(kappa >= 0.01 && kappa <= 12))
    return 0.0;
  if (std::isnan(u))
    return u;
  return vavilov_table().lambda(kappa, std::isnan(beta2) ? 0.0 : std::clamp(beta2, 0.0, 1.0), u);
}
