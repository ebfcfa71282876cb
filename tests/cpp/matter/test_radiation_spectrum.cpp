#include "core/EffectRng.hh"
#include "matter/SynchrotronSpectrum.hh"

#include <gsl/gsl_integration.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

const double sqrt3 = std::sqrt(3.0);

// The integral of x^k K(x) over (0, inf), by GSL's adaptive quadrature on (0, 1] with
// its end-point singularity and [1, inf) mapped onto a finite range.
double moment(int k)
{
  struct Params { int k; };
  Params params{k};
  gsl_function f;
  f.function = [](double x, void *p) { return std::pow(x, static_cast<Params *>(p)->k) * synchrotron_function(x); };
  f.params = &params;
  gsl_integration_workspace *w = gsl_integration_workspace_alloc(1000);
  double low, high, err;
  gsl_integration_qags(&f, 0.0, 1.0, 0.0, 1e-12, 1000, w, &low, &err);
  gsl_integration_qagiu(&f, 1.0, 0.0, 1e-12, 1000, w, &high, &err);
  gsl_integration_workspace_free(w);
  return low + high;
}

struct Sample {
  double mean, second, variance;
};

template <class Draw>
Sample sample(size_t n, Draw draw)
{
  double s1 = 0.0, s2 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double x = draw();
    s1 += x;
    s2 += x * x;
  }
  const double mean = s1 / double(n), second = s2 / double(n);
  return {mean, second, second - mean * mean};
}

} // namespace

TEST(SynchrotronSpectrum, FunctionMatchesTheReferenceValues)
{
  const std::vector<std::pair<double, double>> reference{
    {1e-4, 995.90883085068},        {1e-3, 213.139065091447},      {0.01, 44.4972504114206},
    {0.1, 8.18185534872848},        {0.5, 1.74163829375097},       {1.0, 0.651422815355334},
    {2.0, 0.150817951425302},       {4.0, 0.0132068491744583},     {6.0, 0.00140434662190181},
    {10.0, 1.92238264300869e-5},    {20.0, 5.98431722804873e-10},  {50.0, 3.4695704079532e-23}};
  for (const auto &[x, K] : reference)
    EXPECT_NEAR(synchrotron_function(x) / K, 1.0, 1e-10) << "x = " << x;
  EXPECT_EQ(synchrotron_function(800.0), 0.0);
  // Continuous across x = 6, where evaluations of K commonly change form.
  EXPECT_NEAR(synchrotron_function(6.0 - 1e-9) / synchrotron_function(6.0 + 1e-9), 1.0, 1e-8);
}

TEST(SynchrotronSpectrum, IntegralsAreTheClosedForms)
{
  EXPECT_NEAR(moment(0), 5.0 * std::numbers::pi / 3.0, 1e-8);
  EXPECT_NEAR(moment(1), 8.0 * std::numbers::pi / (9.0 * sqrt3), 1e-8);
  EXPECT_NEAR(moment(2), 55.0 * std::numbers::pi / 81.0, 1e-8);
}

// Draws of x: mean 8/(15 sqrt 3) and second moment 11/27, within five standard errors of
// 10^6 draws; the share below x = 0.1 is that of the spectrum.
TEST(SynchrotronSpectrum, DrawsFollowTheSpectrum)
{
  EffectRng rng(1);
  const size_t n = 1000000;
  size_t below = 0;
  const Sample s = sample(n, [&] {
    const double x = sample_photon_energy(rng[0]);
    below += x < 0.1 ? 1 : 0;
    return x;
  });
  EXPECT_NEAR(s.mean, synchrotron::mean_x, 5 * std::sqrt(s.variance / n));
  EXPECT_NEAR(synchrotron::mean_x, 8.0 / (15.0 * sqrt3), 1e-15);
  EXPECT_NEAR(synchrotron::mean_x2, 11.0 / 27.0, 1e-15);
  // The fourth moment of x is 3.23: the second moment's standard error is 1.7 / sqrt n.
  EXPECT_NEAR(s.second, 11.0 / 27.0, 5 * 1.7 / std::sqrt(double(n)));
  // P(x < 0.1) = integral of K over (0, 0.1) / (5 pi / 3).
  gsl_function f;
  f.function = [](double x, void *) { return synchrotron_function(x); };
  f.params = nullptr;
  gsl_integration_workspace *w = gsl_integration_workspace_alloc(1000);
  double share, err;
  gsl_integration_qags(&f, 0.0, 0.1, 0.0, 1e-12, 1000, w, &share, &err);
  gsl_integration_workspace_free(w);
  share /= 5.0 * std::numbers::pi / 3.0;
  EXPECT_NEAR(double(below) / n, share, 5 * std::sqrt(share * (1 - share) / n));
}

TEST(SynchrotronSpectrum, SameGeneratorStateSameDraws)
{
  EffectRng a(1), b(1);
  b[0].generator() = a[0].generator();
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(sample_photon_energy(a[0]), sample_photon_energy(b[0]));
}

// What a stretch emits: mean lambda <x>, variance lambda <x^2> (compound Poisson), when the
// photons are drawn one by one and when the sum is drawn whole.
TEST(SynchrotronSpectrum, EmittedEnergyHasTheCompoundPoissonMoments)
{
  EffectRng rng(1);
  for (const double lambda : {0.05, 3.0, 200.0}) {
    const size_t n = 200000;
    const Sample s = sample(n, [&] { return sample_emitted_energy(rng[0], lambda); });
    const double mean = lambda * synchrotron::mean_x, variance = lambda * synchrotron::mean_x2;
    EXPECT_NEAR(s.mean, mean, 5 * std::sqrt(variance / n)) << lambda;
    // The variance's standard error, sqrt((kappa4 + 2 variance^2) / n), kappa4 = 3.23 lambda.
    EXPECT_NEAR(s.variance, variance, 5 * std::sqrt((3.23 * lambda + 2 * variance * variance) / n)) << lambda;
  }
  EXPECT_EQ(sample_emitted_energy(rng[0], 0.0), 0.0);
}
