#include "magnets/TransferLine.hh"

#include "beam/TwissBunch.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"
#include "element/TransportTable.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <tuple>

#include <unistd.h>

namespace {

using bunch_test::particle;
using bunch_test::proton;
using bunch_test::same_bytes;

const std::string quirks = std::string(HALVETRA_TEST_DATA_DIR) + "/twiss_quirks.tfs";

std::string write_file(const std::string &name, const std::string &text)
{
  const std::string path = testing::TempDir() + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

MatrixNd matrix(std::initializer_list<std::vector<double>> rows)
{
  MatrixNd M(Eigen::Index(rows.size()), Eigen::Index(rows.begin()->size()));
  Eigen::Index i = 0;
  for (const auto &row : rows) {
    for (size_t j = 0; j < row.size(); ++j)
      M(i, Eigen::Index(j)) = row[j];
    ++i;
  }
  return M;
}

// Quarter-turn phase advance in both planes over 1 m, beta 1 m, alpha 0.
const MatrixNd quarter_turn = matrix({{0, 1, 0, 0, 1, 0, 0}, {1, 1, 0, 0.25, 1, 0, 0.25}});

// The particles through Element::track_beam, as one bunch.
std::vector<Particle> track(Element &e, std::vector<Particle> ps, bool backward = false)
{
  Beam beam(bunch_test::bunch_of(ps));
  e.track_beam(beam, backward);
  return beam[0].get_particles();
}

Particle track_one(Element &e, const Particle &p, bool backward = false) { return track(e, {p}, backward)[0]; }

using test_support::captured_errors;

const std::vector<Particle> probes = {
  particle(1, 0, 0, 0, 0, 1000), particle(-0.5, 0.3, 2, -0.1, 5, 1010), particle(0.2, -0.4, -1, 0.7, -3, 985)};

bool same_particles(const std::vector<Particle> &a, const std::vector<Particle> &b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_bytes(a[i], b[i]))
      return false;
  return true;
}

} // namespace

// (x, xp) = (1, 0) through a quarter turn with beta 1 m and alpha 0 becomes (0, -1 mrad);
// the time grows by the path over beta, the path measured at the new slopes.
TEST(TransferLine, QuarterTurnOfTwoRows)
{
  TransferLine line(quarter_turn, 1000.0);
  EXPECT_EQ(line.get_length(), 1.0);
  const Particle p = track_one(line, particle(1, 0, 1, 0, 0, 1000));
  EXPECT_LT(std::fabs(p.x), 1e-12);
  EXPECT_NEAR(p.xp, -1.0, 1e-12);
  EXPECT_LT(std::fabs(p.y), 1e-12);
  EXPECT_NEAR(p.yp, -1.0, 1e-12);
  const double beta = 1000.0 / std::hypot(proton, 1000.0);
  const double R = std::sqrt(1000.0 * 1000.0 + 2.0);   // xp = yp = -1 mrad
  EXPECT_NEAR(p.t, 1.0 * R / beta, 1e-9);
  EXPECT_TRUE(std::isinf(p.lifetime));
  EXPECT_TRUE(p.is_valid());
}

TEST(TransferLine, MatrixColumnCounts)
{
  for (const int cols : {6, 12}) {
    MatrixNd M(2, cols);
    M.setZero();
    EXPECT_EQ(test_support::shape_error_of([&] { TransferLine line(M, 1000.0); }),
              "TransferLine() requires a 7-to-11-column matrix as an input, got a 2 x " + std::to_string(cols) +
                " matrix");
  }
  // A particle 1 % above P_ref: 7 columns give no dispersive offset, 8 fill DX alone.
  const Particle off = particle(0, 0, 0, 0, 0, 1010);
  TransferLine seven(quarter_turn, 1000.0);
  const Particle p7 = track_one(seven, off);
  EXPECT_LT(std::fabs(p7.x), 1e-12);
  TransferLine eight(matrix({{0, 1, 0, 0, 1, 0, 0, 0}, {1, 1, 0, 0.25, 1, 0, 0.25, 0.5}}), 1000.0);
  const Particle p8 = track_one(eight, off);
  EXPECT_NEAR(p8.x, 0.5 * 0.01 * 1000.0, 1e-12);   // (DX1 - DX0) delta 1000
  EXPECT_LT(std::fabs(p8.xp), 1e-12);
  EXPECT_LT(std::fabs(p8.y), 1e-12);
}

// Rows at S 1, 2, 2, 3 keep three rows at 0, 1, 2, the one at 1 being the first of the two:
// its quarter turn (not the dropped row's half turn) is the phase at S = 1.
TEST(TransferLine, RowsOfEqualSCollapseOntoTheFirst)
{
  TransferLine line(matrix({{1, 1, 0, 0, 1, 0, 0}, {2, 1, 0, 0.25, 1, 0, 0.25}, {2, 1, 0, 0.5, 1, 0, 0.5},
                            {3, 1, 0, 0.75, 1, 0, 0.75}}),
                    1000.0);
  EXPECT_EQ(line.get_length(), 2.0);
  Particle p = particle(1, 0, 0, 0, 0, 1000);
  line.track0(p, 0, 1, 2, 0);
  EXPECT_LT(std::fabs(p.x), 1e-12);
  EXPECT_NEAR(p.xp, -1.0, 1e-12);
}

// A table starting at S = 100 is the same line as the one starting at 0.
TEST(TransferLine, SIsMeasuredFromTheFirstRow)
{
  TransferLine at_0(matrix({{0, 2, 0.5, 0, 3, -0.5, 0}, {1.5, 4, -1, 0.2, 1, 0.5, 0.3}, {2, 2, 0.5, 0.3, 3, -0.5, 0.4}}), 1000.0);
  TransferLine at_100(matrix({{100, 2, 0.5, 0, 3, -0.5, 0}, {101.5, 4, -1, 0.2, 1, 0.5, 0.3}, {102, 2, 0.5, 0.3, 3, -0.5, 0.4}}), 1000.0);
  EXPECT_EQ(at_100.get_length(), 2.0);
  EXPECT_TRUE(same_particles(track(at_0, probes), track(at_100, probes)));
}

// The fixture's rows have L 0, 1, 0, 2: S 0, 1, 1, 3, of which the rows at 0, 1 (the first)
// and 3 stay; its first PC (2.5 GeV/c) is the reference momentum; DQ1, DQ2 and ALFA come from
// header lines after the rows.  It is the line of the matrix of those values.
TEST(TransferLine, FileIsTheLineOfItsRowsAndHeader)
{
  TransferLine from_file(quirks);
  TransferLine from_matrix(matrix({{0, 10, 0, 0, 20, 0, 0, 0, 0},
                                   {1, 12, -1, 0.125, 18, 1, 0.0625, 0.5, 0.25},
                                   {3, 11, 0.5, 0.375, 19, -0.5, 0.25, 1.5, 0.125}}),
                           2500.0, 1.5, -2, 0.001);
  EXPECT_EQ(from_file.get_length(), 3.0);
  std::vector<Particle> ps = probes;
  for (auto &p : ps)
    p.Pc *= 2.5;
  EXPECT_TRUE(same_particles(track(from_file, ps), track(from_matrix, ps)));

  // The same file with its header first reads the same.
  std::ifstream in(quirks);
  std::string header, body;
  for (std::string line; std::getline(in, line);)
    (line.rfind("@", 0) == 0 ? header : body) += line + "\n";
  TransferLine header_first(write_file("header_first.tfs", header + body));
  EXPECT_TRUE(same_particles(track(header_first, ps), track(from_file, ps)));
  // A reference momentum given by the caller wins over PC.
  TransferLine given(quirks, 2000.0);
  EXPECT_FALSE(same_particles(track(given, ps), track(from_file, ps)));
}

// A line that cannot be built has no rows and leaves particles unchanged.
TEST(TransferLine, RefusedTables)
{
  const std::string increase = "error: TransferLine() requires a finite S that increases from row to row; the table is refused\n";
  const struct {
    const char *what;
    std::function<TransferLine()> make;
    std::string errors;
  } cases[] = {
    {"S decreasing", [] { return TransferLine(matrix({{0, 1, 0, 0, 1, 0, 0}, {2, 1, 0, 0, 1, 0, 0}, {1, 1, 0, 0, 1, 0, 0}}), 1000.0); }, increase},
    {"S NaN", [] { return TransferLine(matrix({{0, 1, 0, 0, 1, 0, 0}, {NAN, 1, 0, 0, 1, 0, 0}}), 1000.0); }, increase},
    {"one row at negative S", [] { return TransferLine(matrix({{-5, 1, 0, 0, 1, 0, 0}}), 1000.0); }, increase},
    {"negative L in a file", [] { return TransferLine(write_file("negative_L.tfs", "* L BETX ALFX MUX BETY ALFY MUY\n0 1 0 0 1 0 0\n-1 1 0 0 1 0 0\n"), 1000.0); }, increase},
    {"missing file", [] { return TransferLine("/nonexistent/twiss.tfs", 1000.0); }, "error: cannot open file '/nonexistent/twiss.tfs'.\n"},
    {"lower-case betx", [] { return TransferLine(write_file("betx.tfs", "* L betx ALFX MUX BETY ALFY MUY\n0 1 0 0 1 0 0\n"), 1000.0); },
     "error: something went wrong while parsing the Quorvel file\n"},
    {"rows of length 0", [] { return TransferLine(matrix({{0, 1, 0, 0.25, 1, 0, 0.25}}), 1000.0); }, ""},
    {"bytes that no text holds after rows", [] {
       return TransferLine(write_file("binary.tfs", "* L BETX ALFX MUX BETY ALFY MUY\n0 1 0 0 1 0 0\n1 1 0 0.25 1 0 0.25\n"
                                                    "\x01\x02\n"), 1000.0); },
     "error: the Quorvel file '" + testing::TempDir() + std::to_string(getpid()) +
       "_binary.tfs': line 4 holds bytes that are not text.\n"},
  };
  for (const auto &c : cases) {
    std::optional<TransferLine> line;
    EXPECT_EQ(captured_errors([&] { line.emplace(c.make()); }), c.errors) << c.what;
    EXPECT_EQ(line->get_length(), 0.0) << c.what;
    EXPECT_TRUE(same_particles(track(*line, probes), probes)) << c.what;
  }
}

// Without PC in the file and without P_ref, or with a P_ref that measures nothing, the line
// says so when it is made and refuses to track instead of using a meaningless reference.
TEST(TransferLine, NoReferenceMomentumRefusesToTrack)
{
  const std::string no_pc = write_file("no_pc.tfs", "* L BETX ALFX MUX BETY ALFY MUY\n0 1 0 0 1 0 0\n1 1 0 0.25 1 0 0.25\n");
  const std::string refused = "error: TransferLine() has no usable reference momentum (P_ref, or PC in the file); it will refuse to track\n";
  const struct {
    const char *what;
    std::function<TransferLine()> make;
  } cases[] = {
    {"file without PC", [&] { return TransferLine(no_pc); }},
    {"P_ref 0", [] { return TransferLine(quarter_turn, 0.0); }},
    {"P_ref NaN", [] { return TransferLine(quarter_turn, NAN); }},
  };
  for (const auto &c : cases) {
    std::optional<TransferLine> line;
    EXPECT_EQ(captured_errors([&] { line.emplace(c.make()); }), refused) << c.what;
    Beam beam(bunch_test::bunch_of(probes));
    std::string errors = captured_errors([&] { EXPECT_THROW(line->track_beam(beam), HLV::EXCEPTION) << c.what; });
    EXPECT_EQ(errors, "error: TransferLine without a reference momentum cannot track\n") << c.what;
    EXPECT_TRUE(same_particles(beam[0].get_particles(), probes)) << c.what;
  }
  TransferLine given(no_pc, 1000.0);
  TransferLine reference(quarter_turn, 1000.0);
  EXPECT_TRUE(same_particles(track(given, probes), track(reference, probes)));
}

// 3 * 1.6 / 3 is above 1.6 in floating point: the exit position is kept inside the table,
// where the splines answer numbers, not NaN.
TEST(TransferLine, PositionsStayInsideTheTable)
{
  TransferLine line(matrix({{0, 1, 0, 0, 1, 0, 0}, {1.6, 1, 0, 0.25, 1, 0, 0.25}}), 1000.0);
  ASSERT_GT((3 * 1.6) / 3, 1.6);
  line.set_nsteps(3);
  const Particle p = track_one(line, particle(1, 0, 0, 0, 0, 1000));
  EXPECT_LT(std::fabs(p.x), 1e-12);
  EXPECT_NEAR(p.xp, -1.0, 1e-12);
}

// The transverse map is undone by the same line backwards: with delta = 0 with
// chromaticity, and off momentum with dispersion (the chromatic phase shift, a series to
// third order, is not exactly inverted).  (Not the time: each direction measures the path
// at its own exit slopes.)
TEST(TransferLine, ForwardThenBackwardReturns)
{
  const MatrixNd table = matrix({{0, 2, 0.5, 0, 3, -0.5, 0, 0.1, 0.01, 0, 0},
                                 {1.5, 4, -1, 0.2, 1, 0.5, 0.3, 0.3, -0.02, 0.1, 0},
                                 {2, 2, 0.5, 0.3, 3, -0.5, 0.4, 0.2, 0, 0, 0.01}});
  for (const auto &[Pc, DQ1, DQ2] : {std::tuple{1000.0, 2.0, -1.0}, {1020.0, 0.0, 0.0}}) {
    TransferLine line(table, 1000.0, DQ1, DQ2, 0.01);
    const Particle start = particle(1.5, -0.3, -0.7, 0.2, 4, Pc);
    const Particle back = track_one(line, track_one(line, start), true);
    EXPECT_NEAR(back.x, start.x, 1e-12) << Pc;
    EXPECT_NEAR(back.xp, start.xp, 1e-12) << Pc;
    EXPECT_NEAR(back.y, start.y, 1e-12) << Pc;
    EXPECT_NEAR(back.yp, start.yp, 1e-12) << Pc;
  }
}

// The map turns the offset from the dispersive orbit: a particle 1 % off momentum started
// on the table's dispersive orbit ends on the table's dispersion at the end, and one
// started beside it keeps the on-momentum particle's offset, whatever the steps along the
// line.  One table starts with dispersion; the other is a periodic cell, back to its start.
TEST(TransferLine, MapsTheOffsetFromTheDispersiveOrbit)
{
  const std::vector<MatrixNd> tables = {
    matrix({{0, 5, 1, 0, 3, -0.5, 0, 1.2, 0.3, -0.4, 0.05},
            {1, 3.4, 0.6, 0.06, 4, -0.5, 0.05, 1.5, 0.3, -0.35, 0.05},
            {2, 2.6, 0.2, 0.14, 5, -0.5, 0.09, 1.8, 0.3, -0.3, 0.05}}),
    matrix({{0, 10, 1.5, 0, 4, -0.8, 0, 1.0, 0.2, 0.1, -0.02},
            {2, 5, 0.5, 0.07, 8, -1.0, 0.06, 1.3, 0.1, 0.06, -0.02},
            {4, 4, -0.5, 0.15, 10, 0.5, 0.1, 1.4, -0.1, 0.03, 0.01},
            {6, 10, 1.5, 0.23, 4, -0.8, 0.17, 1.0, 0.2, 0.1, -0.02}})};
  const double delta = 0.01, d = 1000.0 * delta;
  for (size_t t = 0; t < tables.size(); ++t) {
    const MatrixNd &table = tables[t];
    const Eigen::Index last = table.rows() - 1;
    for (const auto &[nsteps, tt_nsteps] : {std::pair{1, 0}, {7, 0}, {1, 100}}) {
      TransferLine line(table, 1000.0, 1.5, -2.0);
      line.set_nsteps(nsteps);
      line.set_tt_nsteps(tt_nsteps);
      const Particle on_orbit = particle(table(0, 7) * d, table(0, 8) * d, table(0, 9) * d, table(0, 10) * d, 0, 1010);
      const Particle p = track_one(line, on_orbit);
      EXPECT_NEAR(p.x, table(last, 7) * d, 1e-12) << t << " " << nsteps << " " << tt_nsteps;
      EXPECT_NEAR(p.xp, table(last, 8) * d, 1e-12) << t << " " << nsteps << " " << tt_nsteps;
      EXPECT_NEAR(p.y, table(last, 9) * d, 1e-12) << t << " " << nsteps << " " << tt_nsteps;
      EXPECT_NEAR(p.yp, table(last, 10) * d, 1e-12) << t << " " << nsteps << " " << tt_nsteps;
      // Without chromaticity the offset turns as the on-momentum particle does.
      TransferLine achromatic(table, 1000.0);
      achromatic.set_nsteps(nsteps);
      achromatic.set_tt_nsteps(tt_nsteps);
      const Particle beside = track_one(achromatic, particle(on_orbit.x + 1.0, on_orbit.xp - 0.2, on_orbit.y - 0.5,
                                                             on_orbit.yp + 0.1, 0, 1010));
      const Particle centred = track_one(achromatic, particle(1.0, -0.2, -0.5, 0.1, 0, 1000));
      EXPECT_NEAR(beside.x - table(last, 7) * d, centred.x, 1e-12);
      EXPECT_NEAR(beside.xp - table(last, 8) * d, centred.xp, 1e-12);
      EXPECT_NEAR(beside.y - table(last, 9) * d, centred.y, 1e-12);
      EXPECT_NEAR(beside.yp - table(last, 10) * d, centred.yp, 1e-12);
    }
  }
}

// A one-row line of S 5 maps from the incoming beam's Twiss parameters (phase 0) to the
// row's: the two-row line from those parameters to the row does the same.
TEST(TransferLine, OneRowStartsFromTheIncomingBeam)
{
  Bunch6d_twiss twiss;
  twiss.emitt_x = twiss.emitt_y = 1.0;
  twiss.beta_x = 3.0;
  twiss.alpha_x = -0.5;
  twiss.beta_y = 2.0;
  twiss.alpha_y = 0.8;
  const Bunch6d bunch = Bunch6d_QR(proton, 1e6, 1, 1000, twiss, 200);
  const Bunch6d_info in = bunch.get_info();
  const std::vector<double> row = {5, 4, 0.25, 0.3, 6, -0.5, 0.2, 0.1, 0.02, 0.05, -0.01};
  TransferLine one(matrix({row}), 1000.0);
  EXPECT_EQ(one.get_length(), 5.0);
  TransferLine two(matrix({{0, in.beta_x, in.alpha_x, 0, in.beta_y, in.alpha_y, 0, in.disp_x, in.disp_px, in.disp_y, in.disp_py}, row}),
                   1000.0);
  Beam a(bunch), b(bunch);
  one.track_beam(a);
  two.track_beam(b);
  for (size_t i = 0; i < bunch.size(); ++i) {
    const Particle &p = a[0].get_particles()[i], &q = b[0].get_particles()[i];
    EXPECT_NEAR(p.x, q.x, 1e-9);
    EXPECT_NEAR(p.xp, q.xp, 1e-9);
    EXPECT_NEAR(p.y, q.y, 1e-9);
    EXPECT_NEAR(p.yp, q.yp, 1e-9);
  }
}

// Every thread slot interpolates alike; a thread index beyond the slots works without an
// accelerator; the thread count changes no bit.
TEST(TransferLine, ThreadsChangeNothing)
{
  TransferLine line(matrix({{0, 2, 0.5, 0, 3, -0.5, 0, 0.1}, {1.5, 4, -1, 0.2, 1, 0.5, 0.3, 0.3},
                            {2, 2, 0.5, 0.3, 3, -0.5, 0.4, 0.2}, {3.5, 5, 0, 0.5, 2, 0, 0.6, 0}}),
                    1000.0, 1.0, 1.0, 0.001);
  for (size_t thread : {size_t(0), HLV::max_number_of_threads - 1, HLV::max_number_of_threads + 5}) {
    Particle a = probes[1], b = probes[1];
    line.track0(a, 1, 5, 7, 0);
    line.track0(b, 1, 5, 7, thread);
    EXPECT_TRUE(same_bytes(a, b)) << thread;
  }
  Bunch6d_twiss twiss;
  twiss.emitt_x = twiss.emitt_y = 1.0;
  twiss.beta_x = twiss.beta_y = 2.0;
  twiss.sigma_pt = 1.0;
  const Bunch6d bunch = Bunch6d_QR(proton, 1e6, 1, 1000, twiss, 5000);
  const size_t saved = HLV::number_of_threads;
  HLV::number_of_threads = 1;
  const auto one = track(line, bunch.get_particles());
  HLV::number_of_threads = HLV::max_number_of_threads;
  const auto all = track(line, bunch.get_particles());
  HLV::number_of_threads = saved;
  EXPECT_TRUE(same_particles(one, all));
}

// Copies (construction, assignment, clone) have their own splines: they map as the
// original did after it is gone; self-assignment changes nothing.
TEST(TransferLine, CopiesOwnTheirSplines)
{
  auto original = std::make_unique<TransferLine>(quirks);
  const auto expected = track(*original, probes);
  TransferLine copy(*original);
  TransferLine assigned;
  assigned = *original;
  const std::shared_ptr<Element> clone = original->clone();
  original.reset();
  EXPECT_TRUE(same_particles(track(copy, probes), expected));
  EXPECT_TRUE(same_particles(track(assigned, probes), expected));
  EXPECT_TRUE(same_particles(track(*clone, probes), expected));
  EXPECT_NE(dynamic_cast<TransferLine *>(clone.get()), nullptr);
  TransferLine &self = copy;
  copy = self;
  EXPECT_TRUE(same_particles(track(copy, probes), expected));
}
