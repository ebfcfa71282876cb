#include "src-numtools/Landau.hh"

#include <gsl/gsl_integration.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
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
// Vavilov: an approximate density integrated by the trapezoid rule on a grid of n steps of
// e from x0 until the integral passes u.

template <typename Density>
double integrate_to_probability(double u, double x0, double e, int n, Density &&p)
{
  double sum = 0.0, previous_p = 0.0, previous_A = 0.0;
  for (int k = 1; k <= n; ++k) {
    const double x = x0 + k * e, pk = p(x);
    sum += previous_p + pk;
    const double A = e / 2 * sum;
    if (A > u) {
      const double x_previous = x0 + (k - 1) * e;
      return A == previous_A ? x_previous : x_previous + e * (u - previous_A) / (A - previous_A);
    }
    previous_p = pk;
    previous_A = A;
  }
  const double xn = x0 + n * e;
  return previous_p > 0.0 ? xn + 2 * (u - previous_A) / previous_p : xn - e;
}

// Edgeworth series about the Gaussian with the cumulants of lambda.
double vavilov_edgeworth(double kappa, double beta2, double u)
{
  const double h = 1 - 0.5 * beta2, l = std::sqrt(kappa / h), rk = std::sqrt(kappa);
  const double x0 = (-0.032227 * beta2 - 0.074275) * kappa + (0.24533 * beta2 + 0.070152) / rk -
                    0.5561 * beta2 - 3.1579;
  const double xn = (-0.013483 * beta2 - 0.048801) * kappa + (-1.6921 * beta2 + 8.3656) / rk -
                    0.73275 * beta2 - 3.5226;
  const double k2 = kappa * kappa, k3 = k2 * kappa, k4 = k3 * kappa;
  const double c3 = 0.5 - 0.33333333 * beta2;
  const double g1 = l * l * l * c3 / k2;
  const double g2 = ((0.33333333 - 0.25 * beta2) / k3 + 3 * (h / kappa) * (h / kappa)) * std::pow(l, 4) - 3;
  const double g3 = ((0.25 - 0.2 * beta2) / k4 + 10 * (h / kappa) * c3 / k2) * std::pow(l, 5) - 10 * g1;
  const double shift = std::log(kappa) + beta2 + 0.42278434;
  const auto density = [&](double lambda) {
    const double m = (lambda + shift) * l;
    double He[10];
    He[0] = 1;
    He[1] = m;
    for (int k = 1; k < 9; ++k) He[k + 1] = m * He[k] - k * He[k - 1];
    const double S = 1 + 0.16666667 * g1 * He[3] + 0.041666667 * g2 * He[4] +
                     0.0083333333 * g3 * He[5] + 0.013888889 * g1 * g1 * He[6] +
                     0.0069444444 * g1 * g2 * He[7] + 0.00077160493 * g1 * g1 * g1 * He[9];
    return std::max(S, 0.0) * 0.39894228 * l * std::exp(-m * m / 2);
  };
  return integrate_to_probability(u, x0, (xn - x0) / 100, 100, density);
}

// Fitted quantities: coefficients of the terms 1, x, T2(x), T3(x), y, T2(y), T3(y), x y,
// T2(x) y, T3(x) y, x T2(y), x T3(y), T2(x) T2(y), with T2, T3 the Chebyshev polynomials of
// the scaled kappa (x) and beta (y).
using FitRow = std::array<double, 13>;

struct FitTerms {
  std::array<double, 13> t;
  FitTerms(double x, double y)
  {
    const double T2x = 2 * x * x - 1, T3x = 2 * x * T2x - x;
    const double T2y = 2 * y * y - 1, T3y = 2 * y * T2y - y;
    t = {1, x, T2x, T3x, y, T2y, T3y, x * y, T2x * y, T3x * y, x * T2y, x * T3y, T2x * T2y};
  }
  double operator()(const FitRow &row) const
  {
    double s = 0.0;
    for (size_t c = 0; c < row.size(); ++c) s += row[c] * t[c];
    return s;
  }
};

// 0.22 <= kappa < 0.29: p = F exp(-D (l + H l^2) - G exp(-P (l + I l^2))).
struct Form1Table {
  FitRow X, D, F, G, H, I, P;
};
constexpr Form1Table form1 = {
    {6.6184645, -0.73866379, 0.044693973, 0, -1.4540925, -0.39529833, -0.044293243, 0.088741049, 0, 0, 0, 0, 0},
    {0.40882635, 0.014474912, 0.0025023704, -0.0037707379, 0.18719727, 0.056954987, 0, 0.023020158, 0.0050574313, 0.009455014, 0.019300232, 0, 0},
    {0.29712951, 0.0097572934, 0, -0.0015291686, 0.035707399, 0.0096221631, -0.0018402821, -0.0049821585, 0.0018831112, 0.0043541673, 0.0020301312, -0.0018723311, -0.00073403108},
    {0.16861629, 0, 0.0036317285, -0.0043657818, 0.030144338, 0.013891826, -0.0058030495, -0.0038717547, 0.0085359607, 0.014507659, 0.0082387775, -0.010116105, -0.005513567},
    {0.10264945, 0.032738857, 0, 0.0043608779, -0.043097757, -0.0022647176, 0.009453129, -0.012442571, -0.0032283517, -0.0075640352, -0.0088293329, 0.0052537299, 0.0013340546},
    {0.029568177, -0.001630006, -0.00021119745, 0.0023599053, -0.0048515387, -0.0040797531, 0.00040403265, 0.0018200105, -0.0014346306, -0.0039165276, -0.0037432073, 0.001995038, 0.0012222675},
    {1.3493891, -0.0026863185, -0.003521604, 0.024434909, -0.083447911, -0.04806136, 0.0076473951, 0.02449443, -0.0162092, -0.037768479, -0.047890063, 0.017778596, 0.013179324},
};

// Core W = G exp(-J (l + F l^2) - H exp(-I (l + E l^2))) below the join point M, and
// above it a tail (R/l + K)/l that meets W at M and holds probability 0.045 up to X.
struct Form2Table {
  FitRow X, M, J, F, G, H, I, E;
};
constexpr Form2Table form2_above_012 = {
    {9.3841352, -1.6276904, 0.16571423, 0, -1.8160479, -0.50919193, -0.051384654, 0.21413992, 0, 0, 0.066596366, 0, 0},
    {5.4529572, -0.90906096, 0.086122438, 0, -1.2218009, -0.3232412, -0.027373591, 0.12173464, 0, 0, 0.040917471, 0, 0},
    {0.41421789, -0.030061649, 0.0052249697, 0, 0.12693873, 0.022999801, -0.0086792801, 0.031875584, -0.0061757928, 0, 0.019716857, 0.0032596742, 0},
    {0.016435243, 0.0360514, 0.002303652, -0.00061666343, -0.010775802, 0.0051476061, 0.0056856517, -0.013438433, 0, 0, -0.0025421507, 0.0020169108, -0.0015144931},
    {0.27827257, -0.0014227603, 0.0024848327, 0, 0.045091424, 0.0080559636, -0.0038974523, 0, -0.0030634124, 0.00075633702, 0.0054730726, 0.0019792507, 0},
    {0.20191056, -0.046831422, 0.0096777473, -0.0017995317, 0.053921588, 0.003506874, -0.012621494, -0.0054996531, -0.0090029985, 0.0034958743, 0.018513506, 0.0068332334, -0.0012940502},
    {1.3206081, 0.10036618, -0.022015201, 0.0061667091, -0.14986093, -0.012720568, 0.024972042, -0.0097751962, 0.026087455, -0.011399062, -0.048282515, -0.0098552378, 0},
    {0.033432405, 0.0060583916, -0.0023381379, 0.00083846081, -0.013346861, -0.0017402116, 0.0021052496, 0.0015528195, 0.002190067, -0.0013202847, -0.0045124157, -0.0015629454, 0.00022499176},
};
constexpr Form2Table form2_below_012 = {
    {21.487518, -11.825253, 4.3133087, -1.4500543, -3.4343169, -1.1063164, -0.21000819, 1.7891643, -0.89601916, 0.39120793, 0.73410606, 0, -0.32454506},
    {10.234691, -3.5619655, 0.69387764, -0.14047599, -1.995239, -0.45679694, 0, 0.50505298, 0, 0, 0, 0, 0},
    {0.43142611, 0.040797543, -0.0091490215, 0, 0.042127077, 0.0073167928, -0.0014026047, 0.016195241, 0.0024714789, 0.0020751278, 0, -0.0025141668, -0.0014064022},
    {-0.024864376, -0.0010368495, 0.0014330117, 0.0002005273, 0.0018751903, 0.0012668869, 0.00048736023, 0.0034850854, 0, -0.00036597173, 0.0019372124, 0.00070761825, 0.00046898375},
    {0.25850868, 0.032477982, -0.0059020496, 0, 0.024880692, 0.0047404356, -0.0007444513, 0.0073225731, 0, 0.0011668284, 0, -0.0015727318, -0.0011210142},
    {0.25225955, 0.064820468, -0.023615759, 0, 0.023834176, 0.0021624675, -0.0026865597, -0.0054891384, 0.0039800522, 0.0048447456, -0.0089439554, -0.0062756944, -0.0024655436},
    {1.2593231, -0.20374501, 0.095055662, -0.020771531, -0.04686518, -0.0077222986, 0.0032241039, 0.008988292, -0.0067167236, -0.013049241, 0.018786468, 0.014484097, 0},
    {0.035855696, -0.027542114, 0.012631023, -0.0030188807, -0.00084479939, 0, 0.00045675843, -0.0069836141, 0.0039876546, -0.0036055679, 0, 0.0015298434, 0.0019247256},
};

double vavilov_form1(const FitTerms &fit, double u)
{
  const double X = fit(form1.X), D = fit(form1.D), F = fit(form1.F), G = fit(form1.G),
               H = fit(form1.H), I = fit(form1.I), P = fit(form1.P);
  const auto density = [&](double l) {
    return F * std::exp(-D * (l + H * l * l) - G * std::exp(-P * (l + I * l * l)));
  };
  return integrate_to_probability(u, -3.05, (X + 3.05) / 150, 150, density);
}

double vavilov_form2(const Form2Table &table, const FitTerms &fit, double x0, double u)
{
  const double X = fit(table.X), M = fit(table.M), J = fit(table.J), F = fit(table.F),
               G = fit(table.G), H = fit(table.H), I = fit(table.I), E = fit(table.E);
  const auto core = [&](double l) {
    return G * std::exp(-J * (l + F * l * l) - H * std::exp(-I * (l + E * l * l)));
  };
  const double Lg = std::log(X / M), q = (M - X) / (X * M);
  const double R = M * M * (core(M) - 0.045 / (M * Lg)) / (1 + q * M / Lg);
  const double K = (0.045 + q * R) / Lg;
  const auto density = [&](double l) { return l < M ? core(l) : (R / l + K) / l; };
  return integrate_to_probability(u, x0, (X - x0) / 200, 200, density);
}

double vavilov_scaled_landau(const FitTerms &fit, double u)
{
  const double X = fit(form2_below_012.X);
  const double scale = 0.995 / landau_cdf(X);
  const auto density = [scale](double l) { return scale * landau_pdf(l); };
  return integrate_to_probability(u, -3.03, (X + 3.03) / 200, 200, density);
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
  if (kappa >= 0.29)
    return vavilov_edgeworth(kappa, beta2, u);
  const double y = (std::sqrt(beta2) - 1) * 2.1052631578947367 + 1;
  if (kappa >= 0.22)
    return vavilov_form1(FitTerms((kappa - 0.3) * 25.000000000000004 + 1, y), u);
  if (kappa >= 0.12)
    return vavilov_form2(form2_above_012, FitTerms((kappa - 0.2) * 24.999999999999996 + 1, y), -3.04, u);
  const FitTerms fit((kappa - 0.1) * 25 + 1, y);
  if (kappa >= 0.02)
    return vavilov_form2(form2_below_012, fit, -3.03, u);
  return vavilov_scaled_landau(fit, u);
}
