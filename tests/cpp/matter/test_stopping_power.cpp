#include "beam/Bunch6dT.hh"
#include "matter/StoppingPower.hh"
#include "matter_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>

using namespace matter_test;
using test_support::ThreadCount;

namespace {

// The mass stopping power [MeV cm^2/g] the effect gives a particle of kinetic energy K
// [MeV] moving along z: the force of a step of no length, the rate itself.
double mass_stopping_power(StoppingPower &sp, double m, double K, double density, double Q = 1.0)
{
  MatrixNd F;
  sp.compute_force(F, equal_particles(1, m, momentum(K, m), Q), 0.0, 0.0);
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
// tables) from 20 MeV to 1 GeV: liquid water, whose tables use I = 75 eV against the
// built-in medium's 79.7 eV (0.6-0.8 % lower here), and aluminium, 0.15-0.8 % above them
// (the shell and Barkas corrections left out below 200 MeV, the density effect at 1 GeV:
// Sternheimer's fit takes 0.78 % off there).
TEST(StoppingPower, TheBetheFormulaMatchesPublishedProtonStoppingPowers)
{
  struct Row {
    double K, S;
  };
  StoppingPower water("water");
  for (const Row &r : {Row{20, 26.07}, Row{50, 12.45}, Row{100, 7.289}, Row{150, 5.445}, Row{200, 4.492},
                       Row{500, 2.743}, Row{1000, 2.211}})
    EXPECT_NEAR(mass_stopping_power(water, proton, r.K, 1.0) / r.S, 0.9935, 0.0025) << "water " << r.K << " MeV";
  StoppingPower aluminium(0.0, 13.0, 26.9815, 2.699, 166.0);
  for (const Row &r : {Row{50, 9.59}, Row{100, 5.678}, Row{200, 3.527}, Row{1000, 1.753}})
    EXPECT_NEAR(mass_stopping_power(aluminium, proton, r.K, 2.699) / r.S, 1.005, 0.004)
      << "aluminium " << r.K << " MeV";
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
  // Both ends of the table belong to it, also where the kinetic energy computed from the
  // momentum rounds a hair outside: from a total energy of 0.01 MeV above the mass, the
  // momentum sqrt(E^2 - m^2) gives P^2 / (E + m) = 0.00999999999999998.
  StoppingPower water("water"), air("air");
  for (const double K : {0.01, 1000.0}) {
    const double E = K + electron;
    MatrixNd F;
    water.compute_force(F, equal_particles(1, electron, std::sqrt(E * E - electron * electron), -1.0), 0.0, 0.0);
    EXPECT_NEAR(-F(0, 2) / 100.0, K == 0.01 ? 22.56 : 29.19, 1e-9 * 30.0) << K;
  }
  EXPECT_NEAR(mass_stopping_power(air, electron, 0.01, 0.001205), 19.76, 1e-9 * 19.76);
}

// Where the tables end, and in every other medium, electrons and positrons lose what they
// really lose: their collision loss (the electron form of the Bethe formula, with the density
// effect) and the radiative loss, about E / X0 per g/cm^2.  The loss joins the tables at both
// of their ends (the table's total at 1 GeV is mostly radiative), and a 1 GeV electron in
// tungsten loses about E / X0 (X0 = 0.3504 cm at 19.3 g/cm^3) and a little more.
TEST(StoppingPower, ElectronsBeyondTheTablesRadiateAndCollide)
{
  struct Medium {
    const char *name;
    double density;
  };
  for (const Medium &m : {Medium{"water", 1.0}, Medium{"air", 0.001205}}) {
    StoppingPower sp(m.name);
    for (const double Q : {-1.0, 1.0}) {
      const double top = mass_stopping_power(sp, electron, 1000.0, m.density, Q);
      EXPECT_NEAR(mass_stopping_power(sp, electron, 1000.001, m.density, Q) / top, 1.0, 0.04) << m.name;
    }
    // The tables are the electrons' (slow positrons lose some 10 % more).
    const double bottom = mass_stopping_power(sp, electron, 0.01, m.density, -1.0);
    EXPECT_NEAR(mass_stopping_power(sp, electron, 0.00999, m.density, -1.0) / bottom, 1.0, 0.04) << m.name;
  }
  StoppingPower tungsten("tungsten");
  const double E_over_X0 = (1000.0 + electron) / (0.3504 * 19.3);
  for (const double Q : {-1.0, 1.0}) {
    const double S = mass_stopping_power(tungsten, electron, 1000.0, 19.3, Q);
    EXPECT_GT(S / E_over_X0, 1.0);
    EXPECT_LT(S / E_over_X0, 1.03);
  }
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

// The stop test: a particle whose range ends within the step, or has ended, gets a NaN row
// (it is lost there), one that crosses the step the mean force over it; neutral, massless
// and unselected particles zero rows; a medium that is no matter, zero rows for all.
TEST(StoppingPower, RowsOfTheParticlesThatStopAndOfThoseLeftAlone)
{
  StoppingPower water("water");
  // An electron of 20 keV (published CSDA range 8.6 um) crosses 1 um with a mean loss
  // between the table's 13.18 MeV cm^2/g at 20 keV and 14.61 at 17.5 keV; 10 um and 1 mm stop it.
  Bunch6d slow = equal_particles(1, electron, momentum(0.02, electron));
  MatrixNd F;
  water.compute_force(F, slow, 0.0, 0.001);
  EXPECT_LT(F(0, 2), -1318.0);
  EXPECT_GT(F(0, 2), -1461.0);
  for (const double dS_mm : {0.01, 1.0}) {
    water.compute_force(F, slow, 0.0, dS_mm);
    EXPECT_TRUE(std::isnan(F(0, 2))) << dS_mm;
  }
  // A proton of 20 keV, below the energy where the Bethe loss peaks (100 keV in water): the
  // end of its range, even over the shortest step.
  water.compute_force(F, equal_particles(1, proton, momentum(0.02, proton)), 0.0, 1e-9);
  EXPECT_TRUE(std::isnan(F(0, 2)));

  Bunch6d mixed = equal_particles(4, proton, 1000.0);
  mixed.get_particles()[1].Q = 0.0;
  mixed.get_particles()[2].mass = 0.0;
  mixed.get_particles()[3].lost_at(0.5);
  water.compute_force(F, mixed, 0.0, 0.0);
  EXPECT_NEAR(F(0, 2), -290.19, 0.01);   // the rate the formula gives at 1 GeV/c
  // Over 1 mm (0.29 MeV) the mean force is the rate half way.
  const double K = std::hypot(proton, 1000.0) - proton;
  water.compute_force(F, mixed, 0.0, 1.0);
  EXPECT_NEAR(F(0, 2) / mass_stopping_power(water, proton, K - 0.5 * 0.2902, 1.0) / -100.0, 1.0, 1e-5);
  for (Eigen::Index i = 1; i < 4; ++i) EXPECT_EQ(F.row(i).norm(), 0.0) << i;

  // Moving backwards (Pc < 0), the force that slows the particle points along +z.
  mixed.get_particles()[0].Pc = -1000.0;
  water.compute_force(F, mixed, 0.0, 0.0);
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
  EXPECT_EQ(F1, F8);
  // The rates themselves (steps of no length) are the same for both kinds; over a step each
  // kind's mean force (tested from Python against the range integral).
  water.compute_force(F1, bunch, 0.0, 0.0);
  water.compute_force(FT, Bunch6dT(bunch), 0.0);
  EXPECT_NEAR((F1 - FT).norm() / F1.norm(), 0.0, 1e-12);
}
