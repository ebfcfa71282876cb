#include "beam/Bunch6dT.hh"
#include "matter/StoppingPower.hh"
#include "matter_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>

using namespace matter_test;
using test_support::ThreadCount;

namespace {

// The mass stopping power [MeV cm^2/g] the effect gives a particle of kinetic energy K
// [MeV] moving along z.
double mass_stopping_power(StoppingPower &sp, double m, double K, double density, double Q = 1.0)
{
  MatrixNd F;
  sp.compute_force(F, equal_particles(1, m, momentum(K, m), Q), 0.0, 0.001);
  return -F(0, 2) / (100.0 * density);
}

// Where the particles of the bunch stopped [cm], after an absorber of water of length L [m]
// in steps of dS [mm] with stopping power (and straggling when asked).
std::vector<double> stopping_depths(const Bunch6d &bunch, double L, double dS_mm, bool straggling)
{
  auto a = std::make_shared<Absorber>(L, "water");
  a->disable_multiple_coulomb_scattering();
  if (!straggling)
    a->disable_energy_straggling();
  a->set_cfx_nsteps(int(std::lround(L * 1000.0 / dS_mm)));
  const Bunch6d out = through(a, bunch);
  std::vector<double> depths;
  for (const Particle &p : out.get_particles())
    if (!p.is_valid())
      depths.push_back(100.0 * p.S_lost);
  return depths;
}

} // namespace

// The Bethe formula for protons against published stopping powers (ICRU 49 / PSTAR-type
// tables) from 20 MeV to 1 GeV: liquid water (whose tables use I = 75 eV, the built-in
// medium 79.7 eV: about 0.7 % lower here) and aluminium (shell, Barkas and density
// corrections omitted: 1-3 %).
TEST(StoppingPower, TheBetheFormulaMatchesPublishedProtonStoppingPowers)
{
  struct Row {
    double K, S;
  };
  StoppingPower water("water");
  for (const Row &r : {Row{20, 26.07}, Row{50, 12.45}, Row{100, 7.289}, Row{150, 5.445}, Row{200, 4.492},
                       Row{500, 2.743}, Row{1000, 2.211}})
    EXPECT_NEAR(mass_stopping_power(water, proton, r.K, 1.0) / r.S, 1.0, 0.015) << "water " << r.K << " MeV";
  StoppingPower aluminium(0.0, 13.0, 26.9815, 2.699, 166.0);
  for (const Row &r : {Row{50, 9.59}, Row{100, 5.678}, Row{200, 3.527}, Row{1000, 1.753}})
    EXPECT_NEAR(mass_stopping_power(aluminium, proton, r.K, 2.699) / r.S, 1.0, 0.03) << "aluminium " << r.K << " MeV";
}

// Electrons and positrons in water and air take the tabulated total (collision and
// radiative) stopping powers, as published (ESTAR-type tables); outside 0.01 ... 1000 MeV,
// or in another medium, the Bethe formula.
TEST(StoppingPower, ElectronsInWaterAndAirTakeThePublishedTotalStoppingPowers)
{
  struct Row {
    const char *medium;
    double density, K, S;
  };
  for (const Row &r : {Row{"water", 1.0, 0.1, 4.119}, Row{"water", 1.0, 1.0, 1.862}, Row{"water", 1.0, 100.0, 4.636},
                       Row{"air", 0.001205, 1.0, 1.674}, Row{"air", 0.001205, 1000.0, 29.13}}) {
    StoppingPower sp(r.medium);
    EXPECT_NEAR(mass_stopping_power(sp, electron, r.K, r.density), r.S, 1e-9 * r.S) << r.medium << ' ' << r.K;
    EXPECT_EQ(mass_stopping_power(sp, electron, r.K, r.density, -1.0),
              mass_stopping_power(sp, electron, r.K, r.density, 1.0));   // the positron
  }
  StoppingPower water("water"), hydrogen("liquid_hydrogen");
  // Above the table the collision loss alone: far below the radiative total.
  EXPECT_LT(mass_stopping_power(water, electron, 1000.001, 1.0), 5.0);
  EXPECT_LT(mass_stopping_power(hydrogen, electron, 1.0, 0.0708), 5.0);
}

// The table between its points, through the range: electrons tracked into water stop
// where their published CSDA ranges say (0.4367 g/cm^2 at 1 MeV, 4.975 g/cm^2 at 10 MeV).
TEST(StoppingPower, ElectronsStopAtTheirPublishedRange)
{
  struct Row {
    double K, range;
  };
  for (const Row &r : {Row{1.0, 0.4367}, Row{10.0, 4.975}}) {
    const std::vector<double> d =
      stopping_depths(equal_particles(10, electron, momentum(r.K, electron)), 1.2 * r.range / 100.0, r.range / 20.0,
                      false);
    ASSERT_EQ(d.size(), 10u);
    EXPECT_NEAR(mean(d) / r.range, 1.0, 0.02) << r.K << " MeV";
  }
}

// A 150 MeV proton beam stops at the published CSDA range in water (15.76 g/cm^2); with
// straggling, the ranges spread by the published 1.1-1.2 % about the same mean.
TEST(StoppingPower, ProtonsStopAtTheirPublishedRangeWithItsStraggling)
{
  const double range = 15.76;
  const Bunch6d beam = equal_particles(2000, proton, momentum(150.0, proton));
  const std::vector<double> plain = stopping_depths(equal_particles(10, proton, momentum(150.0, proton)), 0.18, 0.1,
                                                    false);
  ASSERT_EQ(plain.size(), 10u);
  EXPECT_NEAR(mean(plain) / range, 1.0, 0.02);
  const std::vector<double> straggled = stopping_depths(beam, 0.18, 0.1, true);
  ASSERT_EQ(straggled.size(), beam.size());
  EXPECT_NEAR(mean(straggled) / range, 1.0, 0.02);
  const double spread = std::sqrt(variance(straggled)) / mean(straggled);
  EXPECT_GT(spread, 0.010);
  EXPECT_LT(spread, 0.013);
}

// The stop test: a particle that would lose its whole kinetic energy within the step, or
// that has come to the end of its range, gets a NaN row (it is lost there), one that would
// not a finite row; neutral, massless and
// unselected particles zero rows; a medium that is no matter, zero rows for all.
TEST(StoppingPower, RowsOfTheParticlesThatStopAndOfThoseLeftAlone)
{
  StoppingPower water("water");
  Bunch6d slow = equal_particles(1, electron, momentum(0.02, electron));
  MatrixNd F;
  water.compute_force(F, slow, 0.0, 0.01);
  EXPECT_NEAR(F(0, 2), -1318.0, 1e-9);
  water.compute_force(F, slow, 0.0, 1.0);
  EXPECT_TRUE(std::isnan(F(0, 2)));
  // A proton of 20 keV, where the Bethe formula would turn the loss into a gain: the end of
  // its range, even over the shortest step.
  water.compute_force(F, equal_particles(1, proton, momentum(0.02, proton)), 0.0, 1e-9);
  EXPECT_TRUE(std::isnan(F(0, 2)));

  Bunch6d mixed = equal_particles(4, proton, 1000.0);
  mixed.get_particles()[1].Q = 0.0;
  mixed.get_particles()[2].mass = 0.0;
  mixed.get_particles()[3].lost_at(0.5);
  water.compute_force(F, mixed, 0.0, 1.0);
  EXPECT_NEAR(F(0, 2), -290.19, 0.01);   // the row the formula gives at 1 GeV/c
  for (Eigen::Index i = 1; i < 4; ++i) EXPECT_EQ(F.row(i).norm(), 0.0) << i;

  // Moving backwards (Pc < 0), the force that slows the particle points along +z.
  mixed.get_particles()[0].Pc = -1000.0;
  water.compute_force(F, mixed, 0.0, 1.0);
  EXPECT_NEAR(F(0, 2), 290.19, 0.01);

  for (StoppingPower none : {StoppingPower(0.0), StoppingPower(36.08), StoppingPower("copper")}) {
    none.compute_force(F, equal_particles(3, proton, 1000.0), 0.0, 1.0);
    EXPECT_EQ(F.rows(), 3);
    EXPECT_EQ(F.norm(), 0.0);
  }
}

// The splines serve any thread count, also one raised after the effect was made, and a
// Bunch6dT the same as its Bunch6d.
TEST(StoppingPower, AnyThreadCountAndBothBunchKinds)
{
  StoppingPower water;
  {
    ThreadCount one(1);
    water = StoppingPower("water");
  }
  const Bunch6d bunch = equal_particles(1000, electron, momentum(3.0, electron));
  MatrixNd F1, F8, FT;
  {
    ThreadCount eight(8);
    water.compute_force(F8, bunch, 0.0, 1.0);
  }
  {
    ThreadCount zero(0);
    water.compute_force(F1, bunch, 0.0, 1.0);
  }
  water.compute_force(FT, Bunch6dT(bunch), 1.0);
  EXPECT_EQ(F1, F8);
  EXPECT_NEAR((F1 - FT).norm() / F1.norm(), 0.0, 1e-12);
}
