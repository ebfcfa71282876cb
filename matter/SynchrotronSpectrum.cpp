#include "matter/SynchrotronSpectrum.hh"

#include "matter/PoissonInversion.hh"

#include <gsl/gsl_sf_synchrotron.h>

#include <cmath>

double synchrotron_function(double x)
{
  if (!(x > 0.0))
    return x == 0.0 ? INFINITY : NAN;
  if (!(x < 800.0))
    return 0.0;
  // GSL's first synchrotron function is x K(x), to about 1e-14 over this range.
  gsl_sf_result r;
  if (gsl_sf_synchrotron_1_e(x, &r) != 0)
    return 0.0;   // underflow near the top of the range
  return r.val / x;
}

double sample_photon_energy(EffectRng::Stream &g)
{
  constexpr double A = 2.149528241534391;    // (3/4) Gamma(5/3) 2^(5/3): K(x) ~ A x^(-2/3) near 0
  constexpr double B = 1.770750801624037;    // e K(1): the exponential piece touches K at x = 1
  constexpr double p = 0.908250405131381;    // 3A / (3A + B/e), the power piece's share of the area
  while (true) {
    const double u1 = g.uniform();
    double x, envelope;
    if (u1 < p) {
      const double u2 = g.uniform();
      x = u2 * u2 * u2;
      envelope = A / (u2 * u2);
    } else {
      x = 1.0 - std::log(g.uniform());
      envelope = B * std::exp(-x);
    }
    const double f = x > 0.0 && x < 800.0 ? synchrotron_function(x) : 0.0;
    if (f >= g.uniform() * envelope)
      return x;
  }
}

namespace {

// A Poisson number of mean lambda (small) by inversion of its distribution: one deviate.
int poisson(EffectRng::Stream &g, double lambda)
{
  return int(poisson_by_inversion(g.uniform(), lambda, 1000));
}

// A gamma deviate of shape k >= 1 and scale 1 (Marsaglia and Tsang).
double gamma_deviate(EffectRng::Stream &g, double k)
{
  const double d = k - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  while (true) {
    const double x = g.normal();
    double v = 1.0 + c * x;
    if (!(v > 0.0))
      continue;
    v = v * v * v;
    const double u = g.uniform();
    if (u < 1.0 - 0.0331 * (x * x) * (x * x) || std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v)))
      return d * v;
  }
}

} // namespace

double sample_emitted_energy(EffectRng::Stream &g, double mean_photons)
{
  using namespace synchrotron;
  if (!(mean_photons > 0.0))
    return 0.0;
  if (mean_photons > photons_drawn_one_by_one) {
    const double shape = mean_photons * mean_x * mean_x / mean_x2, scale = mean_x2 / mean_x;
    return scale * gamma_deviate(g, shape);
  }
  double sum = 0.0;
  for (int n = poisson(g, mean_photons); n > 0; --n)
    sum += sample_photon_energy(g);
  return sum;
}
