#include "beam/Bunch6dT.hh"
#include "matter/EnergyStraggling.hh"
#include "matter/StoppingPower.hh"
#include "matter_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace matter_test;

namespace {

// Published constants (PDG): K = 4 pi N_A r_e^2 m_e c^2 [MeV cm^2/mol], m_e c^2 [MeV].
constexpr double K_pdg = 0.307075, me_pdg = 0.510999;
// Liquid water as the built-in medium describes it.
constexpr double water_Z_A = 0.55509, water_I = 79.7e-6;

struct Kinematics {
  double b2, gamma, bg2, Tmax;
  Kinematics(double m, double Pc)
  {
    const double E = std::hypot(m, Pc);
    b2 = Pc * Pc / (E * E), gamma = E / m, bg2 = Pc * Pc / (m * m);
    const double r = me_pdg / m;
    Tmax = 2.0 * me_pdg * bg2 / (1.0 + 2.0 * gamma * r + r * r);
  }
  // xi [MeV] over x cm of water.
  double xi(double x_cm) const { return 0.5 * K_pdg * water_Z_A * x_cm / b2; }
};

// The deviations dE [MeV] drawn for n protons of momentum Pc over dS_mm of water.
std::vector<double> deviations(double Pc, double dS_mm, size_t n = 200000, unsigned long seed = 1)
{
  EnergyStraggling es("water");
  MatrixNd F;
  HLV::rng_set_seed(seed);
  es.compute_force(F, equal_particles(n, proton, Pc), 0.0, dS_mm);
  std::vector<double> dE(n);
  for (size_t i = 0; i < n; ++i) dE[i] = -F(Eigen::Index(i), 2) * dS_mm / 1000.0;
  return dE;
}

// The step [mm] of water over which protons of momentum Pc see kappa.
double step_for_kappa(double Pc, double kappa)
{
  const Kinematics k(proton, Pc);
  return 10.0 * kappa * k.Tmax / k.xi(1.0);
}

double bohr_variance(double Pc, double dS_mm)
{
  const Kinematics k(proton, Pc);
  return K_pdg * me_pdg * water_Z_A * (dS_mm / 10.0) * k.gamma * k.gamma * (1.0 - 0.5 * k.b2);
}

} // namespace

// Thick layers (kappa > 10): a Gaussian of Bohr's variance
// 4 pi N_A r_e^2 (m_e c^2)^2 rho (Z/A) x gamma^2 (1 - beta^2 / 2).
TEST(EnergyStraggling, ThickLayersHaveBohrsVariance)
{
  const double Pc = momentum(5.0, proton), dS = step_for_kappa(Pc, 25.0);
  const std::vector<double> dE = deviations(Pc, dS);
  EXPECT_NEAR(variance(dE) / bohr_variance(Pc, dS), 1.0, 0.02);
  EXPECT_NEAR(mean(dE), 0.0, 5.0 * std::sqrt(bohr_variance(Pc, dS) / double(dE.size())));
}

// Thin layers (kappa < 0.01): the mean loss (stopping power) plus the deviation peaks at the
// published most probable loss xi (ln(2 m_e c^2 beta^2 gamma^2 / I) + ln(xi / I) + 0.2 -
// beta^2) (no density effect, as in the mean).
TEST(EnergyStraggling, ThinLayersPeakAtThePublishedMostProbableLoss)
{
  const double Pc = 2000.0, dS = 1.0;
  const Kinematics k(proton, Pc);
  const double xi = k.xi(dS / 10.0);
  ASSERT_LT(xi / k.Tmax, 0.01);
  MatrixNd F;
  StoppingPower("water").compute_force(F, equal_particles(1, proton, Pc), 0.0, dS);
  const double mean_loss = -F(0, 2) * dS / 1000.0;
  std::vector<double> loss = deviations(Pc, dS, 1000000);
  for (double &x : loss) x += mean_loss;
  const double published =
    xi * (std::log(2.0 * me_pdg * k.bg2 / water_I) + std::log(xi / water_I) + 0.2 - k.b2);
  EXPECT_NEAR(most_probable(loss, published - 3.0 * xi, 0.1 * xi, 60), published, 0.05 * xi);
}

// The deviation has mean zero in every branch, so that the mean loss stays the stopping
// power's: its variable is measured from its mean over the loss spectrum cut at T_max
// (measured from the plain Landau mean the shift would be 0.22 xi in every branch).
TEST(EnergyStraggling, TheDeviationHasMeanZero)
{
  const double Pc = momentum(150.0, proton);
  for (double kappa : {0.003, 0.05, 1.0, 5.0}) {
    const double dS = step_for_kappa(Pc, kappa);
    const std::vector<double> dE = deviations(Pc, dS);
    const double xi = Kinematics(proton, Pc).xi(dS / 10.0);
    EXPECT_NEAR(mean(dE) / xi, 0.0, 5.0 * std::sqrt(variance(dE) / double(dE.size())) / xi) << "kappa " << kappa;
  }
}

// Across the Vavilov range the draws have the moments of the collision spectrum cut at
// T_max, xi (1 - beta^2 e / T_max) / e^2: mean 0 about the mean loss and variance
// xi T_max (1 - beta^2 / 2), Bohr's, within 3 standard errors of 10^6 draws, for slow
// (beta^2 = 0.26) and fast (0.85) protons.
TEST(EnergyStraggling, VavilovDrawsHaveTheMomentsOfTheSpectrum)
{
  for (const double K : {150.0, 1500.0})
    for (const double kappa : {0.01, 0.02, 0.05, 0.1, 0.2, 0.4}) {
      // A hair above kappa: 0.01 is the edge of the branch, and the constants here (PDG's)
      // differ from the effect's in the seventh digit.
      const double Pc = momentum(K, proton), dS = step_for_kappa(Pc, kappa * (1.0 + 1e-6));
      const Kinematics k(proton, Pc);
      const double xi = k.xi(dS / 10.0), expected_variance = xi * k.Tmax * (1.0 - 0.5 * k.b2);
      std::vector<double> dE;
      for (unsigned long seed = 1; seed <= 4; ++seed) {
        const std::vector<double> part = deviations(Pc, dS, 250000, seed);
        dE.insert(dE.end(), part.begin(), part.end());
      }
      const double n = double(dE.size()), m = mean(dE), v = variance(dE);
      double m4 = 0.0;
      for (double x : dE) m4 += std::pow(x - m, 4) / n;
      EXPECT_NEAR(m / xi, 0.0, 3.0 * std::sqrt(v / n) / xi) << K << " MeV, kappa " << kappa;
      EXPECT_NEAR(v / expected_variance, 1.0, 3.0 * std::sqrt((m4 - v * v) / n) / expected_variance)
        << K << " MeV, kappa " << kappa;
    }
}

// Up to kappa 10 the spectrum is not yet Gaussian: the draws keep the third cumulant of the
// collision spectrum cut at T_max, the integral of e^3 xi (1 - beta^2 e / T_max) / e^2 up
// to T_max, that is xi T_max^2 (1/2 - beta^2/3) (a skewness of 0.36 at kappa 2 for slow
// protons, 0.16 at kappa 10 for fast ones), within 5 standard errors of 10^6 draws (the
// order-1/n error of a third moment falls some 15 % short of its scatter for tails this long).  A
// Gaussian of Bohr's variance, which has the right mean and variance, has none.
TEST(EnergyStraggling, VavilovDrawsKeepTheSkewnessOfTheSpectrum)
{
  for (const double K : {150.0, 1500.0})
    for (const double kappa : {1.0, 2.0, 5.0, 10.0}) {
      // A hair below kappa: 10 is the edge of the branch (PDG's constants here differ from
      // the effect's in the seventh digit).
      const double Pc = momentum(K, proton), dS = step_for_kappa(Pc, kappa * (1.0 - 1e-6));
      const Kinematics k(proton, Pc);
      const double xi = k.xi(dS / 10.0), expected = xi * k.Tmax * k.Tmax * (0.5 - k.b2 / 3.0);
      std::vector<double> dE;
      for (unsigned long seed = 11; seed <= 14; ++seed) {
        const std::vector<double> part = deviations(Pc, dS, 250000, seed);
        dE.insert(dE.end(), part.begin(), part.end());
      }
      const double n = double(dE.size()), m = mean(dE);
      double c[7] = {0, 0, 0, 0, 0, 0, 0};   // central moments
      for (double x : dE) {
        const double d = x - m;
        double p = 1.0;
        for (int j = 0; j < 7; ++j, p *= d) c[j] += p / n;
      }
      const double k3 = c[3] * n * n / ((n - 1.0) * (n - 2.0));
      // The variance of the sample's third central moment (to the order 1/n).
      const double se = std::sqrt((c[6] - c[3] * c[3] - 6.0 * c[4] * c[2] + 9.0 * c[2] * c[2] * c[2]) / n);
      EXPECT_NEAR(k3 / expected, 1.0, 5.0 * se / expected)
        << K << " MeV, kappa " << kappa << ": skewness " << c[3] / std::pow(c[2], 1.5) << ", expected "
        << expected / std::pow(xi * k.Tmax * (1.0 - 0.5 * k.b2), 1.5);
    }
}

// At the edges of the Vavilov range the distribution joins its neighbours: at kappa = 0.01
// it peaks where the Landau branch does (the most probable Landau variable, -0.2228, from the
// mean), at kappa = 10 its variance is Bohr's, as is the Gaussian's just above.
TEST(EnergyStraggling, VavilovJoinsLandauAndGauss)
{
  const double Pc = momentum(150.0, proton);
  const Kinematics k(proton, Pc);
  for (double kappa : {0.0099, 0.01}) {
    const double dS = step_for_kappa(Pc, kappa), xi = k.xi(dS / 10.0);
    const double lambda_mean = -k.b2 - std::log(kappa) - (1.0 - 0.5772156649015329);
    const double peak = most_probable(deviations(Pc, dS, 1000000), -xi * (lambda_mean + 3.0), 0.1 * xi, 60);
    EXPECT_NEAR(peak / xi + lambda_mean, -0.22278, 0.05) << "kappa " << kappa;
  }
  for (double kappa : {10.0, 10.0001}) {
    const double dS = step_for_kappa(Pc, kappa);
    EXPECT_NEAR(variance(deviations(Pc, dS)) / bohr_variance(Pc, dS), 1.0, 0.03) << "kappa " << kappa;
  }
}

// The force lies along the momentum, of either sign of Pc and for any slopes, along S and in
// time; a loss beyond the kinetic energy gives NaN (the particle is lost).
TEST(EnergyStraggling, TheForceLiesAlongTheMomentum)
{
  EnergyStraggling es("water");
  Bunch6d bunch = equal_particles(500, proton, 500.0);
  for (size_t i = 0; i < bunch.size(); ++i) {
    Particle &q = bunch.get_particles()[i];
    q.xp = 500.0 * std::sin(double(i)), q.yp = 200.0 * std::cos(double(i));
    if (i % 2)
      q.Pc = -q.Pc;
  }
  MatrixNd F, G;
  es.compute_force(F, bunch, 0.0, 2.0);
  es.compute_force(G, Bunch6dT(bunch), 2.0);
  for (size_t i = 0; i < bunch.size(); ++i) {
    const StaticVector<3> P = bunch.get_particles()[i].get_Px_Py_Pz();
    for (const MatrixNd *M : {&F, &G}) {
      const StaticVector<3> f((*M)(i, 0), (*M)(i, 1), (*M)(i, 2));
      ASSERT_GT(norm(f), 0.0);
      EXPECT_NEAR(std::fabs(dot(f, P)) / (norm(f) * norm(P)), 1.0, 1e-12);
    }
  }
  MatrixNd H;
  es.compute_force(H, equal_particles(100, proton, momentum(0.2, proton)), 0.0, 100.0);
  bool any_nan = false;
  for (Eigen::Index i = 0; i < H.rows(); ++i) any_nan = any_nan || std::isnan(H(i, 2));
  EXPECT_TRUE(any_nan);
}

// The Landau draw gives up after a bounded number of draws (a NaN, the particle lost)
// rather than looping for ever.
TEST(EnergyStraggling, TheLandauDrawIsBounded)
{
  matter::BlockGenerator g(1);
  EXPECT_TRUE(std::isnan(EnergyStraggling::draw_landau(-10.0, g)));
  EXPECT_TRUE(std::isfinite(EnergyStraggling::draw_landau(5.0, g)));
}

// Who straggles: the first particle (id 0) like the others; a reference particle (negative
// id), a neutral or massless particle not; nobody for a step that is not positive or a
// medium that is no matter.
TEST(EnergyStraggling, WhoStraggles)
{
  struct Case {
    const char *what;
    double m, Q;
    int id;
    bool straggles;
  };
  const Case cases[] = {{"first particle", proton, 1.0, 0, true},
                        {"reference particle", proton, 1.0, -2, false},
                        {"neutron", proton, 0.0, 1, false},
                        {"photon", 0.0, 0.0, 1, false}};
  EnergyStraggling es("water");
  for (const Case &c : cases) {
    Bunch6d b = equal_particles(1, c.m, 500.0, c.Q);
    b.get_particles()[0].set_id(c.id);
    MatrixNd F;
    es.compute_force(F, b, 0.0, 10.0);
    EXPECT_TRUE(F.allFinite()) << c.what;
    EXPECT_EQ(F.row(0).norm() > 0.0, c.straggles) << c.what;
  }
  for (double dS : {0.0, -1.0}) {
    MatrixNd F;
    es.compute_force(F, equal_particles(5, proton, 500.0), 0.0, dS);
    EXPECT_EQ(F.norm(), 0.0);
  }
  MatrixNd F;
  EnergyStraggling(0.0, 0.0, 0.0, 0.0).compute_force(F, equal_particles(5, proton, 500.0), 0.0, 10.0);
  EXPECT_EQ(F.rows(), 5);
  EXPECT_EQ(F.norm(), 0.0);
}
