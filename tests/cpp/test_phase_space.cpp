/*
 * Checks the conversion of particles into a matrix with one row per selected particle and one
 * column per item of a format string. P6 and PT stand in for the two kinds of bunch particle, and
 * two helpers pass them to the shared matrix function with the row type, token names and reference
 * of their kind. The first particle serves as the reference for phases, delays and momentum
 * deviations. The tests cover units, selection of particles, parsing of the format and the error
 * messages.
 */
#include "beam/PhaseSpace.hh"
#include "core/Messages.hh"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

struct P6 {  // the fields a Bunch6d particle offers
  double mass = 1, Q = -1, N = 1, x = 0, xp = 0, y = 0, yp = 0, t = 0, Pc = 10;
  // A NaN here means that the particle is not lost, which is what is_valid tests.
  double S_lost = NaN, lifetime = INFINITY;
  int id = 0;
  double Sx = 0, Sy = 0, Sz = 0, anomalous_magnetic_moment = NaN;
  int get_id() const { return id; }
  bool is_valid() const { return std::isnan(S_lost) && lifetime > 0; }
};

struct PT {  // the fields a Bunch6dT particle offers
  double mass = 1, Q = -1, N = 1, X = 0, Px = 0, Y = 0, Py = 0, Z = 0, Pz = 10;
  double t0 = -INFINITY, t1 = INFINITY, t_lost = NaN, lifetime = INFINITY;
  int id = 0;
  double Sx = 0, Sy = 0, Sz = 0, anomalous_magnetic_moment = NaN;
  int get_id() const { return id; }
  bool is_valid() const { return std::isnan(t_lost) && lifetime > 0; }
};

// The reference is taken from ps[0], so ps must not be empty. With all set, lost particles keep a
// row.
MatrixNd phase_space_6d(const std::vector<P6> &ps, const char *format, bool all = false,
                        double S = 0.0)
{
  using namespace phase_space::bunch6d;
  return phase_space::matrix<Row>(ps, all, format, names, deg_message, reference(ps[0], S));
}

MatrixNd phase_space_6dT(const std::vector<PT> &ps, const char *format, double t = 0.0)
{
  using namespace phase_space::bunch6dT;
  return phase_space::matrix<Row>(ps, false, format, names, deg_message, reference(ps[0], t));
}

template <typename F>
std::string captured_errors(F f)
{
  // Resets the repeated-line filter, so that a message equal to the previous one is still written.
  HLV::error(0);
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(PhaseSpace, RfPhaseOfBunch6dParticles)
{
  std::vector<P6> ps(3);
  ps[1].t = 100, ps[2].t = -100;
  const MatrixNd m = phase_space_6d(ps, "%deg@1000 %deg@2998.5 %t");
  ASSERT_EQ(m.rows(), 3);
  ASSERT_EQ(m.cols(), 3);
  // At 1000 MHz the wavelength is 299.792 mm, so t = 100 mm/c is 100 / 299.792 * 360 = 120.083
  // degrees.
  EXPECT_NEAR(m(1, 0), 120.0831, 5e-5);
  EXPECT_NEAR(m(2, 0), -120.0831, 5e-5);
  // At 2998.5 MHz the same 100 mm/c is 1.000192 turns. The whole turn is dropped and 0.0691
  // degrees remain.
  EXPECT_NEAR(m(1, 1), 0.0691, 5e-5);
  EXPECT_EQ(m(2, 2), -100.0);
}

TEST(PhaseSpace, RfPhaseAndTimeOfFlightOfBunch6dTParticles)
{
  // The reference at Z = 50; particle 1 moves with Vz = 0.5 and is 10 mm behind it.
  std::vector<PT> ps(3);
  ps[0].Z = 50;
  ps[1].mass = std::sqrt(3.0), ps[1].Pz = 1.0, ps[1].Z = 40;  // E = 2: Vz = 0.5
  // Placed 50 behind the reference at half the speed of light, this particle is 100 late, which
  // gives the same phase as t = 100 in the test above.
  ps[2].mass = std::sqrt(3.0), ps[2].Pz = 1.0, ps[2].Z = 50 - 100 * 0.5;
  const MatrixNd m = phase_space_6dT(ps, "%dt %deg@1000 %t %S", 7.0);
  EXPECT_EQ(m(0, 0), 0.0);
  // 10 mm at Vz = 0.5 is a delay of 20 mm/c.
  EXPECT_NEAR(m(1, 0), 20.0, 1e-12);
  EXPECT_NEAR(m(2, 1), 120.0831, 5e-5);
  EXPECT_EQ(m(2, 2), 7.0);   // the bunch time
  EXPECT_EQ(m(2, 3), 0.0);   // the particle's Z
}

TEST(PhaseSpace, ReferenceParticleRowAndConstantColumns)
{
  std::vector<P6> ps(2);
  ps[0].x = 1.5, ps[0].y = -2, ps[0].xp = 3, ps[0].t = 8;
  ps[1].Pc = 11, ps[1].id = 4;
  const MatrixNd m = phase_space_6d(ps, "%dt %d %pt %tp %X %Y %Z %zp %z %S %id", false, 2.5);
  // The delay and the momentum deviations of the reference are zero although its t is 8, and S =
  // 2.5 appears as 2500.
  const double expected0[] = {0, 0, 0, 0, 1.5, -2, 0, 1000, 0, 2500, 0};
  for (int c = 0; c < 11; ++c)
    EXPECT_NEAR(m(0, c), expected0[c], 1e-12) << c;
  EXPECT_NEAR(m(1, 1), 100.0, 1e-12);  // (11 − 10)/10 in ‰
  EXPECT_EQ(m(1, 10), 4.0);
}

TEST(PhaseSpace, SelectionAndGaps)
{
  std::vector<P6> ps(3);
  ps[0].x = 1, ps[1].x = 2, ps[2].x = 3;
  // Particle 1 is lost: it drops out of the rows unless all particles are asked for, and then its
  // tokens give NaN while constants keep their value.
  ps[1].S_lost = 0.5;
  struct Case {
    const char *format;
    bool all;
    std::vector<std::vector<double>> rows;
  };
  // A bare number between tokens makes a constant column, but the 7 after the last token makes
  // none. Of "%xq" the token %x is used and the q ignored, and "%t0" is read as %t followed by the
  // constant 0.
  const Case cases[] = {
      {"%x 5 %y", true, {{1, 5, 0}, {NaN, 5, NaN}, {3, 5, 0}}},
      {"%x %lost", false, {{1, NaN}, {3, NaN}}},
      {"%x 0 %y", false, {{1, 0, 0}, {3, 0, 0}}},
      {"%x 1e3 %y 7", false, {{1, 1000, 0}, {3, 1000, 0}}},
      {"%xq", false, {{1}, {3}}},
      {"%t0 %x", false, {{0, 0, 1}, {0, 0, 3}}},
      {"%id %m", true, {{0, 1}, {NaN, NaN}, {0, 1}}},
  };
  for (const Case &c : cases) {
    const MatrixNd m = phase_space_6d(ps, c.format, c.all);
    // The shape is asserted first because the loops below index the matrix by the expected rows.
    ASSERT_EQ(size_t(m.rows()), c.rows.size()) << c.format;
    ASSERT_EQ(size_t(m.cols()), c.rows[0].size()) << c.format;
    for (size_t r = 0; r < c.rows.size(); ++r)
      for (size_t k = 0; k < c.rows[r].size(); ++k) {
        const double want = c.rows[r][k], got = m(Eigen::Index(r), Eigen::Index(k));
        // NaN compares unequal to itself, so expected gaps need their own check.
        if (std::isnan(want))
          EXPECT_TRUE(std::isnan(got)) << c.format << " " << r << "," << k;
        else
          EXPECT_EQ(got, want) << c.format << " " << r << "," << k;
      }
  }
  // A format without a token: one empty row per particle.
  const MatrixNd none = phase_space_6d(ps, "3 4");
  EXPECT_EQ(none.rows(), 2);
  EXPECT_EQ(none.cols(), 0);
}

TEST(PhaseSpace, ProblemsAreReportedOncePerCall)
{
  std::vector<P6> ps(4);
  MatrixNd m;
  // Three items are wrong and there are four particles, yet a single message appears, for the
  // first problem. The bad items make no column, which leaves %x.
  std::string errors = captured_errors([&] { m = phase_space_6d(ps, "%foo %bar %deg@ %x"); });
  EXPECT_EQ(errors, "error: unknown identifier '%foo'\n");
  EXPECT_EQ(m.cols(), 1);
  errors = captured_errors([&] { m = phase_space_6d(ps, "%deg@ %1.5 %x"); });
  EXPECT_EQ(errors, "error: modifier %deg requires to specify a frequency, in MHz, e.g. "
                    "%deg@2998.5\n");
  EXPECT_EQ(m.cols(), 2);
  // "%1.5" is accepted as the constant 1.5, so it supplies the first of the two columns.
  EXPECT_EQ(m(3, 0), 1.5);
  // %x is no token of a Bunch6dT.
  std::vector<PT> pts(2);
  errors = captured_errors([&] { m = phase_space_6dT(pts, "%x %X"); });
  EXPECT_EQ(errors, "error: unknown identifier '%x'\n");
  EXPECT_EQ(m.cols(), 1);
  // No row, no report.
  for (P6 &p : ps)
    p.lifetime = 0;
  errors = captured_errors([&] { m = phase_space_6d(ps, "%foo"); });
  EXPECT_EQ(errors, "");
  EXPECT_EQ(m.rows(), 0);
  EXPECT_EQ(m.cols(), 0);
}
