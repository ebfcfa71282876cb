/*
 * Tests the generation of a bunch from a record of beam settings. make_bunch checks the record,
 * samples space and time, then the momenta, and returns one row per particle, or an empty matrix
 * after logging an error. The columns are x, Px, y, Py, z, Pz, mass, charge, number of real
 * particles and time; the Bunch6d and Bunch6dT constructors build on the same rows. Most tests
 * start from one valid record and change a few fields, then compare the columns with spreads,
 * bounds or correlations worked out by hand.
 */
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "beam/Bunch6dT_Generator.hh"
#include "core/Constants.hh"
#include "core/Messages.hh"
#include "core/Random.hh"
#include "core/Settings.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using test_support::captured_errors;

namespace {

// Electrons of 1 MeV, gaussian in every axis with 1 mm, 1 keV/c and 1 keV spreads.
Bunch6dT_Generator valid_record()
{
  // The remaining fields keep their defaults. sig_t is among them, so a test that turns the
  // cathode on must give it a value, or the record is refused.
  Bunch6dT_Generator g;
  g.q_total = 1;
  g.ref_ekin = 1;
  g.sig_x = g.sig_y = g.sig_z = 1;
  g.sig_px = g.sig_py = 1;
  g.sig_ekin = 1;
  return g;
}

// Column mean, used for offsets and for centring the columns before correlations are taken.
double mean(const MatrixNd &M, int c) { return M.col(c).mean(); }

} // namespace

TEST(Generator, RecordDefaults)
{
  const Bunch6dT_Generator g;
  EXPECT_EQ(g.species, "electron");
  EXPECT_TRUE(g.noise_reduc);
  EXPECT_EQ(g.rand_generator, "halton");
  EXPECT_FALSE(g.cathode);
  for (const std::string *d : {&g.dist_x, &g.dist_y, &g.dist_z, &g.dist_px, &g.dist_py, &g.dist_pz})
    EXPECT_EQ(*d, "gaussian");
  for (double s : {g.shape_x, g.shape_y, g.shape_z, g.shape_t})
    EXPECT_EQ(s, 2.0);
  for (double c : {g.c_sig_x, g.c_sig_y, g.c_sig_z, g.c_sig_t, g.c_sig_ekin, g.c_sig_px, g.c_sig_py})
    EXPECT_EQ(c, 4.0);
  // The charge has no usable default, so a record that nobody filled in is refused instead of
  // giving a bunch.
  EXPECT_EQ(g.q_total, 0.0);
  EXPECT_EQ(g.nmacro, 0.0);
}

TEST(Generator, DistributionNames)
{
  // Short forms are enough, but some need care: a bare r means radial-uniform, while rpa and rpl
  // select other radial shapes, and 2d is another spelling of the radial gaussian. An empty name
  // gives the gaussian.
  const std::pair<const char *, const char *> cases[] = {
      {"g", "gaussian"},          {"gauss", "gaussian"},          {"", "gaussian"},
      {"un", "uniform"},          {"pa", "parabola"},             {"pl", "plateau"},
      {"r", "radial-uniform"},    {"2d", "radial-gaussian"},      {"2d-gaussian", "radial-gaussian"},
      {"rpa", "radial-parabola"}, {"rpl", "radial-plateau"},      {"ue", "uniform-ellipsoid"},
      {"i", "isotropic"},         {"is", "isotropic"},            {"fd", "fd_300"},
  };
  for (const auto &[spelling, canonical] : cases)
    EXPECT_EQ(normalize_distribution_name(spelling), canonical) << spelling;
}

TEST(Generator, ValidationMessages)
{
  using G = Bunch6dT_Generator;
  // Each case breaks a valid record in one respect and names the exact message. The checks run in
  // a fixed order, so a case must leave the earlier ones satisfied. Turning the cathode on is
  // enough to fail for a gaussian, as sig_t is not set. Equal e_photon and phi_eff are refused
  // too, since no energy is left over. The wording of each message is part of the test, so
  // changing a text in the generator means changing it here.
  struct Case {
    const char *message;
    std::function<void(G &)> change;
    // Only two cases override this. N = 0 tests the count itself. N = 1 is for the emittance: a
    // single particle has no spread in x, and the momentum width is derived by dividing by that
    // spread.
    size_t N = 100;
  } cases[] = {
      {"please define a valid number of macroparticles\n", [](G &) {}, 0},
      {"please define a valid bunch charge q_total (nC)\n", [](G &g) { g.q_total = 0; }},
      {"please define a valid bunch charge q_total (nC)\n", [](G &g) { g.q_total = NAN; }},
      {"particle 'muonium' is not known\n", [](G &g) { g.species = "Muonium"; }},
      {"given distribution 'radial-gaussian' is not known for longitudinal momentum.\n",
       [](G &g) { g.dist_pz = "rga"; }},
      {"given distribution uniform-ellipsoid is not known for horizontal momentum.\n",
       [](G &g) { g.dist_px = "ue"; }},
      {"given distribution uniform-ellipsoid is not known for vertical momentum.\n", [](G &g) { g.dist_py = "UE"; }},
      {"given distribution isotropic is not known for longitudinal space/time please check!\n",
       [](G &g) { g.dist_z = "Is"; }},
      {"given distribution fd_300 is not known for horizontal space please check!\n", [](G &g) { g.dist_x = "fd"; }},
      {"given distribution isotropic is not known for vertical space please check!\n", [](G &g) { g.dist_y = "is"; }},
      {"please define temporal sig_t (ns) or Lt (ns) for uniform-ellipsoid distribution.\n",
       [](G &g) { g.cathode = true, g.dist_x = "ue"; }},
      {"please define horizontal sig_x (mm) or Lx (mm) for uniform-ellipsoid distribution.\n",
       [](G &g) { g.dist_y = "ue", g.sig_x = 0; }},
      {"please define temporal sig_z (mm) or lz (mm) for uniform-ellipsoid distribution.\n",
       [](G &g) { g.dist_y = "ue", g.sig_z = 0; }},
      {"please define total length lz (mm) or rms length sig_z (mm) for longitudinal uniform (z)\n",
       [](G &g) { g.dist_z = "u", g.sig_z = 0; }},
      {"please define total length Lt (ns) or rms length sig_t (ns) for longitudinal uniform (t)\n",
       [](G &g) { g.cathode = true, g.dist_z = "u"; }},
      {"please define rms temporal length sig_t (ns) for longitudinal gaussian t\n", [](G &g) { g.cathode = true; }},
      {"please define flat to length lz (mm) or rms length sig_z (mm)  for longitudinal plateau z\n",
       [](G &g) { g.dist_z = "pl", g.lz = 1; }},
      {"please define flat to length Lt (ns) or rise length rt (ns) for longitudinal plateau t\n",
       [](G &g) { g.cathode = true, g.dist_z = "pl", g.lt = 1; }},
      {"please define rms length sig_z (mm) for longitudinal gaussian z\n", [](G &g) { g.sig_z = -1; }},
      {"please define valid sig_x or sig_y or Lx or Ly (mm) for radial transverse distribution\n",
       [](G &g) { g.dist_y = "r", g.sig_x = g.sig_y = 0; }},
      {"please define valid sig_x or sig_y  (mm) for radial-gaussian transverse distribution\n",
       [](G &g) { g.dist_x = "rga", g.sig_x = g.sig_y = 0; }},
      {"please define valid Lx and or rx  (mm) for radial-plateau transverse distribution\n",
       [](G &g) { g.dist_x = "rpl", g.ly = g.ry = 1; }},
      {"please define valid Ly and or ry (mm) for radial-plateau transverse distribution\n",
       [](G &g) { g.dist_y = "rpl", g.lx = g.rx = 1; }},
      {"please define total length Lx (mm) or rms length sig_x (mm) for horizontal uniform (x)\n",
       [](G &g) { g.dist_x = "u", g.sig_x = 0; }},
      {"please define total length Ly (mm) or rms length sig_y (mm) for vertical uniform (y)\n",
       [](G &g) { g.dist_y = "u", g.sig_y = 0; }},
      {"please define flat to length Lx (mm) or rise length rx (mm) for horizontal plateau x\n",
       [](G &g) { g.dist_x = "pl", g.lx = 1; }},
      {"please define flat to length Ly (mm) or rise length ry (mm) for vertical plateau y\n",
       [](G &g) { g.dist_y = "pl", g.ly = 1; }},
      {"please define rms horizontal length sig_x (mm) o for horizontal gaussian x\n", [](G &g) { g.sig_x = 0; }},
      {"please define rms horizontal length sig_y (mm) o for vertical gaussian y\n", [](G &g) { g.sig_y = 0; }},
      // The momentum pass, after sampling x, y, z and t.
      {"please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution\n",
       [](G &g) { g.dist_pz = "i", g.sig_ekin = 0; }},
      {"please define the momentum width sig_ekin (keV) or le (keV) for isotropic distribution\n",
       [](G &g) { g.dist_px = "i", g.sig_ekin = -2; }},
      {"please define photon energy e_photon (eV) and/or work function phi_eff (eV) for Fermi Dirac distribution\n",
       [](G &g) { g.dist_pz = "fd", g.e_photon = 4.6; }},
      {"e_photon - phi_eff < 0 please check photon energy and work function\n",
       [](G &g) { g.dist_py = "fd", g.e_photon = g.phi_eff = 4.6; }},
      {"please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) or Lp[x,y] (eV) for radial transverse momentum "
       "distribution\n",
       [](G &g) { g.dist_px = "r", g.sig_px = g.sig_py = 0; }},
      {"please define valid nemit_[x,y] mm.mrad or sig_[px,py] (eV) for radial-gaussian transverse momentum "
       "distribution\n",
       [](G &g) { g.dist_py = "2d", g.sig_px = g.sig_py = 0; }},
      {"please define valid lpx and or rpx  (eV) for radial-plateau transverse distribution\n",
       [](G &g) { g.dist_px = "rpl"; }},
      {"please define valid lpy and or rpy  (eV) for  for radial-plateau transverse distribution\n",
       [](G &g) { g.dist_py = "rpl"; }},
      {"please define total length lpx (eV) or rms length sig_px (eV) or nemit_x (mm mrad) for horizontal uniform "
       "(px)\n",
       [](G &g) { g.dist_px = "u", g.sig_px = 0; }},
      {"please define total length lpy (eV) or rms length sig_py (eV) or nemit_x (mm mrad) for vertical uniform "
       "(py)\n",
       [](G &g) { g.dist_py = "u", g.sig_py = 0; }},
      {"please define total rms length sig_px (eV) or nemit_x (mm mrad) for horizontal gaussian px\n",
       [](G &g) { g.sig_px = 0; }},
      {"please define total rms length sig_py (eV) or nemit_y (mm mrad) for vertical gaussian py\n",
       [](G &g) { g.sig_py = 0; }},
      {"please define total rms length sig_px (eV) or nemit_x (mm mrad) for horizontal paraolic px\n",
       [](G &g) { g.dist_px = "p", g.sig_px = 0; }},
      {"please define flat top length lpy and/or rise length rpy(eV) for vertical plateau py\n",
       [](G &g) { g.dist_py = "pl"; }},
      {"please define valid sig_x (mm)  for gaussian px distribution using emittance\n",
       [](G &g) { g.nemit_x = 1; }, 1},
      {"please define rms width sig_ekin (keV) or emit_z (keV mm) for longitudinal gaussian  (pz)\n",
       [](G &g) { g.sig_ekin = 0; }},
      {"please define rms width sig_ekin (keV) or emit_t (keV ns) for longitudinal gaussian (pz)\n",
       [](G &g) { g.cathode = true, g.sig_t = 0.01, g.sig_ekin = 0; }},
      {"please define total length le (keV) or rms length sig_ekin (keV) or emit_z (keV mm) for longitudinal uniform "
       "(pz)\n",
       [](G &g) { g.dist_pz = "u", g.sig_ekin = 0; }},
      {"please define the total energy spread width le (keV) or rise length re (keV) for longitudinal plateau pz\n",
       [](G &g) { g.dist_pz = "pl", g.le = 1; }},
      // The sampling and the driver.
      {"the kinetic energy is not enough to create given energy spread\n", [](G &g) { g.ref_ekin = 0; }},
      {"the kinetic energy is too small or the transverse momentum is too large\n",
       [](G &g) { g.ref_ekin = 0.001, g.sig_ekin = 1e-4, g.sig_px = 1000; }},
      {"it is not possible to introduce longitudinal correlation for zero bunch length\n",
       [](G &g) { g.cathode = true, g.sig_t = 0.01, g.cor_ekin = 1; }},
      {"the energy is too low or energy spread to high to create chirp\n",
       [](G &g) { g.ref_ekin = 0.001, g.sig_ekin = 1e-4, g.cor_ekin = -100; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    // A new record for every case, so no change carries over into the next one.
    Bunch6dT_Generator g = valid_record();
    c.change(g);
    MatrixNd M;
    const std::string err = captured_errors([&] { M = make_bunch(g, c.N); });
    // The whole log is compared, so a second message after the first error would fail the test.
    EXPECT_EQ(err, std::string("error: ") + c.message);
    EXPECT_EQ(M.rows(), 0);
    EXPECT_EQ(M.cols(), 0);
  }
}

TEST(Generator, DefaultRecordHasNoCharge)
{
  MatrixNd M;
  // The particle count is valid here, which leaves the missing charge as the reason for the
  // refusal.
  const std::string err = captured_errors([&] { M = make_bunch(Bunch6dT_Generator(), 1000); });
  EXPECT_EQ(err, "error: please define a valid bunch charge q_total (nC)\n");
  EXPECT_EQ(M.size(), 0);
}

TEST(Generator, ValidRecordGivesChargeSpeciesAndReference)
{
  Bunch6dT_Generator g = valid_record();
  g.cor_px = 0;
  const MatrixNd M = make_bunch(g, 1000);
  ASSERT_EQ(M.rows(), 1000);
  ASSERT_EQ(M.cols(), 10);
  // 1 nC holds about 6.2415e9 elementary charges, shared equally among 1000 rows.
  EXPECT_DOUBLE_EQ(M(0, 8), 6241509.074460763);
  // HLV::nC converts the summed count back to nC.
  EXPECT_NEAR(M.col(8).sum() / HLV::nC, 1.0, 1e-12);
  EXPECT_TRUE((M.col(6).array() == HLV::electronmass).all());
  EXPECT_TRUE((M.col(7).array() == -1.0).all());
  // Without a cathode all particles exist at the same time 0, and the length of the bunch lies in
  // z instead.
  EXPECT_TRUE((M.col(9).array() == 0.0).all());
  // Momentum from kinetic energy, sqrt(K^2 + 2 K m) with K = 1 MeV, about 1.422 MeV/c.
  const double p_ref = std::sqrt(1.0 + 2.0 * HLV::electronmass);
  EXPECT_NEAR(mean(M, 5), p_ref, 1e-4);
  // The caller's record keeps what its user wrote.
  EXPECT_EQ(g.mass, 0.0);
  // make_bunch needs mass, charge and reference momentum for its own work, so zeros here show that
  // it didn't write them back into the record.
  EXPECT_EQ(g.charge, 0.0);
  EXPECT_EQ(g.p_ref, 0.0);
  EXPECT_EQ(g.nmacro, 0.0);
  EXPECT_EQ(g.dist_x, "gaussian");
}

TEST(Generator, SpeciesNames)
{
  // Case, plurals and short forms are tolerated, and hydrogen counts as a proton. The sign of the
  // charge is checked with the mass because electron and positron differ in nothing else.
  const std::tuple<const char *, double, double> cases[] = {
      {"Electrons", -1, HLV::electronmass}, {"po", 1, HLV::electronmass}, {"HYDROGEN", 1, HLV::protonmass},
      {"proton", 1, HLV::protonmass},       {"muon", -1, HLV::muonmass},  {"moun", -1, HLV::muonmass},
      {"mu", -1, HLV::muonmass},
  };
  for (const auto &[name, charge, mass] : cases) {
    Bunch6dT_Generator g = valid_record();
    g.species = name;
    const MatrixNd M = make_bunch(g, 10);
    ASSERT_EQ(M.rows(), 10) << name;
    EXPECT_EQ(M(3, 7), charge) << name;
    EXPECT_EQ(M(3, 6), mass) << name;
  }
}

TEST(Generator, CalibratedProfilesHaveTheRequestedSpreads)
{
  using G = Bunch6dT_Generator;
  struct Case {
    const char *name;
    std::function<void(G &)> change;
  } cases[] = {
      {"gaussian", [](G &) {}},
      {"uniform", [](G &g) { g.dist_x = g.dist_y = g.dist_z = "uniform"; }},
      {"parabola", [](G &g) { g.dist_x = g.dist_y = g.dist_z = "parabola"; }},
      {"ellipsoid", [](G &g) { g.dist_x = "ue"; }},
      {"radial uniform, uniform z", [](G &g) { g.dist_x = "r", g.dist_z = "u"; }},
      {"radial parabola", [](G &g) { g.dist_y = "rpa"; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    G g = valid_record();
    // The widths are requested as rms values whatever the shape, so the generator has to turn them
    // into the proper full lengths or radii. Expecting the same numbers for every shape tests that
    // conversion.
    g.sig_x = g.sig_y = 1.5;
    g.sig_z = 2.0;
    c.change(g);
    const MatrixNd M = make_bunch(g, 20000);
    ASSERT_EQ(M.rows(), 20000);
    // Half a percent is tight for 20000 particles and relies on the low noise of the quasi-random
    // numbers that the record uses by default.
    EXPECT_NEAR(M.get_std_column(0), 1.5, 0.005 * 1.5);
    EXPECT_NEAR(M.get_std_column(2), 1.5, 0.005 * 1.5);
    EXPECT_NEAR(M.get_std_column(4), 2.0, 0.005 * 2.0);
    EXPECT_NEAR(mean(M, 0), 0.0, 0.01);
  }
}

TEST(Generator, ProfileBoundsAndCathodeTimes)
{
  Bunch6dT_Generator g = valid_record();
  g.dist_z = "u";
  g.dist_x = "r";
  g.sig_x = 1;
  g.sig_y = 0.5;
  g.dist_y = "gaussian";
  MatrixNd M = make_bunch(g, 5000);
  ASSERT_EQ(M.rows(), 5000);
  // A uniform profile with an rms of 1 ends sharply at sqrt(3).
  EXPECT_LE(M.col(4).cwiseAbs().maxCoeff(), std::sqrt(3.0) + 1e-12);
  // A radial shape on one axis governs both, so the gaussian asked for in y is not used. A uniform
  // disc of radius R has an rms of R / 2 on each axis, so the larger rms of 1 gives a radius of 2.
  const auto r = (M.col(0).array().square() + M.col(2).array().square()).sqrt();
  EXPECT_LE(r.maxCoeff(), 2.0 + 1e-12);   // y follows the disc of the larger rms

  g = valid_record();
  g.cathode = true;
  g.sig_t = 0.01;       // ns
  g.ref_clock = 0.1;    // ns
  g.ref_zpos = 5;       // mm
  M = make_bunch(g, 5000);
  ASSERT_EQ(M.rows(), 5000);
  // On a cathode the particles share one position, ref_zpos, and the length of the bunch turns
  // into a spread of emission times in column 9.
  EXPECT_TRUE((M.col(4).array() == 5.0).all());
  // The record gives times in ns, and HLV::ns converts them to the time unit of the column.
  EXPECT_NEAR(M.get_std_column(9), 0.01 * HLV::ns, 0.0001 * HLV::ns);
  EXPECT_NEAR(mean(M, 9), 0.1 * HLV::ns, 0.02);
}

// Every sampling pass runs its rows on the thread pool: the default record, radial
// transverse shapes, the uniform ellipsoid with isotropic emission, and photo-emission.
TEST(Generator, SameSeedSameBunchWhateverTheThreadCount)
{
  using G = Bunch6dT_Generator;
  const struct {
    const char *what;
    // A plain function pointer is enough because none of these lambdas captures anything.
    void (*change)(G &);
  } records[] = {
      {"default", [](G &) {}},
      {"radial", [](G &g) { g.dist_x = "radial-gaussian", g.dist_px = "radial-uniform"; }},
      {"ellipsoid, isotropic", [](G &g) { g.dist_z = "ue", g.dist_pz = "i", g.le = 1, g.sig_ekin = 0; }},
      {"photo-emission",
       [](G &g) { g.cathode = true, g.sig_t = 0.001, g.dist_pz = "fd", g.e_photon = 4.8, g.phi_eff = 4.3, g.ref_ekin = 0; }},
      {"chirp, dispersion and offsets",
       [](G &g) { g.cor_ekin = 0.2, g.disp_x = 0.3, g.x_off = 0.1, g.ref_zpos = 2, g.ref_clock = 0.1; }},
      {"cathode, sobol", [](G &g) { g.cathode = true, g.sig_t = 0.002, g.rand_generator = "sobol"; }},
  };
  for (const auto &r : records)
    for (bool noise_reduc : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (noise_reduc ? ", qrand" : ", randu"));
      Bunch6dT_Generator g = valid_record();
      r.change(g);
      g.noise_reduc = noise_reduc;
      // Set after the change, so every record goes through the correlation step as well as through
      // its own sampling.
      g.cor_px = 0.5;
      // The engine is global and pseudo-random draws advance it, so it must be seeded again before
      // each of the two runs or they would start from different states.
      HLV::rng_set_seed(11);
      HLV::set_number_of_threads(1);
      const MatrixNd a = make_bunch(g, 3000);
      HLV::rng_set_seed(11);
      // The second run uses as many threads as the library allows, against the single one of the
      // first.
      HLV::set_number_of_threads(static_cast<long long>(HLV::max_number_of_threads));
      const MatrixNd b = make_bunch(g, 3000);
      ASSERT_EQ(a.rows(), 3000);
      // Exact equality of all entries: rows must get their numbers by position and not by the
      // order in which threads ask for them.
      EXPECT_EQ(a, b);
      if (!noise_reduc) {
        // Without a new seed the third bunch must differ, which proves that this setting really
        // draws from the engine. The quasi-random setting gets no such check.
        EXPECT_NE(a, make_bunch(g, 3000));   // the global engine has moved on
      }
    }
}

TEST(Generator, IsotropicEmissionHasOneMomentum)
{
  Bunch6dT_Generator g = valid_record();
  g.dist_pz = "i";
  // The energy comes from le alone, and sig_ekin is cleared so that it can't supply the width.
  g.le = 1;   // keV
  g.sig_ekin = 0;
  const MatrixNd M = make_bunch(g, 2000);
  ASSERT_EQ(M.rows(), 2000);
  const double p_ref = std::sqrt(1.0 + 2.0 * HLV::electronmass);
  // The momentum for 1 keV of kinetic energy, computed in keV with the mass scaled by 1000 and
  // then brought back to MeV/c: about 0.032.
  const double p = std::sqrt(1.0 + 2.0 * 1000.0 * HLV::electronmass) / 1000.0;
  for (Eigen::Index i = 0; i < M.rows(); ++i) {
    // The longitudinal part of the emission is added to the reference momentum in quadrature, Pz^2
    // = p_ref^2 + pl^2, so subtracting recovers its square. Rounding can push a value near zero
    // slightly below it, hence the small negative bound.
    const double pl2 = M(i, 5) * M(i, 5) - p_ref * p_ref;
    ASSERT_GE(pl2, -1e-12);
    // The three squares must add up to the same p^2 for every particle, because isotropic emission
    // changes the direction but not the size.
    ASSERT_NEAR(M(i, 1) * M(i, 1) + M(i, 3) * M(i, 3) + pl2, p * p, 1e-12);
  }
}

TEST(Generator, PhotoEmissionStaysBelowTheExcessEnergy)
{
  Bunch6dT_Generator g = valid_record();
  g.cathode = true;
  g.sig_t = 0.001;
  g.dist_pz = "fd";
  g.e_photon = 4.8;
  g.phi_eff = 4.3;
  // With no reference energy, column 5 is the emission momentum itself, not its sum with a beam
  // momentum.
  g.ref_ekin = 0;
  const MatrixNd M = make_bunch(g, 2000);
  ASSERT_EQ(M.rows(), 2000);
  // The energy left after the work function is 4.8 - 4.3 = 0.5 eV, or 0.5e-6 MeV, which allows at
  // most about 7.15e-4 MeV/c.
  const double E = 0.5e-6, pmax = std::sqrt(E * E + 2 * E * HLV::electronmass);
  for (Eigen::Index i = 0; i < M.rows(); ++i) {
    // Emitted particles leave the surface, so none may have a negative longitudinal momentum.
    ASSERT_GE(M(i, 5), 0.0);
    ASSERT_LE(std::hypot(M(i, 1), M(i, 3), M(i, 5)), pmax * (1 + 1e-12));
  }
}

TEST(Generator, EmittanceSetsTheMomentumSpread)
{
  Bunch6dT_Generator g = valid_record();
  g.nemit_x = 1;   // mm mrad
  // Cleared so that the emittance is the only source of the width.
  g.sig_px = 0;
  const MatrixNd M = make_bunch(g, 20000);
  ASSERT_EQ(M.rows(), 20000);
  const double measured_sig_x = M.get_std_column(0);
  // The momentum width is emittance times mass over the spread in x. With 1 mm mrad and 1 mm that
  // is 0.511 keV/c, and the factor 1000 brings the column from MeV/c to keV/c. The spread is
  // measured on the sample, so small deviations of x from the requested 1 mm cancel out.
  EXPECT_NEAR(M.get_std_column(1) * 1000, HLV::electronmass / measured_sig_x, 0.005 * HLV::electronmass);

  g = valid_record();
  g.dist_px = "u";
  g.sig_px = 0;
  // lpx is a half length: the momenta stay within 3 keV/c on either side, and their rms is 3 /
  // sqrt(3) = sqrt(3) keV/c.
  g.lpx = 3;   // keV/c
  const MatrixNd U = make_bunch(g, 20000);
  EXPECT_LE(U.col(1).cwiseAbs().maxCoeff(), 0.003 + 1e-12);
  EXPECT_NEAR(U.get_std_column(1), std::sqrt(3.0) / 1000, 1e-5);
}

TEST(Generator, CorrelationsDispersionAndOffsets)
{
  Bunch6dT_Generator g = valid_record();
  g.cor_px = 2;       // mrad at one rms
  g.cor_ekin = 10;    // keV at one rms
  g.disp_y = 1;       // m
  g.x_off = 3;
  const MatrixNd M = make_bunch(g, 20000);
  ASSERT_EQ(M.rows(), 20000);
  // Means are taken off first, since the offset of 3 mm in x and the mean Pz would otherwise
  // dominate the products.
  const Eigen::ArrayXd x = M.col(0).array() - mean(M, 0), px = M.col(1).array() - mean(M, 1);
  const Eigen::ArrayXd z = M.col(4).array() - mean(M, 4), pz = M.col(5).array() - mean(M, 5);
  const double P = mean(M, 5);
  EXPECT_NEAR(mean(M, 0), 3.0, 0.01);
  // The slope of a line fitted to px against x. 2 mrad at an rms of 1 mm means 0.002 P per mm,
  // about 0.0028 MeV/c. The uncorrelated part of px averages out and the tolerance of 2 percent
  // covers what remains.
  EXPECT_NEAR((x * px).mean() / (x * x).mean(), 2.0 * P / 1000.0, 0.02 * 2.0 * P / 1000.0);
  // 10 keV of kinetic energy per rms of z: dP/dK = E/P c.
  const double E = 1.0 + HLV::electronmass;
  // With E = 1.511 and P = 1.422 the expected slope is about 0.0106 MeV/c per mm of z.
  EXPECT_NEAR((z * pz).mean() / (z * z).mean(), 0.010 * E / P / 1.0, 0.02 * 0.010 * E / P);
  // y moves with the relative momentum deviation, 1000 mm per unit.
  const Eigen::ArrayXd y = M.col(2).array() - mean(M, 2);
  // Only the sign is tested: particles with more momentum must be moved towards positive y.
  EXPECT_GT((y * pz).mean(), 0.0);
}

TEST(Generator, OneParticleAndZeroSpreadsStayFinite)
{
  Bunch6dT_Generator g = valid_record();
  // All correlations are scaled by an rms taken over the bunch. For a single particle that rms is
  // zero, so each of these settings would lead to a division by zero if it were not handled.
  g.cor_px = 1;
  g.cor_py = 1;
  g.cor_ekin = 5;
  g.disp_x = 1;
  const MatrixNd M = make_bunch(g, 1);
  ASSERT_EQ(M.rows(), 1);
  EXPECT_TRUE(M.allFinite()) << M;
  // The single particle carries the whole charge of 1 nC.
  EXPECT_DOUBLE_EQ(M(0, 8), HLV::nC);
}

// A distribution that cannot be tabulated gives no bunch, not a bunch of NaN particles.
TEST(Generator, UnsampleableDistributionsFailTheGeneration)
{
  using G = Bunch6dT_Generator;
  // These values pass the checks on the record, because an infinite width is still positive and
  // the shapes are not tested there. They show up only when the density table is inverted. shape_t
  // matters for a cathode alone, so the last case turns it on.
  const std::function<void(G &)> changes[] = {
      [](G &g) { g.shape_x = 0; },
      [](G &g) { g.shape_z = -1; },
      [](G &g) { g.sig_y = INFINITY; },
      [](G &g) { g.cathode = true, g.sig_t = 0.01, g.shape_t = NAN; },
  };
  for (const auto &change : changes) {
    Bunch6dT_Generator g = valid_record();
    change(g);
    MatrixNd M;
    const std::string err = captured_errors([&] { M = make_bunch(g, 100); });
    EXPECT_EQ(M.size(), 0);
    // Two lines are expected: randPDF reports the table and returns NaN, then the generator finds
    // coordinates that are not finite and gives up.
    EXPECT_EQ(err, "error: randPDF: the distribution table has negative or undefined densities\n"
                   "error: the requested distributions give particle coordinates that are not finite\n");
    // The constructor generates again and logs the same errors, so it runs inside the capture to
    // keep them out of the test output.
    captured_errors([&] { EXPECT_EQ(Bunch6dT(g, 100).size(), 0u); });
  }
}

TEST(Generator, Bunch6dTFromARecord)
{
  Bunch6dT empty;
  // A refused record gives an empty bunch and a log line, not an exception, so callers have to
  // look at the size.
  const std::string err = captured_errors([&] { empty = Bunch6dT(Bunch6dT_Generator(), 100); });
  EXPECT_EQ(err, "error: please define a valid bunch charge q_total (nC)\n");
  EXPECT_EQ(empty.size(), 0u);

  Bunch6dT_Generator g = valid_record();
  g.q_total = 0.25;
  // Built twice without setting a seed. The default quasi-random numbers begin anew for each
  // bunch, so both must agree exactly.
  const Bunch6dT a(g, 2000), b(g, 2000);
  ASSERT_EQ(a.size(), 2000u);
  double charge = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const ParticleT &p = a.get_particle(i), &q = b.get_particle(i);
    // N counts real particles and Q is -1 for electrons, so the sum is negative: -0.25 nC.
    charge += p.N * p.Q;
    ASSERT_TRUE(p.X == q.X && p.Px == q.Px && p.Z == q.Z && p.Pz == q.Pz);
    // Ids follow the row order of the generated matrix.
    ASSERT_EQ(p.get_id(), static_cast<int>(i));
  }
  EXPECT_NEAR(charge / HLV::nC, -0.25, 1e-12);
  EXPECT_EQ(a.t, 0.0);

  // A cathode bunch starts at its earliest emission; every particle exists from its own.
  g.cathode = true;
  g.sig_t = 0.002;
  g.ref_clock = 1;
  // Generated separately from the same record, so that the bunch can be compared with it row by
  // row.
  const MatrixNd M = make_bunch(g, 500);
  const Bunch6dT c(g, 500);
  ASSERT_EQ(c.size(), 500u);
  // Starting at the earliest emission means that no particle is due before the bunch time; the
  // others wait until their own t0.
  EXPECT_EQ(c.t, M.col(9).minCoeff());
  for (size_t i = 0; i < c.size(); ++i)
    ASSERT_EQ(c.get_particle(i).t0, M(static_cast<Eigen::Index>(i), 9));
}

TEST(Generator, Bunch6dFromACathodeRecord)
{
  Bunch6d none;
  // The record is valid for make_bunch, so the refusal comes from the Bunch6d constructor, which
  // accepts only cathode emission.
  Bunch6dT_Generator g = valid_record();
  g.ref_zpos = 2;
  const std::string err = captured_errors([&] { none = Bunch6d(g, 100); });
  EXPECT_EQ(err, "error: Bunch6d() can only generate cathode-like beams\n");
  EXPECT_EQ(none.size(), 0u);
  // A nonzero ref_zpos makes this check meaningful: a refused record must not leave its position
  // in the bunch.
  EXPECT_EQ(none.S, 0.0);

  g.cathode = true;
  g.sig_t = 0.002;
  const MatrixNd M = make_bunch(g, 300);
  const Bunch6d b(g, 300);
  ASSERT_EQ(b.size(), 300u);
  EXPECT_EQ(b.S, 2.0);
  for (size_t k = 0; k < b.size(); ++k) {
    const auto i = static_cast<Eigen::Index>(k);
    const Particle &p = b.get_particle(k);
    ASSERT_EQ(p.x, M(i, 0));
    // Slopes are momentum ratios in mrad and Pc is the length of the whole momentum vector. The
    // other values are copied from the matrix, so they are compared exactly.
    ASSERT_DOUBLE_EQ(p.xp, 1000 * M(i, 1) / M(i, 5));
    ASSERT_DOUBLE_EQ(p.yp, 1000 * M(i, 3) / M(i, 5));
    ASSERT_EQ(p.t, M(i, 9));
    ASSERT_DOUBLE_EQ(p.Pc, std::hypot(M(i, 1), M(i, 3), M(i, 5)));
    ASSERT_EQ(p.N, M(i, 8));
  }

  Bunch6dT_Generator bad = g;
  bad.q_total = 0;
  // The record has a cathode, so it passes the first check; the message now comes from make_bunch,
  // and the constructor again gives an empty bunch.
  EXPECT_EQ(captured_errors([&] { none = Bunch6d(bad, 10); }), "error: please define a valid bunch charge q_total (nC)\n");
  EXPECT_EQ(none.size(), 0u);
}
