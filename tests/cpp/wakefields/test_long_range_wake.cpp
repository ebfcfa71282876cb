// Damped dipole modes between the bunches of a train.
#include "wake_fixtures.hh"

#include "core/ConstructionFailure.hh"
#include "magnets/Drift.hh"
#include "support/test_support.hh"
#include "wakefields/LongRangeWakefield.hh"

#include <stdexcept>

namespace {

using namespace wake_test;

MatrixNd m1(double v) { return filled(1, 1, v); }

// One mode of amplitude A, frequency f and quality factor Q on a particle ds behind a
// source of charge q offset by x: F = -Q_p x q A e^(-pi f ds / (Q c)) sin(-2 pi f ds / c) / 1e6.
TEST(LongRangeWake, OneModeOnATrailingParticleIsTheDampedSine)
{
  const double A = 3.5, f = 2.8, Qf = 200.0;   // V/pC/m/mm, GHz
  LongRangeWakefield wake(m1(A), m1(f), m1(Qf), 0.0, 1.0);
  // Signed source charge in pC, as A is per pC: 2e9 particles of charge -1.
  const double q_source = -2e9 / HLV::pC, x = 0.3, y = -0.2;
  for (double ds_mm : {3.7, 105.0, 2000.0}) {
    const Beam beam = beam_of({bunch_of({{0.0, x, y, -1.0, 2e9}}), bunch_of({{ds_mm, 0.0, 0.0, -1.0, 1e9}})});
    std::valarray<MatrixNd> F;
    wake.compute_force(F, beam, 0.0, 1.0, ParticleSelector());
    const double ds = ds_mm / 1000, fHz = f * 1e9;
    // With ds = 3.7 mm the wavelength is 107.07 mm, so the sine is about -0.215, the damping
    // 0.9995 and w about -0.754.
    const double w = A * std::exp(-M_PI * fHz * ds / (Qf * c)) * std::sin(-2 * M_PI * fHz * ds / c);
    // The tolerance scales with the undamped amplitude, not with the result, because the sine can
    // be small: 105 mm is nearly one wavelength.
    EXPECT_NEAR(F[1](0, 0), -(-1.0) * x * q_source * w / 1e6, 1e-10 * std::fabs(A * x * q_source / 1e6));
    EXPECT_NEAR(F[1](0, 1), -(-1.0) * y * q_source * w / 1e6, 1e-10 * std::fabs(A * y * q_source / 1e6));
    EXPECT_EQ(F[1](0, 2), 0.0);
    EXPECT_EQ(F[0].norm(), 0.0) << "the leading bunch feels nothing";
  }
  // The envelope falls by 1/e over Q c / (pi f).
  const double decay = Qf * c / (M_PI * f * 1e9);
  for (double s : {-0.0123, -0.377}) {
    // Dividing by the sine leaves only the exponential; both values of s keep clear of its zeros,
    // here and one decay length (about 6.8 m) further back.
    const double envelope = wake.w_x(s) / std::sin(2 * M_PI * f * 1e9 * s / c);
    const double later = wake.w_x(s - decay) / std::sin(2 * M_PI * f * 1e9 * (s - decay) / c);
    EXPECT_NEAR(later / envelope, std::exp(-1.0), 1e-9);
  }
}

TEST(LongRangeWake, PolarizationAndModesSwitchedOff)
{
  MatrixNd A(1, 4), f(1, 4), Q(1, 4), pol(1, 4);
  // A NaN amplitude, like the zero Q of the second mode, switches a mode off: only the first and
  // the last contribute below.
  A << 1.0, 2.0, NAN, 4.0;
  f << 1.0, 2.0, 3.0, 1.5;
  Q << 100.0, 0.0, 50.0, 80.0;
  // Polarization is in degrees: the mode at 0 acts in x, the one at 90 in y, and w_transv adds
  // both whatever their plane.
  pol << 0.0, 0.0, 0.0, 90.0;
  LongRangeWakefield wake(A, f, Q, pol, 0.0, 1.0);
  const double s = -0.031;
  auto mode = [s](double a, double fg, double q) {
    const double lambda = c / (fg * 1e9);
    // Behind the source s is negative, so this positive exponent damps.
    return a * std::exp(M_PI * s / (q * lambda)) * std::sin(2 * M_PI * s / lambda);
  };
  EXPECT_NEAR(wake.w_x(s), mode(1.0, 1.0, 100.0), 1e-12);
  EXPECT_NEAR(wake.w_y(s), mode(4.0, 1.5, 80.0), 1e-12);
  EXPECT_NEAR(wake.w_transv(s), mode(1.0, 1.0, 100.0) + mode(4.0, 1.5, 80.0), 1e-12);
  EXPECT_EQ(wake.w_x(0.0), 0.0);
  // A positive s lies ahead of the source, where there is no wake.
  EXPECT_EQ(wake.w_transv(0.01), 0.0);
}

// Rows of different amplitudes: the kick position picks the row.
TEST(LongRangeWake, TheKickPositionPicksTheSection)
{
  MatrixNd A(4, 1), f = filled(4, 1, 1.0), Q = filled(4, 1, 1e9);
  A << 1.0, 2.0, 3.0, 4.0;
  const Beam beam = beam_of({bunch_of({{0.0, 1.0, 0.0, -1.0, 1e9}}), bunch_of({{50.0, 0.0, 0.0, -1.0, 1e9}})});
  auto row_seen = [&](CollectiveEffect &w, double S_mm) {
    std::valarray<MatrixNd> F;
    w.compute_force(F, beam, S_mm, 1.0, ParticleSelector());
    std::valarray<MatrixNd> one;
    // The reference has amplitude 1 and the same frequency and Q, so the ratio cancels all but the
    // amplitude of the row used.
    LongRangeWakefield(m1(1.0), m1(1.0), m1(1e9), 0.0, 1.0).compute_force(one, beam, 0.0, 1.0, ParticleSelector());
    return F[1](0, 0) / one[1](0, 0);
  };
  // The rows share S from 1 m to 2 m, 0.25 m each: 1500 mm gives (1.5 - 1) / 0.25 = 2, the third
  // row. Positions outside take the nearest end row.
  LongRangeWakefield placed(A, f, Q, 1.0, 2.0);
  for (auto [S_mm, amplitude] : std::vector<std::pair<double, double>>{{1500, 3}, {500, 1}, {2500, 4}, {1999, 4}})
    EXPECT_NEAR(row_seen(placed, S_mm), amplitude, 1e-12) << S_mm;
  // Without a range the rows spread over the owning element, so a wake that has none throws.
  LongRangeWakefield spread(A, f, Q);
  std::valarray<MatrixNd> F;
  EXPECT_THROW(spread.compute_force(F, beam, 0.0, 1.0, ParticleSelector()), std::logic_error);
  auto drift = std::make_shared<Drift>(2.0);
  drift->add_collective_effect(std::make_shared<LongRangeWakefield>(spread));
  auto &attached = *drift->get_collective_effects()[0];
  EXPECT_NEAR(row_seen(attached, 0.0), 1.0, 1e-12);
  // The exit of the 2 m drift falls exactly on the end of the last section and must still give the
  // last row.
  EXPECT_NEAR(row_seen(attached, 2000.0), 4.0, 1e-12);
}

TEST(LongRangeWake, MatricesOfDifferentShapesAreRefused)
{
  const MatrixNd A = filled(2, 3, 1.0), small = filled(2, 2, 1.0), none(0, 3);
  using test_support::shape_error_of;
  EXPECT_EQ(shape_error_of([&] { LongRangeWakefield(A, small, A); }),
            "in LongRangeWakefield(), A, f1, Q, and polarization must be matrices with the same size, got 2 x 3, "
            "2 x 2, 2 x 3 and 2 x 3");
  // The call above leaves polarization out and it is reported with the shape of A; here it is the
  // one that differs.
  EXPECT_EQ(shape_error_of([&] { LongRangeWakefield(A, A, A, small); }),
            "in LongRangeWakefield(), A, f1, Q, and polarization must be matrices with the same size, got 2 x 3, "
            "2 x 3, 2 x 3 and 2 x 2");
  // Equal shapes with no rows are accepted and give no wake.
  LongRangeWakefield empty(none, none, none);
  EXPECT_EQ(empty.w_transv(-0.1), 0.0);
}

TEST(LongRangeWake, BunchesInTimeAreRefusedWithZeroForces)
{
  LongRangeWakefield wake(m1(1.0), m1(1.0), m1(100.0), 0.0, 1.0);
  // The wrong shape and nonzero content show that the refusal, which is logged and not thrown,
  // still resizes and clears F.
  MatrixNd F = filled(1, 1, 5.0);
  const std::string errors = test_support::captured_errors([&] {
    wake.compute_force(F, bunchT_of({{0.0, 1.0, 0.0, -1.0, 1e9}, {1.0, 1.0, 0.0, -1.0, 1e9}}), 1.0,
                       ParticleSelector());
  });
  EXPECT_EQ(F.rows(), 2);
  EXPECT_EQ(F.norm(), 0.0);
  EXPECT_NE(errors.find("Long-range wakefields cannot be used with Bunch6dT"), std::string::npos);
}

} // namespace
