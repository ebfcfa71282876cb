#include "lattice/Lattice.hh"

#include "core/Constants.hh"
#include "core/Messages.hh"
#include "magnets/Bpm.hh"
#include "magnets/Corrector.hh"
#include "magnets/Drift.hh"
#include "magnets/Multipole.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "magnets/Solenoid.hh"
#include "rf/Pillbox_Cavity.hh"

#include "tests/cpp/support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

std::string write_table(const std::string &name, const std::string &text)
{
  // Other builds on the machine run the same tests: the process id keeps the files apart.
  const std::string path = testing::TempDir() + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A lattice read from `text`, with the warning and error lines it printed.
struct Built {
  std::shared_ptr<Lattice> lattice;
  std::string messages;
  template <typename T>
  std::shared_ptr<T> at(int i) const
  {
    return std::dynamic_pointer_cast<T>((*lattice)[i]);
  }
};

Built build_from_file(const std::string &path)
{
  HLV::error(0);
  HLV::warning(0);
  testing::internal::CaptureStderr();
  Built b{std::make_shared<Lattice>(path), ""};
  b.messages = testing::internal::GetCapturedStderr();
  return b;
}

Built build(const std::string &text) { return build_from_file(write_table("lattice.tfs", text)); }

using C = std::complex<double>;

} // namespace

// CHARGE -1 and PC 2 GeV/c: P/Q = -2000 MeV/c per e, so K1L 0.1 gives -200 MeV/c per m;
// every magnet takes the same rigidity whichever header line comes first.
TEST(LatticeFromTwiss, RigidityFromChargeAndMomentum)
{
  const std::string rows = "* NAME KEYWORD L K1L K2L K2SL ANGLE E1 E2 HGAP FINT HKICK VKICK KSI\n"
                           "QF QUADRUPOLE 1 0.1 0 0 0 0 0 0 0 0 0 0\n"
                           "B SBEND 2 0.5 0 0 0.2 0.05 0.07 0.03 0.4 0 0 0\n"
                           "S SEXTUPOLE 0.3 0 1.5 -0.5 0 0 0 0 0 0 0 0\n"
                           "K KICKER 0.2 0 0 0 0 0 0 0 0 0.001 0.002 0\n"
                           "SOL SOLENOID 4 0 0 0 0 0 0 0 0 0 0 0.8\n";
  for (const char *header : {"@ CHARGE %le -1\n@ PC %le 2\n", "@ PC %le 2\n@ CHARGE %le -1\n"}) {
    const Built b = build(std::string(header) + rows);
    EXPECT_EQ(b.messages, "");
    ASSERT_EQ(b.lattice->size(), 5u);
    EXPECT_DOUBLE_EQ(b.at<Quadrupole>(0)->get_strength(), -200.0);
    EXPECT_EQ(b.at<Quadrupole>(0)->get_name(), "QF");
    const auto bend = b.at<SBend>(1);
    EXPECT_EQ(bend->get_P_over_Q(), -2000.0);
    EXPECT_EQ(bend->get_length(), 2.0);
    EXPECT_EQ(bend->get_angle(), 0.2);
    EXPECT_EQ(bend->get_E1(), 0.05);
    EXPECT_EQ(bend->get_E2(), 0.07);
    EXPECT_EQ(bend->get_hgap(), 0.03);
    EXPECT_EQ(bend->get_K1L(), 0.5);
    EXPECT_EQ(bend->get_K1(), 0.25);
    const auto KnL = b.at<Multipole>(2)->get_KnL(-2000.0);
    ASSERT_EQ(KnL.size(), 3u);
    EXPECT_NEAR(std::abs(KnL[2] - C(1.5, -0.5)), 0.0, 1e-15);
    const auto kick = b.at<Corrector>(3)->get_kick(-2000.0);
    EXPECT_NEAR(kick[0], 1.0, 1e-12);
    EXPECT_NEAR(kick[1], 2.0, 1e-12);
    // B = KSI / L * P/Q / 299.792458
    EXPECT_NEAR(b.at<Solenoid>(4)->get_KS(-2000.0), 0.2, 1e-15);
    EXPECT_EQ(b.at<Solenoid>(4)->get_inner_R(), 0.0);   // no aperture
  }
}

// Without a momentum in the header the magnets wait for the beam's (a thin quadrupole
// keeping its K1L), and one warning says so; CHARGE alone changes nothing of that.
TEST(LatticeFromTwiss, UnknownRigidityWaitsForAutophase)
{
  const std::string rows = "* NAME KEYWORD L K1L K3L ANGLE HKICK KSI\n"
                           "Q QUADRUPOLE 0 0.3 0 0 0 0\n"
                           "B RBEND 1 0 0 0.1 0 0\n"
                           "O OCTUPOLE 0.1 0 4 0 0 0\n"
                           "K HKICKER 0 0 0 0 0.001 0\n"
                           "SOL SOLENOID 2 0 0 0 0 0.5\n"
                           "Q2 QUADRUPOLE 1 0.3 0 0 0 0\n";
  const std::string warning = "warning: the Twiss table '" + write_table("lattice.tfs", "") +
                              "' gives no reference momentum (PC, or ENERGY and MASS): its magnets take it from the "
                              "first beam they track.\n";
  for (const char *header : {"", "@ CHARGE %le -1\n", "@ PC %le 0\n"}) {
    const Built b = build(std::string(header) + rows);
    EXPECT_EQ(b.messages, warning) << header;
    ASSERT_EQ(b.lattice->size(), 6u);
    for (int i = 0; i < 6; ++i)
      EXPECT_TRUE((*b.lattice)[i]->needs_autophase()) << i;
    EXPECT_DOUBLE_EQ(b.at<Quadrupole>(0)->get_K1L(NAN), 0.3);
    EXPECT_EQ(b.at<SBend>(1)->get_length(), 1.0);   // a rectangular bend's L is its arc already
    // The first beam gives them its rigidity: protons of 1000 MeV/c.
    b.lattice->autophase(bunch_test::bunch_of({bunch_test::particle(0, 0, 0, 0, 0, 1000.0)}));
    for (int i = 0; i < 6; ++i)
      EXPECT_FALSE((*b.lattice)[i]->needs_autophase()) << i;
    EXPECT_DOUBLE_EQ(b.at<Quadrupole>(5)->get_strength(), 300.0);
    EXPECT_DOUBLE_EQ(b.at<Solenoid>(4)->get_KS(1000.0), 0.25);
    EXPECT_DOUBLE_EQ(b.at<SBend>(1)->get_P_over_Q(), 1000.0);
  }
}

// Every data row is one placed element: markers and zero-length rows included, unknown
// keywords replaced by drifts with a warning, rows rolled by their TILT.
TEST(LatticeFromTwiss, OneElementPerRow)
{
  const Built b = build("@ PC %le 1\n"
                        "* NAME KEYWORD L TILT K1L\n"
                        "$ %s %s %le %le %le\n"
                        "\"START\" \"MARKER\" 0 0 0\n"
                        "\"T1\" \"TKICKER\" 0.5 0 0\n"
                        "\"M1\" \"MONITOR\" 0.25 0 0\n"
                        "\"QS\" \"QUADRUPOLE\" 1 0.1 0.2\n"
                        "\"I\" \"INSTRUMENT\" 2 0 0\n"
                        "\"S0\" \"SOLENOID\" 0 0 0\n"
                        "\" \"quadrupole\" 3 0 0\n");
  EXPECT_EQ(b.messages, "warning: element type 'TKICKER' is not implemented - replacing it with a Drift.\n"
                        "warning: thin solenoids are not yet implemented, replacing the solenoid with a drift.\n"
                        "warning: element type 'quadrupole' is not implemented - replacing it with a Drift.\n");
  ASSERT_EQ(b.lattice->size(), 7u);
  const struct {
    const char *name;
    double length;
    bool drift;
  } expected[] = {{"START", 0, true}, {"T1", 0.5, true}, {"M1", 0.25, false}, {"QS", 1, false},
                  {"I", 2, true},     {"S0", 0, true},   {"", 3, true}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ((*b.lattice)[i]->get_name(), expected[i].name) << i;
    EXPECT_EQ((*b.lattice)[i]->get_length(), expected[i].length) << i;
    EXPECT_EQ(bool(b.at<Drift>(i)), expected[i].drift) << i;
  }
  EXPECT_TRUE(b.at<Bpm>(2));
  EXPECT_DOUBLE_EQ(b.lattice->get_length(), 6.75);
  // A roll of 0.1 rad about the beam axis, no displacement: x, y, z, w, qx, qy, qz.
  const MatrixNd offsets = b.lattice->get_elements_offsets();
  const double expected_offset[7] = {0, 0, 0, std::cos(0.05), 0, 0, std::sin(0.05)};
  for (int j = 0; j < 7; ++j)
    EXPECT_NEAR(offsets(3, j), expected_offset[j], 1e-15) << j;
  EXPECT_EQ(offsets(0, 3), 1.0);
}

// Without a KEYWORD column every row is a drift of its length, with its name.
TEST(LatticeFromTwiss, NoKeywordColumnGivesDrifts)
{
  const Built b = build("@ PC %le 1\n* NAME L K1L\nA 1 0.5\nB 2 0.5\n");
  EXPECT_EQ(b.messages, "");
  ASSERT_EQ(b.lattice->size(), 2u);
  EXPECT_TRUE(b.at<Drift>(1));
  EXPECT_EQ((*b.lattice)[1]->get_name(), "B");
  EXPECT_EQ(b.lattice->get_length(), 3.0);
}

// A MULTIPOLE row carries all 21 orders, normal as the real and skew as the imaginary part.
TEST(LatticeFromTwiss, MultipoleRowCarriesEveryOrder)
{
  const Built b = build("@ PC %le 1\n* KEYWORD K0L K1SL K20L K20SL\nMULTIPOLE 0.001 0.02 3 -4\n");
  const auto KnL = b.at<Multipole>(0)->get_KnL(1000.0);
  ASSERT_EQ(KnL.size(), 21u);
  EXPECT_NEAR(std::abs(KnL[0] - C(0.001, 0)), 0, 1e-15);
  EXPECT_NEAR(std::abs(KnL[1] - C(0, 0.02)), 0, 1e-15);
  EXPECT_EQ(KnL[7], C(0, 0));
  EXPECT_NEAR(std::abs(KnL[20] - C(3, -4)), 0, 1e-12);
}

// Tables that cannot be read whole give an error line and the lattice of the rows before
// the fault; never a crash.
TEST(LatticeFromTwiss, MalformedTables)
{
  const std::string columns = "* NAME KEYWORD L\n";
  const struct {
    const char *what;
    std::string text, error;
    size_t size;
  } cases[] = {
    {"truncated row", columns + "A DRIFT 1\nB DRIFT 2\nC DRIFT\nD DRIFT 4\n",
     "line 4 holds 2 cells where the column line names 3; the lattice ends before it.\n", 2},
    {"no column line", "@ PC %le 1\nA DRIFT 1\nB DRIFT 2\n",
     "line 2 is a row before any column line; the lattice ends before it.\n", 0},
    {"binary bytes", columns + "A DRIFT 1\n" + std::string("\x7f" "ELF\x02\x01\x01\0\0 x y\n", 14) + "B DRIFT 2\n",
     "line 3 holds bytes that are not text; the lattice ends before it.\n", 1},
    {"binary bytes after the rows", columns + "A DRIFT 1\n@ NOTE %s \x01\x02\n",
     "line 3 holds bytes that are not text; the lattice ends before it.\n", 1},
    // Cells that no element can be made of end the lattice at their line.
    {"a NaN length", columns + "A DRIFT 1\nB DRIFT nan\nC DRIFT 3\n",
     "line 3: a length of nan m cannot describe an element; the lattice ends before it.\n", 1},
    {"an infinite length", columns + "A DRIFT 1\nB MARKER 0\nC COLLIMATOR -inf\n",
     "line 4: a length of -inf m cannot describe an element; the lattice ends before it.\n", 2},
    {"a NaN roll", "* NAME KEYWORD L TILT\nA DRIFT 1 0.1\nB DRIFT 2 NAN\n",
     "line 3 has a TILT that is not finite; the lattice ends before it.\n", 1},
  };
  for (const auto &c : cases) {
    const std::string path = write_table("malformed.tfs", c.text);
    const Built b = build_from_file(path);
    EXPECT_EQ(b.messages, "error: the Twiss table '" + path + "': " + c.error) << c.what;
    EXPECT_EQ(b.lattice->size(), c.size) << c.what;
  }
  const std::string dir = testing::TempDir();
  const Built from_dir = build_from_file(dir);
  EXPECT_EQ(from_dir.messages, "error: cannot open file '" + dir + "'.\n");
  EXPECT_EQ(from_dir.lattice->size(), 0u);
}

// RFCAVITY rows: a one-cell pillbox whose field folds in the transit-time factor, phased
// from LAG (in turns, 0.25 on crest); rows whose frequency or amplitude cannot be formed
// become drifts with an error line naming them.
TEST(LatticeFromTwiss, CavityRows)
{
  // PC 2, ENERGY 2.5: beta = 0.8.  LENGTH 100 m, HARMON 4: f = 0.8 c / 100 * 4.
  const std::string header = "@ PC %le 2\n@ ENERGY %le 2.5\n@ LENGTH %le 100\n"
                             "* NAME KEYWORD L VOLT LAG FREQ HARMON\n";
  const Built b = build(header + "C1 RFCAVITY 0.5 2 0.25 500 0\n"
                                 "C2 RFCAVITY 0.5 2 0 0 4\n");
  EXPECT_EQ(b.messages, "");
  ASSERT_EQ(b.lattice->size(), 2u);
  const auto c1 = b.at<Pillbox_Cavity>(0), c2 = b.at<Pillbox_Cavity>(1);
  ASSERT_TRUE(c1 && c2);
  EXPECT_NEAR(c1->get_phid(), 0.0, 1e-12);
  EXPECT_NEAR(c2->get_phid(), -90.0, 1e-12);
  EXPECT_NEAR(c1->get_frequency(), 500e6, 1e-3);
  EXPECT_NEAR(c2->get_frequency(), 0.8 * HLV::clight / 100.0 * 4.0, 1e-3);
  // E0 = VOLT / T / L with T = sinc(pi L f / (beta c))
  const double x = M_PI * 0.5 * 500e6 / (0.8 * HLV::clight);
  EXPECT_NEAR(c1->get_coefficients()(0, 0), 2e6 / (std::sin(x) / x) / 0.5, 1e-6);
  EXPECT_EQ(c1->get_length(), 0.5);

  const std::string columns = "* NAME KEYWORD L VOLT LAG FREQ HARMON\n";
  const std::string no_frequency = "has no frequency (FREQ 0, and no LENGTH and ENERGY to form one from HARMON)";
  const struct {
    std::string text, why;
    double length;
  } refused[] = {
    {"@ PC %le 2\n@ ENERGY %le 2.5\n" + columns + "C RFCAVITY 0.5 2 0 0 4\n", no_frequency, 0.5},
    {"@ PC %le 2\n@ LENGTH %le 100\n" + columns + "C RFCAVITY 0.5 2 0 0 4\n", no_frequency, 0.5},
    {"@ PC %le 2\n@ ENERGY %le 2.5\n" + columns + "C RFCAVITY 0 2 0 500 0\n", "has no length", 0.0},
    {"@ CHARGE %le 0\n@ PC %le 2\n" + columns + "C RFCAVITY 0.5 2 0 500 0\n",
     "has no finite field amplitude (a zero CHARGE or transit-time factor)", 0.5},
  };
  for (const auto &c : refused) {
    const std::string path = write_table("cavity.tfs", c.text);
    const Built r = build_from_file(path);
    ASSERT_EQ(r.lattice->size(), 1u) << c.text;
    EXPECT_TRUE(r.at<Drift>(0)) << c.text;
    EXPECT_EQ(r.lattice->get_length(), c.length) << c.text;
    EXPECT_EQ(r.messages, "error: RFCAVITY 'C' (line 4 of '" + path + "') " + c.why + " - replacing it with a Drift.\n");
  }
}
