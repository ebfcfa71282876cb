// The scattering kernel against closed forms: the Thomson and Klein-Nishina totals, the
// helicity term against the published polarised total, four-momentum conservation and
// the Compton relation of single events (checked with the library's general boost), the
// Compton edge, the Thomson spectrum and the dipole pattern of polarised light.
#include "laser_fixtures.hh"

#include "core/EffectRng.hh"
#include "core/Lorentz.hh"
#include "core/Random.hh"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using namespace laser_test;
const double NaN = std::numeric_limits<double>::quiet_NaN();

// In units of r^2, from the textbook forms, in long double (they cancel at small kappa).
double kn_total_r2(double a)
{
  const long double k = a / 2.0L, l = std::log1p(2.0L * k);
  return double(2.0L * M_PI *
                ((1.0L + k) / (k * k) * (2.0L * (1.0L + k) / (1.0L + 2.0L * k) - l / k) + l / (2.0L * k) -
                 (1.0L + 3.0L * k) / ((1.0L + 2.0L * k) * (1.0L + 2.0L * k))));
}
// sigma_1 of the helicity-dependent total sigma_np + 2 lambda_e P sigma_1.
double helicity_total_r2(double a)
{
  const long double x = a;
  return double(2.0L * M_PI / x *
                ((1.0L + 2.0L / x) * std::log1p(x) - 2.5L + 1.0L / (x + 1.0L) - 1.0L / (2.0L * (x + 1.0L) * (x + 1.0L))));
}

// An electron at rest and a photon along z of energy a m / 2.
double sigma_at(double a, double P = NaN, double lambda_e = NaN)
{
  return compton_cross_section(particle_with(me, StaticVector<3>(0, 0, 0)), photon(a * me / 2.0, unit(0, 0, 1)), me,
                               -1.0, P, lambda_e);
}

TEST(Compton, ThomsonCrossSectionIsEightPiOverThreeRSquared)
{
  EXPECT_NEAR(sigma_at(1e-4), 66.5246, 1e-4);
  EXPECT_NEAR(sigma_at(1e-4) / sigma_T, 1.0, 1e-8);
  // It scales as Q^4 / m^2: a proton of charge 1, an alpha of charge 2.
  const double proton = 938.2720813, alpha = 3727.3794066;
  const ComptonRecord p = particle_with(proton, StaticVector<3>(0, 0, 0));
  const ComptonRecord He = particle_with(alpha, StaticVector<3>(0, 0, 0));
  const FourVector k = photon(1e-6, unit(1, 0, 0));
  EXPECT_NEAR(compton_cross_section(p, k, proton, 1.0, NaN, NaN), sigma_T * me * me / (proton * proton), 1e-12);
  EXPECT_NEAR(compton_cross_section(He, k, alpha, 2.0, NaN, NaN), 16 * sigma_T * me * me / (alpha * alpha), 1e-12);
}

// Ratios to the Thomson value, free of the constants' last digits.
TEST(Compton, KleinNishinaTotalsAreTheClosedForm)
{
  const double thomson = sigma_at(1e-4);
  for (double a : {0.002, 0.01, 0.1, 1.0, 4.8, 10.0, 100.0, 1e4})
    EXPECT_NEAR(sigma_at(a) / thomson, kn_total_r2(a) / (8 * M_PI / 3), a < 0.05 ? 1e-7 : 1e-12) << a;
  // The values the planning worked out, in r^2 against (8 pi / 3) r^2.
  EXPECT_NEAR(sigma_at(1.0) / thomson, 4.714782960949792 / 8.377580409572781, 1e-13);
  EXPECT_NEAR(sigma_at(4.8) / thomson, 2.4012402108914355 / 8.377580409572781, 1e-13);
}

TEST(Compton, ThePhotonEnergyOfAThousandthOfTheMassIsKleinNishina)
{
  // A made-up particle of 0.5 MeV/c^2 at rest, so that the rest-frame energy is m / 1000
  // to the bit; just below it the scattering is Thomson's.
  const double m = 0.5, eps = m / 1000.0;
  const ComptonRecord rest = particle_with(m, StaticVector<3>(0, 0, 0));
  const auto sigma = [&](double E) { return compton_cross_section(rest, photon(E, unit(0, 0, 1)), m, -1.0, NaN, NaN); };
  const double thomson = sigma(1e-3 * eps);
  EXPECT_NEAR(sigma(eps) / thomson, kn_total_r2(0.002) / (8 * M_PI / 3), 1e-7);
  EXPECT_EQ(sigma(std::nextafter(eps, 0.0)), thomson);
}

TEST(Compton, HelicityTermIsThePublishedPolarisedTotal)
{
  struct Case {
    double P, lambda_e;
  };
  const double thomson = sigma_at(1e-4);
  for (double a : {0.05, 0.5, 1.0, 4.8, 100.0})
    for (const Case c : {Case{1.0, 0.5}, Case{-1.0, 0.5}, Case{0.3, -0.2}}) {
      const double expected = (kn_total_r2(a) + 2.0 * c.P * c.lambda_e * helicity_total_r2(a)) / (8 * M_PI / 3);
      EXPECT_NEAR(sigma_at(a, c.P, c.lambda_e) / thomson, expected, 1e-9 * std::fabs(expected) + 1e-12)
          << a << " " << c.P << " " << c.lambda_e;
    }
  // Either polarisation unset, or a P beyond [-1, 1]: unpolarised.
  for (const auto &[P, lambda_e] : {std::pair{NaN, 0.5}, std::pair{1.0, NaN}, std::pair{1.5, 0.5}})
    EXPECT_EQ(sigma_at(4.8, P, lambda_e), sigma_at(4.8)) << P << " " << lambda_e;
}

// --- single events ---------------------------------------------------------------------

struct EventCase {
  const char *what;
  double m;
  StaticVector<3> p;   // MeV/c
  double E_k;          // MeV
  StaticVector<3> n;   // photon direction
  double P, lambda_e;
};

const EventCase event_cases[] = {
  {"1 GeV electron, head-on (Klein-Nishina)", me, StaticVector<3>(0, 0, 1000), E_L, unit(0, 0, -1), NaN, NaN},
  {"10 MeV electron with slopes, 30 mrad (Thomson)", me, StaticVector<3>(0.05, -0.02, 10), E_L, unit(-30, 0, -1000), NaN, NaN},
  {"7 TeV proton, head-on (Thomson)", 938.2720813, StaticVector<3>(0, 0, 7e6), E_L, unit(0, 0, -1), NaN, NaN},
  {"5 GeV electron, 90 degrees, helicities", me, StaticVector<3>(0, 0, 5000), 4 * E_L, unit(-1, 0, 0), -1.0, 0.5},
  {"electron at rest, photon along -x", me, StaticVector<3>(0, 0, 0), 1.0, unit(-1, 0, 0), NaN, NaN},
  {"electron at rest, photon along +x", me, StaticVector<3>(0, 0, 0), 1.0, unit(1, 0, 0), NaN, NaN},
  {"30 MeV electron, polarised Thomson", me, StaticVector<3>(0.1, 0, 30), E_L, unit(0, 0.02, -1), 0.5, NaN},
};

// The scattering angle in the particle's rest frame and the photons' rest-frame
// energies, by the library's general boost (from beta: at gamma 10^4 it keeps some
// eight digits of a forward photon's rest-frame energy).
struct RestView {
  double eps, E_s, cos_theta;
};
RestView rest_view(const ComptonRecord &before, const FourVector &k, const FourVector &scattered)
{
  const StaticVector<3> beta(before.p[1] / before.p[0], before.p[2] / before.p[0], before.p[3] / before.p[0]);
  const FourVector a = HLV::lorentz_boost(beta, k), b = HLV::lorentz_boost(beta, scattered);
  const double c = (a[1] * b[1] + a[2] * b[2] + a[3] * b[3]) /
                   (std::sqrt(a[1] * a[1] + a[2] * a[2] + a[3] * a[3]) * std::sqrt(b[1] * b[1] + b[2] * b[2] + b[3] * b[3]));
  return RestView{a[0], b[0], c};
}

TEST(Compton, EveryEventConservesFourMomentumAndFollowsTheComptonRelation)
{
  HLV::rng_set_seed(20240601);
  EffectRng rng(1);
  ComptonSolver solver;
  for (const EventCase &c : event_cases) {
    const ComptonRecord before = particle_with(c.m, c.p);
    const FourVector k = photon(c.E_k, c.n);
    const bool thomson = c.m / 1000.0 > rest_view(before, k, k).eps;
    for (int i = 0; i < 300; ++i) {
      const ComptonEvent e = compton_event(before, k, c.m, -1.0, c.P, c.lambda_e, rng[0], solver);
      const double scale = before.p[0] + k[0];
      for (int j = 0; j < 4; ++j)
        ASSERT_NEAR(before.p[j] + k[j], e.particle.p[j] + e.photon.p[j], 1e-12 * scale) << c.what << " component " << j;
      const FourVector &g = e.photon.p;
      ASSERT_NEAR(g[0] * g[0] - (g[1] * g[1] + g[2] * g[2] + g[3] * g[3]), 0.0, 1e-12 * g[0] * g[0]) << c.what;
      const RestView v = rest_view(before, k, g);
      if (thomson) {   // elastic: the photon keeps its rest-frame energy, the particle its rest energy
        ASSERT_NEAR(v.E_s / v.eps, 1.0, 1e-7) << c.what;
        ASSERT_NEAR(std::sqrt(e.particle.s) / c.m, 1.0, 4 * (v.eps / c.m) * (v.eps / c.m)) << c.what;
      } else {   // on the mass shell, at the energy the Compton relation gives for its angle
        ASSERT_NEAR(e.particle.s / (c.m * c.m), 1.0, 1e-12) << c.what;
        ASSERT_NEAR(v.E_s / (v.eps / (1.0 + v.eps / c.m * (1.0 - v.cos_theta))), 1.0, 1e-7) << c.what;
      }
    }
  }
}

TEST(Compton, HeadOnTheScatteredPhotonsEndAtTheComptonEdge)
{
  HLV::rng_set_seed(7);
  EffectRng rng(1);
  ComptonSolver solver;
  for (const double E_e : {1000.0, 10000.0}) {   // MeV: a = 0.018 and 0.18
    const double Pc = std::sqrt(E_e * E_e - me * me), gamma = E_e / me;
    const ComptonRecord e = particle_with(me, StaticVector<3>(0, 0, Pc));
    const FourVector k = photon(E_L, unit(0, 0, -1));
    const double edge = 4 * gamma * gamma * E_L / (1 + 4 * gamma * E_L / me);
    double highest = 0.0;
    for (int i = 0; i < 20000; ++i)
      highest = std::max(highest, compton_event(e, k, me, -1.0, NaN, NaN, rng[0], solver).photon.p[0]);
    EXPECT_LE(highest, edge * (1 + 1e-6)) << E_e;
    EXPECT_GT(highest, edge * (1 - 2e-3)) << E_e;
  }
}

TEST(Compton, ThomsonSpectrumHasTheShapeOneMinusTwoXPlusTwoXSquared)
{
  // gamma = 200 and a 1030 nm photon head-on: 481 eV in the rest frame, Thomson.
  HLV::rng_set_seed(11);
  EffectRng rng(1);
  ComptonSolver solver;
  const double gamma = 200.0, Pc = me * std::sqrt(gamma * gamma - 1.0), beta = Pc / (gamma * me);
  const ComptonRecord e = particle_with(me, StaticVector<3>(0, 0, Pc));
  const FourVector k = photon(E_L, unit(0, 0, -1));
  const double E_max = gamma * gamma * (1 + beta) * (1 + beta) * E_L;
  const int bins = 20, n = 200000;
  std::vector<int> counts(bins, 0);
  for (int i = 0; i < n; ++i) {
    const double x = compton_event(e, k, me, -1.0, NaN, NaN, rng[0], solver).photon.p[0] / E_max;
    ASSERT_LE(x, 1.0 + 1e-12);
    ++counts[std::min(bins - 1, int(x * bins))];
  }
  // Each bin against the integral of (1 - 2x + 2x^2) / (2/3), within 5 standard deviations.
  const auto cdf = [](double x) { return 1.5 * (x - x * x + 2 * x * x * x / 3); };
  for (int b = 0; b < bins; ++b) {
    const double p = cdf((b + 1.0) / bins) - cdf(double(b) / bins), expected = n * p;
    EXPECT_NEAR(counts[b], expected, 5 * std::sqrt(expected * (1 - p))) << "bin " << b;
  }
}

TEST(Compton, PolarisedThomsonScatteringIsTheDipolePatternOfItsPolarisation)
{
  // A particle at rest and a photon along x: the sampling frame is the laboratory.  For
  // light polarised along e, <(v.e)^2> = 1/5 and <vx^2> = 2/5; unpolarised, <vx^2> = 2/5
  // and <vy^2> = <vz^2> = 3/10.  A P beyond [-1, 1] is unpolarised (and ends).
  struct Case {
    double P;
    StaticVector<3> e;   // zero: unpolarised
  };
  const double s = std::sqrt(0.5);
  const Case cases[] = {{1.0, StaticVector<3>(0, 1, 0)},  {0.0, StaticVector<3>(0, 0, -1)},
                        {s, StaticVector<3>(0, s, -s)},    {NaN, StaticVector<3>(0, 0, 0)},
                        {1.5, StaticVector<3>(0, 0, 0)}};
  HLV::rng_set_seed(3);
  EffectRng rng(1);
  ComptonSolver solver;
  const ComptonRecord rest = particle_with(me, StaticVector<3>(0, 0, 0));
  const FourVector k = photon(1e-4, unit(1, 0, 0));
  for (const Case &c : cases) {
    const int n = 100000;
    double vx2 = 0, vy2 = 0, ve2 = 0;
    for (int i = 0; i < n; ++i) {
      const FourVector g = compton_event(rest, k, me, -1.0, c.P, NaN, rng[0], solver).photon.p;
      const StaticVector<3> v(g[1] / g[0], g[2] / g[0], g[3] / g[0]);
      vx2 += v[0] * v[0] / n;
      vy2 += v[1] * v[1] / n;
      ve2 += dot(v, c.e) * dot(v, c.e) / n;
    }
    EXPECT_NEAR(vx2, 0.4, 5e-3) << c.P;
    if (norm(c.e) > 0)
      EXPECT_NEAR(ve2, 0.2, 5e-3) << c.P;
    else
      EXPECT_NEAR(vy2, 0.3, 5e-3) << c.P;
  }
}

TEST(Compton, EventsRepeatBitForBitForAGivenSeed)
{
  const ComptonRecord e = particle_with(me, StaticVector<3>(0, 0, 1000));
  const FourVector k = photon(E_L, unit(0, 0, -1));
  ComptonSolver solver;
  std::vector<double> runs[2];
  for (auto &energies : runs) {
    HLV::rng_set_seed(99);
    EffectRng rng(1);
    for (int i = 0; i < 100; ++i)
      energies.push_back(compton_event(e, k, me, -1.0, NaN, NaN, rng[0], solver).photon.p[0]);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

} // namespace
