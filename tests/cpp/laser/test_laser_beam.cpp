// The laser element's settings and hooks: the completion of spot sizes and beam quality,
// the Rayleigh lengths, the copy, the visitors and the reference times.
#include "laser_fixtures.hh"

#include "element/Visitor.hh"
#include "laser/LaserCrossing.hh"
#include "lattice/Lattice.hh"
#include "support/test_support.hh"
#include "volume/Volume.hh"

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace laser_test;
using test_support::captured_errors;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const char *no_spot = "error: LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry\n";

TEST(LaserBeam, NewLaserHasItsDefaults)
{
  const LaserBeam laser(2.5);
  EXPECT_EQ(laser.get_length(), 2.5);
  EXPECT_EQ(laser.get_nsteps(), 21);
  EXPECT_EQ(laser.wavelength, 1030.0);
  EXPECT_EQ(laser.pulse_energy, 28.0);
  EXPECT_EQ(laser.pulse_length, 5.0);
  EXPECT_EQ(laser.get_direction(), StaticVector<3>(-30.0, 0.0, -1000.0));
  EXPECT_EQ(laser.M2, 1.0);
  EXPECT_EQ(laser.number_of_pulses, 1u);
  EXPECT_EQ(laser.min_number_of_gammas_per_slice, 1u);
  for (double unset : {laser.tLaser_IP, laser.R, laser.Rx, laser.Ry, laser.M2x, laser.M2y, laser.P, laser.lambda_e})
    EXPECT_TRUE(std::isnan(unset));
  EXPECT_TRUE(laser.t0_is_unset());
}

// A pair and its round value: what the check answers, what it leaves in the pair and what
// it writes.  One member given stands for both (it would otherwise leave the other unset
// and the laser would scatter nothing).
TEST(LaserBeam, ChecksCompleteThePairsOrSayWhatIsMissing)
{
  struct Case {
    double x, y, round;
    bool ok;
    double x_after, y_after;
    bool message;
  };
  const Case cases[] = {
    {0.01, 0.02, 0.5, true, 0.01, 0.02, false},   // both given: kept
    {0.01, NaN, 0.5, true, 0.01, 0.01, false},    // one given: it fills the other
    {NaN, 0.02, 0.5, true, 0.02, 0.02, false},
    {NaN, NaN, 0.5, true, 0.5, 0.5, false},       // neither: the round value
    {NaN, NaN, NaN, false, NaN, NaN, true},       // nothing at all
  };
  for (const Case &c : cases) {
    LaserBeam laser;
    laser.Rx = c.x, laser.Ry = c.y, laser.R = c.round;
    bool ok = false;
    EXPECT_EQ(captured_errors([&] { ok = laser.check_R(); }), c.message ? no_spot : "");
    EXPECT_EQ(ok, c.ok);
    EXPECT_TRUE(laser.Rx == c.x_after || (std::isnan(laser.Rx) && std::isnan(c.x_after)));
    EXPECT_TRUE(laser.Ry == c.y_after || (std::isnan(laser.Ry) && std::isnan(c.y_after)));

    laser.M2x = c.x, laser.M2y = c.y, laser.M2 = c.round;
    EXPECT_EQ(captured_errors([&] { ok = laser.check_M2(); }),
              c.message ? "error: LaserBeam(), uninitialized M2 parameter.\n" : "");
    EXPECT_EQ(ok, c.ok);
    EXPECT_TRUE(laser.M2y == c.y_after || (std::isnan(laser.M2y) && std::isnan(c.y_after)));
  }
  // Filled once, the pair no longer follows the round value.
  LaserBeam laser;
  laser.R = 0.01;
  laser.check_R();
  laser.R = 0.03;
  laser.check_R();
  EXPECT_EQ(laser.Rx, 0.01);
}

// R is the rms of the intensity across the spot: a Gaussian beam of waist radius
// w0 = 2 R (1/e^2 of the intensity), whose Rayleigh length is pi w0^2 / (M2 lambda).  A
// flat-top spot of semi-axis a has the rms a / 2 and the Rayleigh length of its second
// moments, pi a^2 / (M2 lambda).
TEST(LaserBeam, RayleighLengthsAreThoseOfTheRmsSpot)
{
  LaserBeam laser;
  EXPECT_EQ(captured_errors([&] { EXPECT_TRUE(std::isnan(laser.get_zR())); }), no_spot);
  laser.R = 0.02;
  const double zR = M_PI * 0.04e6 * 0.04 / 1030.0;   // 4.880143927906475 mm
  EXPECT_NEAR(laser.get_zR(), zR, 1e-14);
  EXPECT_EQ(laser.Rx, 0.02);    // completed by the getter's check
  EXPECT_EQ(laser.M2y, 1.0);
  laser.set_zR(2.0 * zR);
  EXPECT_NEAR(laser.M2, 0.5, 1e-15);
  laser.set_zR(1.0);
  EXPECT_NEAR(laser.get_zR(), 1.0, 1e-15);
  EXPECT_NEAR(laser.get_zRx(), zR, 1e-14);   // the planes keep their own M2
  laser.set_zRy(3.0);
  EXPECT_NEAR(laser.get_zRy(), 3.0, 1e-15);
  laser.Rx = -0.04;   // flat top, rms 0.02
  EXPECT_NEAR(laser.get_zRx(), zR, 1e-14);
  laser.set_position(2.5);
  EXPECT_EQ(laser.position, StaticVector<3>(0.0, 0.0, 2.5));
  EXPECT_EQ(laser.get_position(), 2.5);
}

// The frame across the laser, (u1, u2, d), is right-handed and orthonormal for every
// direction, vertical ones included; u1 lies along y cross d wherever that is not zero.
TEST(LaserBeam, EveryDirectionHasARightHandedFrameAcrossIt)
{
  const StaticVector<3> directions[] = {{0, 0, 1},  {0, 0, -1}, {1, 0, 0},       {-1, 0, 0},     {0, 1, 0},
                                        {0, -3, 0}, {1, 1, 1},  {-30, 0, -1000}, {1e-300, 1, 0}, {0, 1, 1e-200}};
  for (const StaticVector<3> &direction : directions) {
    LaserBeam laser;
    laser.direction = direction;
    const LaserGeometry frame(laser);
    const StaticVector<3> d = direction / norm(direction);
    const std::string what = std::to_string(direction[0]) + " " + std::to_string(direction[1]) + " " +
                             std::to_string(direction[2]);
    EXPECT_LT(norm(frame.d - d), 1e-15) << what;
    EXPECT_NEAR(norm(frame.u1), 1.0, 1e-15) << what;
    EXPECT_NEAR(norm(frame.u2), 1.0, 1e-15) << what;
    EXPECT_NEAR(dot(frame.u1, frame.d), 0.0, 1e-15) << what;
    EXPECT_NEAR(dot(frame.u2, frame.d), 0.0, 1e-15) << what;
    EXPECT_LT(norm(cross(frame.u1, frame.u2) - frame.d), 1e-15) << what;
    const StaticVector<3> y_cross_d = cross(StaticVector<3>(0, 1, 0), d);
    if (norm(y_cross_d) > 0) {
      EXPECT_LT(norm(frame.u1 - y_cross_d / norm(y_cross_d)), 1e-15) << what;
    }
  }
  LaserBeam laser;
  laser.direction = StaticVector<3>(0, 0, 1);
  const LaserGeometry frame(laser);
  EXPECT_EQ(frame.u1, StaticVector<3>(1, 0, 0));
  EXPECT_EQ(frame.u2, StaticVector<3>(0, 1, 0));
}

TEST(LaserBeam, NegativeStepCountsAreRefused)
{
  LaserBeam laser;
  EXPECT_NE(captured_errors([&] { laser.set_nsteps(-3); }), "");
  EXPECT_EQ(laser.get_nsteps(), 21);
}

TEST(LaserBeam, CloneCopiesEverySettingAndThePulseTiming)
{
  auto laser = std::make_shared<LaserBeam>(1.5);
  laser->R = 0.02, laser->P = 0.5, laser->tLaser_IP = 12.0, laser->number_of_pulses = 3;
  laser->set_direction(0, 0, -2);
  const auto copy = std::dynamic_pointer_cast<LaserBeam>(laser->clone());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->get_length(), 1.5);
  EXPECT_EQ(copy->tLaser_IP, 12.0);
  EXPECT_EQ(copy->R, 0.02);
  EXPECT_EQ(copy->P, 0.5);
  EXPECT_EQ(copy->number_of_pulses, 3u);
  EXPECT_EQ(copy->get_direction(), StaticVector<3>(0.0, 0.0, -2.0));
}

// The one visit of time-dependent fields, in both kinds of visitor.
TEST(LaserBeam, VisitorsSeeATimeDependentField)
{
  struct Kinds : Visitor, ConstVisitor {
    int fields = 0, elements = 0;
    void visit(Element *) override { ++elements; }
    void visit(TimeDependent_Field *) override { ++fields; }
    void visit(const Element *) override { ++elements; }
    void visit(const TimeDependent_Field *) override { ++fields; }
  } kinds;
  LaserBeam laser;
  laser.accept_(static_cast<Visitor &>(kinds));
  static_cast<const LaserBeam &>(laser).accept_(static_cast<ConstVisitor &>(kinds));
  EXPECT_EQ(kinds.fields, 2);
  EXPECT_EQ(kinds.elements, 0);
}

// unset_t0 of the element, of a lattice and of a volume holding it: the reference time
// and the pulse timing both forget their values.
TEST(LaserBeam, UnsettingTheReferenceTimeClearsThePulseTiming)
{
  auto laser = std::make_shared<LaserBeam>(1.0);
  auto lattice = std::make_shared<Lattice>();
  lattice->append_ref(laser);
  auto volume = std::make_shared<Volume>();
  volume->add_ref(laser, 0, 0, 0);
  const auto ways = {+[](LaserBeam &l, Lattice &, Volume &) { l.unset_t0(); },
                     +[](LaserBeam &, Lattice &line, Volume &) { line.unset_t0(); },
                     +[](LaserBeam &, Lattice &, Volume &v) { v.unset_t0(); }};
  for (const auto unset : ways) {
    laser->tLaser_IP = 3.0;
    laser->set_t0(4.0);
    unset(*laser, *lattice, *volume);
    EXPECT_TRUE(std::isnan(laser->tLaser_IP));
    EXPECT_TRUE(laser->t0_is_unset());
  }
}

} // namespace
