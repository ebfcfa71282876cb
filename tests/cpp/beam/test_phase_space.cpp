// Phase-space matrices into and out of the two bunch kinds.
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "core/ParallelFor.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using test_support::captured_errors;
using test_support::shape_error_of;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Row i of an r × k matrix holds 10·i + j + 1 in column j, unless given.
MatrixNd numbered(size_t r, size_t k)
{
  // Rows are told apart by the tens and columns by the units: row 1 starts 11, 12, 13, and its
  // tenth column holds 20. A value found in a particle therefore names the matrix cell it was read
  // from.
  MatrixNd M{Eigen::Index(r), Eigen::Index(k)};
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < k; ++j)
      M(Eigen::Index(i), Eigen::Index(j)) = 10.0 * double(i) + double(j) + 1.0;
  return M;
}

// Three particles that differ from every default, so kept fields show.
Bunch6d marked_bunch()
{
  Bunch6d b(3);
  for (size_t i = 0; i < 3; ++i) {
    Particle &p = b.get_particle(i);
    p.mass = 2, p.Q = 3, p.N = 4, p.lifetime = 5, p.S_lost = 3.5, p.Sx = 0.5;
    p.set_pdg_id(11), p.set_id(99);
  }
  // S is set away from zero too, so that a call which is meant to leave the bunch position alone
  // can be checked against 1.25.
  b.S = 1.25;
  return b;
}

} // namespace

// Builds a bunch from two rows at each width and looks at row 1. N comes from column 8 once there
// are nine columns (19) and is 1 otherwise. The id comes from column 9 once there are ten (20) and
// is the row index otherwise. Columns beyond the tenth change nothing.
TEST(PhaseSpaceInput, Bunch6dMatrixConstructorLayouts)
{
  struct Case {
    size_t k;
    double N;
    int id_row1;
    const char *refusal;
  };
  const Case cases[] = {
      {7, 0, 0, "Bunch6d() requires an 8-. 9- or 10-column matrix as an input, got a 2 x 7 matrix"},
      {8, 1, 1, ""},
      {9, 19, 1, ""},
      {10, 19, 20, ""},
      {12, 19, 20, ""},
  };
  for (const Case &c : cases) {
    Bunch6d b;
    std::string refusal;
    // The assignment sits inside the inner lambda, so a refused matrix leaves b as the empty bunch
    // declared above. The outer capture shows that a refusal travels as an error to the caller and
    // is not printed as well.
    const std::string errors =
      captured_errors([&] { refusal = shape_error_of([&] { b = Bunch6d(numbered(2, c.k), 2.0); }); });
    EXPECT_EQ(refusal, c.refusal) << c.k;
    EXPECT_EQ(errors, "") << c.k;
    // A non-empty text marks a width that must be refused. The bunch has no particles then, so the
    // checks on row 1 have to be skipped.
    if (*c.refusal) {
      EXPECT_EQ(b.size(), 0u);
      continue;
    }
    EXPECT_EQ(b.S, 2.0) << c.k;
    ASSERT_EQ(b.size(), 2u) << c.k;
    // Row 1 reads 11, 12, 13 and so on, so x is column 0, Pc column 5 (16), mass column 6 (17) and
    // Q column 7 (18).
    const Particle &p = b.get_particle(1);
    EXPECT_EQ(p.x, 11.0);
    EXPECT_EQ(p.Pc, 16.0);
    EXPECT_EQ(p.mass, 17.0);
    EXPECT_EQ(p.Q, 18.0);
    EXPECT_EQ(p.N, c.N) << c.k;
    EXPECT_EQ(p.get_id(), c.id_row1) << c.k;
    EXPECT_TRUE(p.is_valid());
    EXPECT_EQ(p.get_pdg_id(), 0);
  }
  // No row: an empty bunch and no message whatever the width.
  EXPECT_EQ(captured_errors([] { EXPECT_EQ(Bunch6d(MatrixNd(0, 3), 2.0).S, 2.0); }), "");
}

// Overwrites a bunch that already holds particles, so each width also shows which fields survive.
// Six and seven columns keep N and S_lost. From eight on, N is reset to 1 or read from column 8,
// and S_lost becomes NaN or is read from column 9. Unlike in the constructor, the tenth column is
// S_lost here. An id is read from column 6 of seven or column 10 of eleven, and is the row index
// at the other accepted widths.
TEST(PhaseSpaceInput, Bunch6dSetPhaseSpaceLayouts)
{
  struct Case {
    size_t k;
    double N, S_lost;  // of row 1 afterwards
    int id_row1;
    const char *refusal;
  };
  const Case cases[] = {
      {5, 4, 3.5, 99, "Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input, got a 2 x 5 "
                      "matrix"},
      {6, 4, 3.5, 1, ""},
      {7, 4, 3.5, 17, ""},
      {8, 1, NaN, 1, ""},
      {9, 19, NaN, 1, ""},
      {10, 19, 20, 1, ""},
      {11, 19, 20, 21, ""},
      {13, 19, 20, 21, ""},
  };
  for (const Case &c : cases) {
    Bunch6d b = marked_bunch();
    EXPECT_EQ(shape_error_of([&] { b.set_phase_space(numbered(2, c.k)); }), c.refusal) << c.k;
    // A refusal must leave the three old particles in place, while an accepted matrix cuts the
    // bunch down to its two rows.
    ASSERT_EQ(b.size(), *c.refusal ? 3u : 2u) << c.k;
    const Particle &p = b.get_particle(1);
    EXPECT_EQ(p.x, *c.refusal ? 0.0 : 11.0) << c.k;
    EXPECT_EQ(p.N, c.N) << c.k;
    // NaN compares unequal to itself, so the two sides are first compared for being NaN and by
    // value only when a number is expected.
    EXPECT_EQ(std::isnan(p.S_lost), std::isnan(c.S_lost)) << c.k;
    if (!std::isnan(c.S_lost)) {
      EXPECT_EQ(p.S_lost, c.S_lost) << c.k;
    }
    EXPECT_EQ(p.get_id(), c.id_row1) << c.k;
    EXPECT_EQ(p.lifetime, 5.0);  // never touched
    EXPECT_EQ(p.get_pdg_id(), 11);
    EXPECT_EQ(p.Sx, 0.5);
    EXPECT_EQ(b.S, 1.25);
  }
  // Growing: appended particles start from the defaults.
  Bunch6d b = marked_bunch();
  // Going from three to five rows appends particles 3 and 4. Six columns bring no N, so particle 4
  // keeps the default 0 instead of the 4 that marked particles carry, and its id is its row index.
  b.set_phase_space(numbered(5, 6));
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b.get_particle(4).N, 0.0);
  EXPECT_EQ(b.get_particle(4).get_id(), 4);
  b.set_phase_space(MatrixNd(0, 6));
  EXPECT_EQ(b.size(), 0u);
}

// Ids arrive as doubles, and converting a double outside the range of int is undefined in C++, so
// the limits matter. Fractions are cut toward zero (-2.7 gives -2), values too large in either
// direction stop at the int limits, and NaN falls back to the row index, here 2.
TEST(PhaseSpaceInput, IdColumnsAreTruncatedAndClamped)
{
  MatrixNd M = numbered(6, 10);
  const double ids[] = {5.9, -2.7, NaN, 1e10, -1e10, inf};
  // The smallest int is written as a difference because 2147483648 does not fit an int, so
  // negating that literal would yield a wider type.
  const int expected[] = {5, -2, 2, 2147483647, -2147483647 - 1, 2147483647};
  for (int i = 0; i < 6; ++i)
    M(i, 9) = ids[i];
  const Bunch6d b(M);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(b.get_particle(size_t(i)).get_id(), expected[i]) << i;
}

// The second argument is the population of the whole bunch and is shared out evenly: 1e10 over 4
// rows gives 2.5e9 each, and 10 over 2 gives 5. A seventh column is the id, so row 1 gets 17.
TEST(PhaseSpaceInput, SpeciesConstructors)
{
  const Bunch6d b(938.0, 1e10, 1.0, numbered(4, 6));
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b.get_particle(3).N, 2.5e9);
  EXPECT_EQ(b.get_particle(3).mass, 938.0);
  EXPECT_EQ(b.S, 0.0);
  const Bunch6dT bt(0.511, 10.0, -1.0, numbered(2, 7));
  EXPECT_EQ(bt.get_particle(1).get_id(), 17);
  EXPECT_EQ(bt.get_particle(1).N, 5.0);
  EXPECT_EQ(bt.t, 0.0);
  EXPECT_EQ(bt.get_particle(1).t0, -inf);

  EXPECT_EQ(shape_error_of([] { Bunch6d(1, 1, 1, numbered(2, 8)); }),
            "Bunch6d() requires a 6- or 7-column matrix for its initialization, got a 2 x 8 matrix");
  EXPECT_EQ(shape_error_of([] { Bunch6dT(1, 1, 1, numbered(2, 8)); }),
            "Bunch6dT() requires a 6- or 7-column matrix for its initialization, got a 2 x 8 matrix");
}

// Covers how the time-domain bunch finds its own time. It is the smallest t0 in column 9 with NaN
// entries passed over, or 0 when that minimum is not finite or the matrix has no such column.
TEST(PhaseSpaceInput, Bunch6dTLayoutsAndBunchTime)
{
  EXPECT_EQ(shape_error_of([] { Bunch6dT b(numbered(2, 7)); }),
            "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input, got a 2 x 7 matrix");
  EXPECT_EQ(Bunch6dT(MatrixNd(0, 3)).size(), 0u);

  struct Case {
    size_t k;
    std::vector<double> t0;
    double t;
  };
  // In {3, 1, 2} the minimum is 1. A single -inf makes the minimum infinite and gives 0, as does a
  // column with nothing but NaN and inf. In {NaN, 4, 5} the NaN is ignored and 4 is left.
  const Case cases[] = {
      {8, {}, 0.0},
      {10, {3, 1, 2}, 1.0},
      {10, {3, -inf, 2}, 0.0},
      {10, {NaN, inf, NaN}, 0.0},
      {11, {NaN, 4, 5}, 4.0},
  };
  for (const Case &c : cases) {
    MatrixNd M = numbered(3, c.k);
    // The eight-column case has an empty t0 list, so this loop does not write to a column 9 that
    // the matrix lacks.
    for (size_t i = 0; i < c.t0.size(); ++i)
      M(Eigen::Index(i), 9) = c.t0[i];
    const Bunch6dT b(M);
    EXPECT_EQ(b.t, c.t) << c.k;
    // Row 2 holds 21, 22, 23 and so on: Pz is column 5 (26), N column 8 (29) and the id column 10
    // (31). Narrower matrices fall back to N = 1 and the row index.
    const ParticleT &p = b.get_particle(2);
    EXPECT_EQ(p.Pz, 26.0);
    EXPECT_EQ(p.N, c.k >= 9 ? 29.0 : 1.0);
    EXPECT_EQ(p.get_id(), c.k >= 11 ? 31 : 2);
    EXPECT_EQ(p.t1, inf);
    if (c.k == 8) {
      EXPECT_EQ(p.t0, -inf);
    }
  }

  // The t0 column holds 10, 20 and 30, so the bunch time starts at 10. The seven-column update
  // then replaces coordinates and ids but keeps t0, t1, mass and the bunch time, and drops the
  // third particle.
  Bunch6dT b(numbered(3, 10));
  b.get_particle(0).t1 = 9.0;
  b.set_phase_space(numbered(2, 7));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.get_particle(1).get_id(), 17);
  EXPECT_EQ(b.get_particle(0).t1, 9.0);
  EXPECT_EQ(b.get_particle(1).t0, 20.0);
  EXPECT_EQ(b.get_particle(1).mass, 17.0);
  EXPECT_EQ(b.t, 10.0);
  EXPECT_EQ(shape_error_of([&] { b.set_phase_space(numbered(1, 8)); }),
            "Bunch6dT::set_phase_space() requires a 6-column matrix as an input, got a 1 x 8 matrix");
  EXPECT_EQ(b.size(), 2u);
}

// The appended row has its id read from column 9 (10), as in the constructor, where
// set_phase_space() would have used the row index. The bunch keeps its own S of 3.
TEST(PhaseSpaceInput, AppendBuildsFromTheMatrixConstructor)
{
  Bunch6d b(numbered(2, 10), 3.0);
  b.append(numbered(1, 10));
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.get_particle(2).get_id(), 10);
  EXPECT_EQ(b.S, 3.0);
  Bunch6dT bt(numbered(1, 8));
  bt.append(numbered(2, 8));
  EXPECT_EQ(bt.size(), 3u);
}

// ---- output -------------------------------------------------------------------------------

namespace {

// Particles (x, xp, y, yp, t, P, mass, Q, N, id) at P = 10, m = 1.
Bunch6d bunch_of(const std::vector<std::vector<double>> &xt, double S = 0.0)
{
  // Each inner list is (x, xp, t). The ten-column layout is used so that N is 1 and the id equals
  // the row index, which later tests rely on to recognise particles.
  MatrixNd M(Eigen::Index(xt.size()), 10);
  for (size_t i = 0; i < xt.size(); ++i)
    M.row(Eigen::Index(i)) << xt[i][0], xt[i][1], 0, 0, xt[i][2], 10, 1, -1, 1, double(i);
  return Bunch6d(M, S);
}

// It has to return void, because the ASSERT macros leave the function with a bare return. They end
// this helper and not the calling test. The column count is compared row by row, so it goes
// unchecked when no rows are expected.
void expect_matrix(const MatrixNd &m, const std::vector<std::vector<double>> &rows,
                   const char *what)
{
  ASSERT_EQ(size_t(m.rows()), rows.size()) << what;
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(size_t(m.cols()), rows[r].size()) << what;
    for (size_t k = 0; k < rows[r].size(); ++k) {
      const double want = rows[r][k], got = m(Eigen::Index(r), Eigen::Index(k));
      // A NaN in the expected rows means that the result must be NaN; EXPECT_NEAR would fail even
      // if both were. Otherwise the tolerance is absolute near zero and relative for large values.
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << what << " " << r << "," << k;
      else
        EXPECT_NEAR(got, want, 1e-12 * (1 + std::abs(want))) << what << " " << r << "," << k;
    }
  }
}

} // namespace

TEST(PhaseSpaceOutput, RfPhaseOfBunch6dParticles)
{
  // (x, xp, t): the reference first, then t = ±100 mm/c.
  const Bunch6d b = bunch_of({{0, 0, 0}, {0, 0, 100}, {0, 0, -100}});
  // At 1000 MHz the wavelength is 299.792 mm, so 100 mm/c is 100 / 299.792 * 360 = 120.083
  // degrees. At 2998.5 MHz it is 99.981 mm, which makes 360.069 degrees, and the full turn is
  // taken off to leave 0.0691.
  const MatrixNd m = b.get_phase_space("%deg@1000 %deg@2998.5 %t");
  ASSERT_EQ(m.rows(), 3);
  EXPECT_NEAR(m(1, 0), 120.0831, 5e-5);
  EXPECT_NEAR(m(2, 0), -120.0831, 5e-5);
  EXPECT_NEAR(m(1, 1), 0.0691, 5e-5);
  EXPECT_EQ(m(2, 2), -100.0);
}

TEST(PhaseSpaceOutput, RfPhaseAndTimeOfFlightOfBunch6dTParticles)
{
  // Columns X, Px, Y, Py, Z, Pz, mass, Q.  The reference at Z = 50; particles 1 and 2 move
  // with Vz = 0.5 (E = 2), 10 mm and 50 mm behind it.
  const double m3 = std::sqrt(3.0);
  MatrixNd M(3, 8);
  M << 0, 0, 0, 0, 50, 10, 1, -1,  //
      0, 0, 0, 0, 40, 1, m3, -1,   //
      0, 0, 0, 0, 0, 1, m3, -1;
  Bunch6dT b(M);
  b.t = 7.0;
  const MatrixNd m = b.get_phase_space("%dt %deg@1000 %t %S %x %X");
  // The lag is the distance behind the reference over the particle's own velocity: 10 / 0.5 = 20
  // and 50 / 0.5 = 100 mm/c. The latter gives the same 120.0831 degrees at 1000 MHz as in the
  // previous test.
  expect_matrix(m.leftCols(1), {{0}, {20}, {100}}, "dt");
  EXPECT_NEAR(m(2, 1), 120.0831, 5e-5);
  EXPECT_EQ(m(2, 2), 7.0);  // the bunch time
  EXPECT_EQ(m(1, 3), 40.0);  // the particle's Z
  ASSERT_EQ(m.cols(), 6);    // %x is no Bunch6dT token: a column of NaN before %X
  EXPECT_TRUE(std::isnan(m(1, 4)));
  EXPECT_EQ(m(1, 5), 0.0);
}

TEST(PhaseSpaceOutput, ReferenceParticleRowAndConstantColumns)
{
  Bunch6d b = bunch_of({{1.5, 3, 8}, {0, 0, 0}}, 2.5);
  b.get_particle(0).y = -2;
  b.get_particle(1).Pc = 11;
  // Row 0 is the reference, so its differences vanish although its t is 8. In row 1, %d is (11 -
  // 10) / 10 in thousandths, that is 100. %S is 2.5 m in mm. Where the expected row repeats m(1,
  // k), the value is left open.
  const MatrixNd m = b.get_phase_space("%dt %d %pt %tp %X %Y %Z %zp %z %S %id");
  expect_matrix(m, {{0, 0, 0, 0, 1.5, -2, 0, 1000, 0, 2500, 0},
                    {m(1, 0), 100, m(1, 2), m(1, 3), m(1, 4), 0, m(1, 6), 1000, 0, 2500, 1}},
                "reference row");
}

TEST(PhaseSpaceOutput, SelectionAndGaps)
{
  Bunch6d b = bunch_of({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  // The middle particle is the lost one, so particle 0 is still alive to serve as reference and a
  // gap shows up inside the output, not at its end.
  b.get_particle(1).lost_at(0.5);
  struct Case {
    const char *format, *selection;
    std::vector<std::vector<double>> rows;
  };
  // A bare number becomes a constant column, filled even in the NaN row of a lost particle, but
  // one after the last token is dropped (the 7). Only "all" keeps lost particles here; "anything"
  // selects like "good". Characters that do not belong to a token are skipped, as in %xq, while
  // %t0 reads as %t followed by the constant 0.
  const Case cases[] = {
      {"%x 5 %y", "all", {{1, 5, 0}, {NaN, 5, NaN}, {3, 5, 0}}},
      {"%x %lost", "good", {{1, NaN}, {3, NaN}}},
      {"%x 0 %y", "anything", {{1, 0, 0}, {3, 0, 0}}},
      {"%x 1e3 %y 7", "good", {{1, 1000, 0}, {3, 1000, 0}}},
      {"%xq", "good", {{1}, {3}}},
      {"%t0 %x", "good", {{0, 0, 1}, {0, 0, 3}}},
      {"%id %m %lost", "all", {{0, 1, NaN}, {NaN, NaN, NaN}, {2, 1, NaN}}},
      {"%x %xp %y %yp %t %Pc", "good", {{1, 0, 0, 0, 0, 10}, {3, 0, 0, 0, 0, 10}}},
  };
  for (const Case &c : cases)
    expect_matrix(b.get_phase_space(c.format, c.selection), c.rows, c.format);
  expect_matrix(b.get_phase_space(), {{1, 0, 0, 0, 0, 10}, {3, 0, 0, 0, 0, 10}}, "default");
  // A format without a token: one empty row per output particle, and a message.
  MatrixNd none;
  EXPECT_EQ(captured_errors([&] { none = b.get_phase_space("3 4"); }),
            "error: the format '3 4' has no %-token (such as %x or %mean_x): it reads nothing\n");
  EXPECT_EQ(none.rows(), 2);
  EXPECT_EQ(none.cols(), 0);
}

// Three bad tokens give one message, about the first of them, yet each still takes up a NaN
// column, so %x stays in its place as the last one.
TEST(PhaseSpaceOutput, ProblemsAreReportedOncePerCall)
{
  const Bunch6d b = bunch_of({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  MatrixNd m;
  std::string errors = captured_errors([&] { m = b.get_phase_space("%foo %bar %deg@ %x"); });
  EXPECT_EQ(errors, "error: unknown identifier '%foo'\n");
  expect_matrix(m, {{NaN, NaN, NaN, 0}, {NaN, NaN, NaN, 1}, {NaN, NaN, NaN, 2}}, "%foo");
  errors = captured_errors([&] { m = b.get_phase_space("%deg@ %1.5 %x"); });
  EXPECT_EQ(errors, "error: modifier %deg requires to specify a frequency, in MHz, e.g. "
                    "%deg@2998.5\n");
  expect_matrix(m, {{NaN, NaN, 0}, {NaN, NaN, 1}, {NaN, NaN, 2}}, "%1.5");
  errors = captured_errors([&] { Bunch6dT(b, 0.0).get_phase_space("%deg@"); });
  EXPECT_EQ(errors, "error: modifier %deg requies to specify a frequency, in MHz, e.g. "
                    "%deg@2998.5\n");
}

// With no particles the format is not complained about, even if it is unknown. With lost particles
// only, the warning about the reference appears but %foo again goes unreported, and the result is
// 0 x 0 unless "all" asks for the NaN rows.
TEST(PhaseSpaceOutput, EmptyAndAllLostBunches)
{
  std::string errors = captured_errors([] {
    const MatrixNd m = Bunch6d().get_phase_space("%foo");
    EXPECT_EQ(m.rows(), 0);
    EXPECT_EQ(m.cols(), 0);
  });
  EXPECT_EQ(errors, "");

  Bunch6d b = bunch_of({{0, 0, 0}, {1, 0, 0}});
  for (size_t i = 0; i < b.size(); ++i)
    b.get_particle(i).lost_at(1.0);
  MatrixNd m;
  errors = captured_errors([&] { m = b.get_phase_space("%foo %x"); });
  EXPECT_EQ(errors, "warning: as the beam's first particle was lost, Bunch6d::get_phase_space() "
                    "will use the beam centroid as reference particle.\n");
  EXPECT_EQ(m.rows(), 0);
  EXPECT_EQ(m.cols(), 0);
  expect_matrix(b.get_phase_space("%x", "all"), {{NaN}, {NaN}}, "all lost");
}

namespace {

// A thread that holds the parallel-loop mutex until the first thread that would wait for
// it is told to run inline; the mutex is free again when that thread goes on.
std::atomic<bool> holder_may_release{false}, holder_released{false};

bool release_and_run_inline()
{
  holder_may_release = true;
  // Returning before the mutex is free could send the next loop of the call inline as well, and
  // the mixed case under test would not arise.
  while (!holder_released)
    std::this_thread::yield();
  return false;
}

} // namespace

// A loop that finds another one running (a tracking run on a second thread) may have to
// run inline; the next loop of the same call may not.  The rows still land in place.
TEST(PhaseSpaceOutput, RowsLandInPlaceWhenOnlyTheCountingPassRunsInline)
{
  const test_support::ThreadCount threads(4);
  Bunch6d b(1000);
  for (size_t i = 0; i < b.size(); ++i) {
    Particle &p = b.get_particle(i);
    p.x = double(i), p.mass = 1.0, p.Pc = 10.0, p.N = 1.0;
    if (i % 3 == 1)
      p.lost_at(0.5);
  }
  const MatrixNd expected = b.get_phase_space("%x", "good");
  // Of the indices 0 to 999, those with remainder 1 (1, 4, up to 997) are lost, 333 in number,
  // which leaves 667 rows.
  ASSERT_EQ(expected.rows(), 667);

  // Both flags must be down before the thread starts; a leftover true would let the holder give up
  // the mutex at once.
  holder_may_release = holder_released = false;
  std::thread holder([] {
    std::unique_lock<std::mutex> lock(parallel_for_detail::get_parallel_for_mutex());
    while (!holder_may_release)
      std::this_thread::yield();
    // The unlock has to come before the flag, since the waiting hook takes the flag to mean that
    // the mutex is free.
    lock.unlock();
    holder_released = true;
  });
  // Starting the call before the holder has the mutex could mean that the hook is not run. Nothing
  // would then set holder_may_release, and join() would wait forever.
  while (parallel_for_detail::get_parallel_for_mutex().try_lock())
    parallel_for_detail::get_parallel_for_mutex().unlock();   // until the holder has it
  const auto saved = parallel_for_detail::may_wait_for_running_loop;
  parallel_for_detail::may_wait_for_running_loop = release_and_run_inline;
  // The first loop meets the taken mutex and runs inline; a later one finds it free and may use
  // the four threads. Row positions that depended on how the first loop was split would go wrong
  // here.
  const MatrixNd M = b.get_phase_space("%x", "good");
  parallel_for_detail::may_wait_for_running_loop = saved;
  holder.join();
  EXPECT_TRUE(holder_may_release.load());
  ASSERT_EQ(M.rows(), expected.rows());
  EXPECT_TRUE(M == expected);
}
