// Tracking through the laser: the photon yield against the closed-form overlap of
// Gaussian and flat-top bunches and pulses (head-on, at a crossing angle, at 90 degrees,
// with slow particles), conservation of energy and momentum per particle, the passage
// through the whole length, several pulses in one passage, and the refusals.
#include "laser_fixtures.hh"

#include "core/Random.hh"
#include "core/Settings.hh"
#include "element/TransportTable.hh"
#include "support/test_support.hh"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

namespace {

using namespace laser_test;
using test_support::captured_errors;
using test_support::ThreadCount;
const double NaN = std::numeric_limits<double>::quiet_NaN();

Bunch6d tracked(LaserBeam &laser, const Bunch6d &b)
{
  Beam beam(b);
  laser.track_beam(beam);
  return beam[0];
}

// What f writes on standard output and on the error stream.
template <typename F>
std::pair<std::string, std::string> captured_streams(F f)
{
  HLV::error(0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  std::string err = testing::internal::GetCapturedStderr();
  return {testing::internal::GetCapturedStdout(), err};
}

// --- the photon yield ---------------------------------------------------------------------

// Electrons of sx [mm] and st [mm/c] crossing, at the angle phi from head-on in the x-z
// plane, a pulse of spot R [mm] and rms length L [mm]: the overlap integral of the two
// Gaussians, with the flux (1 - beta.n) of each pair, gives
//   N = sigma N_e N_L / (2 pi sqrt(sx^2 + R^2) sqrt(sx^2 + R^2 + tan^2(phi/2) (sz^2 + L^2))).
double gaussian_yield(double Ne, double NL, double sx, double sz, double R, double L, double phi)
{
  const double S2 = sx * sx + R * R, t = std::tan(phi / 2.0);
  return sigma_T * 1e-24 * Ne * NL / (2.0 * M_PI * std::sqrt(S2) * std::sqrt(S2 + t * t * (sz * sz + L * L)));
}

struct YieldCase {
  const char *what;
  double phi;       // rad from head-on
  size_t K;         // weighted events per step (0: event by event)
  size_t n;         // electrons
  double E_mJ;      // pulse energy
  int nsteps;
};

// 50 MeV/c electrons meet 1030 nm photons at 236 eV in their rest frame: Thomson, whose
// cross-section is a constant.  The weighted photons carry the expected yield with no
// Poisson noise; counted event by event it is Poisson.
TEST(LaserTracking, GaussianYieldIsTheOverlapIntegralAtAnyCrossingAngle)
{
  ThreadCount threads(4);
  HLV::rng_set_seed(1);
  const double sx = 0.02, st = 0.3, R = 0.02, Pc = 50.0, L = 0.299792458;
  const double beta = Pc / std::hypot(me, Pc);
  const YieldCase cases[] = {
    {"head-on, weighted", 0.0, 1, 1000, 1e3, 201},
    {"head-on, event by event", 0.0, 0, 5000, 1e5, 201},
    {"0.3 rad, weighted", 0.3, 1, 1000, 1e3, 401},
    {"90 degrees, weighted", M_PI / 2, 1, 1000, 1e3, 1001},
  };
  for (const YieldCase &c : cases) {
    LaserBeam laser = laser_for_overlap(R, 1.0, c.E_mJ, unit(-std::sin(c.phi), 0.0, -std::cos(c.phi)));
    laser.min_number_of_gammas_per_slice = c.K;
    laser.set_nsteps(c.nsteps);
    const Split out = split(tracked(laser, electron_bunch(c.n, sx, st, Pc)));
    const double expected = gaussian_yield(double(c.n), photons_per_pulse(c.E_mJ), sx, beta * st, R, L, c.phi);
    const double tolerance = c.K == 0 ? 4.0 / std::sqrt(expected) : 5e-3;
    EXPECT_NEAR(photon_weight(out) / expected, 1.0, tolerance) << c.what;
  }
}

// A flat-top pulse in a flat-top elliptic spot, every electron passing through the whole
// pulse inside the spot: each meets N_L / (pi R^2) photons per unit area.
TEST(LaserTracking, FlatTopYieldIsThePhotonsPerArea)
{
  ThreadCount threads(4);
  const double R = 0.05, n = 4000;
  LaserBeam laser = laser_for_overlap(-R, -1.0, 1e3, unit(0, 0, -1));
  laser.set_nsteps(201);
  const Split out = split(tracked(laser, electron_bunch(size_t(n), 0.005, 0.3, 50.0)));
  EXPECT_NEAR(photon_weight(out) / (sigma_T * 1e-24 * n * photons_per_pulse(1e3) / (M_PI * R * R)), 1.0, 0.01);
}

// Slow electrons (beta = 0.19) head-on still pass through the whole pulse: the yield is
// the same overlap, and only the photons that the boost sends forward are kept, a share
// 3/8 ((1 + beta) + (1 + beta^3)/3) of the dipole pattern.
TEST(LaserTracking, SlowParticlesKeepTheYieldAndStoreOnlyForwardPhotons)
{
  ThreadCount threads(4);
  HLV::rng_set_seed(2);
  const double Pc = 0.1, beta = Pc / std::hypot(me, Pc), sx = 0.02, R = 0.02;
  LaserBeam laser = laser_for_overlap(R, 1.0, 1e4, unit(0, 0, -1));
  laser.min_number_of_gammas_per_slice = 0;
  laser.set_nsteps(201);
  const Split out = split(tracked(laser, electron_bunch(20000, sx, 0.3, Pc)));
  const double forward = 3.0 / 8.0 * ((1 + beta) + (1 + beta * beta * beta) / 3.0);
  const double expected = forward * gaussian_yield(20000, photons_per_pulse(1e4), sx, 0.0, R, 0.0, 0.0);
  EXPECT_NEAR(photon_weight(out) / expected, 1.0, 4.0 / std::sqrt(expected));
  for (const Particle &g : out.photons)
    ASSERT_TRUE(std::isfinite(g.xp) && std::isfinite(g.yp));
}

// --- per particle -------------------------------------------------------------------------

// 1 GeV electrons event by event (Klein-Nishina): what each electron loses, with the laser
// photons it absorbed, is what its photons carry, in energy and in momentum.  The photons
// are massless, neutral, of pdg_id 0, with their parent's id and weight.
TEST(LaserTracking, EachParticleLosesWhatItsPhotonsCarry)
{
  ThreadCount threads(3);
  HLV::rng_set_seed(3);
  LaserBeam laser = laser_for_overlap(0.02, 1.0, 1e4, unit(0, 0, -1));
  laser.min_number_of_gammas_per_slice = 0;
  const Bunch6d before = electron_bunch(2000, 0.02, 0.3, 1000.0, 2.0);
  const Split out = split(tracked(laser, before));
  ASSERT_GT(out.photons.size(), 500u);
  struct Sum {
    int n = 0;
    double E = 0;
    StaticVector<3> p;
  };
  std::map<int, Sum> carried;
  for (const Particle &g : out.photons) {
    EXPECT_TRUE(g.Q == 0.0 && g.get_pdg_id() == 0 && g.N == 2.0 && g.is_valid());
    Sum &s = carried[g.get_id()];
    ++s.n;
    s.E += g.Pc;
    s.p += g.get_Px_Py_Pz();
  }
  ASSERT_EQ(out.massive.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    const Particle &a = before.get_particle(i), &b = out.massive[i];
    const Sum &s = carried[a.get_id()];
    const double scale = 1e-12 * a.get_total_energy();
    EXPECT_NEAR(a.get_total_energy() - b.get_total_energy() + s.n * E_L, s.E, scale) << a.get_id();
    const StaticVector<3> lost = a.get_Px_Py_Pz() - b.get_Px_Py_Pz() + double(s.n) * E_L * unit(0, 0, -1) - s.p;
    EXPECT_LT(norm(lost), scale) << a.get_id();
  }
}

// Particles that cannot scatter cross the element as a drift of its length would carry
// them (the photons of the bunch, a particle far off the laser); lost and dead ones stay
// as they were; the bunch's S moves by the length once.
TEST(LaserTracking, WhatDoesNotScatterCrossesTheWholeLength)
{
  ThreadCount threads(2);
  LaserBeam laser = laser_for_overlap(0.02, 1.0, 1e4, unit(-30, 0, -1000));
  laser.set_nsteps(41);
  Bunch6d b = electron_bunch(200, 0.02, 0.3, 1000.0);
  b.S = 4.0;
  Particle far = b.get_particle(0), photon_in = b.get_particle(1), lost = b.get_particle(2), dead = b.get_particle(3);
  far.x = 10.0, far.xp = 0.5, far.set_id(-1);
  photon_in.mass = 0.0, photon_in.Q = 0.0, photon_in.Pc = 3.0, photon_in.set_id(-2);
  lost.lost_at(1.0), lost.set_id(-3);
  dead.lifetime = 0.0, dead.set_id(-4);
  b.append({far, photon_in, lost, dead});
  const Bunch6d out = tracked(laser, b);
  EXPECT_EQ(out.S, 5.0);
  EXPECT_GT(split(out).photons.size(), 0u);
  for (Particle expected : {far, photon_in}) {
    expected.drift(1.0);
    const Particle &p = out.get_particle(b.size() - (expected.get_id() == -1 ? 4 : 3));
    EXPECT_NEAR(p.x, expected.x, 1e-12);
    EXPECT_NEAR(p.t, expected.t, 1e-12 * std::fabs(expected.t));
    EXPECT_EQ(p.Pc, expected.Pc);
  }
  EXPECT_TRUE(bunch_test::same_bytes(out.get_particle(b.size() - 2), lost));
  EXPECT_TRUE(bunch_test::same_bytes(out.get_particle(b.size() - 1), dead));
}

// Two pulses of a train inside one bunch's passage act in the same steps: the bunch
// crosses the element once, and scatters what each pulse alone would make it scatter.
TEST(LaserTracking, SeveralPulsesShareOnePassage)
{
  ThreadCount threads(4);
  const Bunch6d b = electron_bunch(1000, 0.02, 3.0, 50.0);
  const auto run = [&](double t0, size_t pulses, Bunch6d *out = nullptr) {
    LaserBeam laser = laser_for_overlap(0.02, 1.0, 1e3, unit(0, 0, -1));
    laser.tLaser_IP = t0 + 500.0 / (50.0 / std::hypot(me, 50.0));
    laser.rep_frequency = HLV::s / 6.0;   // a pulse every 6 mm/c
    laser.number_of_pulses = pulses;
    laser.set_nsteps(401);
    const Bunch6d tracked_bunch = tracked(laser, b);
    if (out)
      *out = tracked_bunch;
    return photon_weight(split(tracked_bunch));
  };
  Bunch6d both;
  const double two = run(-3.0, 2, &both), first = run(-3.0, 1), second = run(3.0, 1);
  EXPECT_NEAR(two / (first + second), 1.0, 2e-3);   // the steps differ a little
  EXPECT_GT(std::min(first, second), 0.2 * two);
  EXPECT_EQ(both.S, 1.0);
  // The electrons' mean time: one passage of 1 m at their speed, not two (what they
  // radiate slows them by a few parts in 10^9).
  double dt = 0;
  for (size_t i = 0; i < b.size(); ++i)
    dt += (both.get_particle(i).t - b.get_particle(i).t) / double(b.size());
  EXPECT_NEAR(dt, 1000.0 / (50.0 / std::hypot(me, 50.0)), 1e-4);
}

// --- the pulse timing and the step count ---------------------------------------------------

TEST(LaserTracking, FirstBunchWithWeightSetsThePulseTiming)
{
  LaserBeam laser = laser_for_overlap(0.02, 1.0, 1.0, unit(0, 0, -1));
  Bunch6d empty, weightless = electron_bunch(3, 0.01, 0.1, 100.0, 0.0), first = electron_bunch(2, 0.0, 0.0, 100.0);
  first.get_particle(0).t = 0.0, first.get_particle(1).t = 4.0, first.get_particle(1).N = 3.0;
  Bunch6d second = first;
  second.get_particle(0).t = 50.0;
  Beam beam;
  for (const Bunch6d *bunch : {&empty, &weightless})
    beam.push_back(*bunch);
  laser.track_beam(beam);
  EXPECT_TRUE(std::isnan(laser.tLaser_IP));
  EXPECT_EQ(beam[0].S, 1.0);
  EXPECT_EQ(beam[1].S, 1.0);
  Beam train;
  train.push_back(first);
  train.push_back(second);
  laser.track_beam(train);
  const double beta = 100.0 / std::hypot(me, 100.0);
  EXPECT_NEAR(laser.tLaser_IP, 500.0 / beta + 3.0, 1e-9);
  laser.tLaser_IP = 7.0;   // given by the user: kept
  laser.track_beam(train);
  EXPECT_EQ(laser.tLaser_IP, 7.0);
  // Particles that all arrive at once (weights whose sum rounds): the pulse meets them then.
  Bunch6d together = electron_bunch(300, 0.0, 0.0, 100.0, 0.1);
  laser.unset_t0();
  laser.pulse_energy = 1e4;
  const Bunch6d out = tracked(laser, together);
  EXPECT_EQ(laser.tLaser_IP, 500.0 / beta + together.get_particle(0).t);
  EXPECT_GT(out.size(), together.size());
}

// Two electrons arriving 2.5 mm/c apart meet the centre of a 1 ps pulse (L = 0.2998 mm)
// head-on within 2.5 mm/c of its passage, and its photons within 2.5 + 10 L; over that,
// the pulse moves by at most L / 2 relative to them in 2 (2.5 + 10 L) / L = 36.7 steps:
// 37 are recommended.
TEST(LaserTracking, StepCountsBelowTheRecommendationWarn)
{
  struct Case {
    int nsteps;
    std::string out, err;
  };
  const std::string warning = "warning: insufficient number of steps in LaserBeam(). Recommended nsteps >= 37.\n";
  const Case cases[] = {{0, "info: LaserBeam() automatically set nsteps = 37.\n", ""},
                        {36, "", ""},   // runs 37
                        {35, "", warning},
                        {3, "", warning}};
  Bunch6d b = electron_bunch(2, 0.0, 0.0, 100.0);
  b.get_particle(0).t = -1.25, b.get_particle(1).t = 1.25;
  for (const Case &c : cases) {
    LaserBeam laser = laser_for_overlap(0.02, 1.0, 1.0, unit(0, 0, -1));
    laser.set_nsteps(c.nsteps);
    const auto [out, err] = captured_streams([&] { tracked(laser, b); });
    EXPECT_EQ(out, c.out) << c.nsteps;
    EXPECT_EQ(err, c.err) << c.nsteps;
  }
}

// A pulse travelling with 1 GeV electrons through a 10 m element, focused to R = 1 um
// (zR = 4 pi R^2 / lambda = 12.2 um): a quarter of zR per step along the laser axis asks
// for 40000 mm / zR = 3278592 steps, more than the automatic count takes.
TEST(LaserTracking, TheAutomaticStepCountIsBounded)
{
  LaserBeam laser(10.0);
  laser.set_position(5.0);
  laser.set_direction(0, 0, 1);
  laser.R = 0.001;
  laser.pulse_length = 0.1;
  laser.tLaser_IP = 5000.0 / (1000.0 / std::hypot(me, 1000.0));
  laser.set_nsteps(0);
  const auto [out, err] = captured_streams([&] { tracked(laser, electron_bunch(1, 0.0, 0.0, 1000.0)); });
  EXPECT_EQ(out, "info: LaserBeam() automatically set nsteps = 1000001.\n");
  EXPECT_EQ(err, "warning: insufficient number of steps in LaserBeam(). Recommended nsteps >= 3278593.\n");
}

// 50 MeV/c electrons on the axis meet a Gaussian pulse head-on at its focus (Thomson, the
// spot constant over the crossing).  One that scatters Y0 = sigma N_L / (2 pi R^2) photons
// in all meets at most Y0 / (sqrt(2 pi) L_p) per unit of zeta, the distance from the pulse
// centre, and crosses 10 L_p of zeta: with at most 0.02 expected per step where the pulse
// is densest, the crossing takes 10 Y0 / (0.02 sqrt(2 pi)) steps, however long the pulse.
// Without weighted events a step's scatterings are drawn exactly, and the crossing keeps
// the count that resolves the motion alone.
TEST(LaserTracking, TheRecommendedCountBoundsEachStepsChanceOfScattering)
{
  struct Case {
    double E_mJ, Lp_ps;
    size_t K;
  };
  const double R = 0.005;
  for (const Case c : {Case{3e4, 1.0, 1}, Case{3e4, 10.0, 1}, Case{1e5, 1.0, 1}, Case{1e5, 1.0, 0}}) {
    LaserBeam laser = laser_for_overlap(R, c.Lp_ps, c.E_mJ, unit(0, 0, -1));
    laser.min_number_of_gammas_per_slice = c.K;
    laser.set_nsteps(0);
    const auto [out, err] = captured_streams([&] { tracked(laser, electron_bunch(1, 0.0, 0.0, 50.0)); });
    const double Y0 = sigma_T * 1e-24 * photons_per_pulse(c.E_mJ) / (2.0 * M_PI * R * R);
    const double n = c.K == 0 ? 21.0 : 10.0 * Y0 / (0.02 * std::sqrt(2.0 * M_PI));
    const double got = std::stod(out.substr(out.find("= ") + 2));
    EXPECT_NEAR(got, n, 2.0) << c.E_mJ << " mJ, " << c.Lp_ps << " ps, K = " << c.K;
    EXPECT_EQ(err, "");
  }
}

// --- refusals -----------------------------------------------------------------------------

TEST(LaserTracking, BackwardsNothingHappens)
{
  LaserBeam laser = laser_for_overlap(0.02, 1.0, 1e4, unit(0, 0, -1));
  const Bunch6d b = electron_bunch(10, 0.02, 0.3, 1000.0);
  Beam beam(b);
  TransportTable table;
  EXPECT_EQ(captured_errors([&] { table = laser.track_beam(beam, true); }),
            "error: backtracking is not implemented in LaserBeam\n");
  EXPECT_TRUE(table.bunch6d_rows.empty());
  ASSERT_EQ(beam[0].size(), b.size());
  for (size_t i = 0; i < b.size(); ++i)
    EXPECT_TRUE(bunch_test::same_bytes(beam[0].get_particle(i), b.get_particle(i)));
  EXPECT_TRUE(std::isnan(laser.tLaser_IP));
}

TEST(LaserTracking, WithoutASpotSizeTrackingIsInterrupted)
{
  LaserBeam laser(1.0);
  Beam beam(electron_bunch(10, 0.02, 0.3, 1000.0));
  std::string err = captured_errors([&] { EXPECT_THROW(laser.track_beam(beam), HLV::EXCEPTION); });
  EXPECT_EQ(err, "error: LaserBeam(), uninitialized laser spot radius. You need to provide either R, or a pair Rx, Ry\n");
  EXPECT_EQ(beam[0].S, 0.0);
}

// A pulse of no length, a bunch moving with the pulses (k infinite): no interaction, a
// drift of the length (the second with a warning); a polarisation beyond [-1, 1]: a
// warning, then unpolarised scattering (dipole sampling would never end).
TEST(LaserTracking, SettingsThatCannotScatterAsGivenAreTakenSoundly)
{
  ThreadCount threads(2);
  Bunch6d electrons = electron_bunch(100, 0.02, 0.3, 50.0), photons = electrons;
  for (Particle &p : photons.get_particles())
    p.mass = 0.0, p.Q = 0.0;
  struct Case {
    const char *what;
    double pulse_length, P;
    StaticVector<3> d;
    const Bunch6d *bunch;
    std::string err;
    bool scatters;
  };
  const Case cases[] = {
    {"pulse of no length", 0.0, NaN, unit(0, 0, -1), &electrons, "", false},
    {"with the pulses", 1.0, NaN, unit(0, 0, 1), &photons,
     "warning: LaserBeam(): the bunch travels with the laser pulses and never crosses them; no interaction.\n", false},
    {"P = 1.5", 1.0, 1.5, unit(0, 0, -1), &electrons,
     "warning: LaserBeam(): the polarisation P = 1.5 lies outside [-1, 1]; the laser is taken as unpolarised.\n", true},
  };
  for (const Case &c : cases) {
    LaserBeam laser = laser_for_overlap(0.02, c.pulse_length, 1e4, c.d);
    laser.set_nsteps(401);   // the electrons scatter about 0.7 photons each: 399 are recommended
    laser.P = c.P;
    Bunch6d out;
    EXPECT_EQ(captured_errors([&] { out = tracked(laser, *c.bunch); }), c.err) << c.what;
    EXPECT_EQ(out.S, 1.0) << c.what;
    EXPECT_EQ(out.size() > c.bunch->size(), c.scatters) << c.what;
    if (!c.scatters) {
      Bunch6d drifted = *c.bunch;
      drifted.drift(1.0);
      for (size_t i = 0; i < out.size(); ++i)
        EXPECT_NEAR(out.get_particle(i).x, drifted.get_particle(i).x, 1e-12) << c.what;
    }
  }
}

// --- repeatability ------------------------------------------------------------------------

// The bunch goes in blocks with generators of their own: a run repeats to the bit for a
// given seed, whichever threads take the blocks and however many there are, also when
// the steps go in several stretches.
TEST(LaserTracking, ARunRepeatsBitForBitForAGivenSeedOnAnyNumberOfThreads)
{
  LaserBeam laser = laser_for_overlap(0.02, 1.0, 1e4, unit(-30, 0, -1000));
  laser.min_number_of_gammas_per_slice = 0;
  laser.set_nsteps(201);
  const Bunch6d b = electron_bunch(9000, 0.02, 0.3, 1000.0);
  Bunch6d runs[3];
  const size_t threads[3] = {3, 3, 1};
  for (int r = 0; r < 3; ++r) {
    ThreadCount count(threads[r]);
    HLV::rng_set_seed(42);
    laser.tLaser_IP = NaN;
    runs[r] = tracked(laser, b);
  }
  ASSERT_GT(runs[0].size(), b.size());
  for (int r = 1; r < 3; ++r) {
    ASSERT_EQ(runs[0].size(), runs[r].size());
    EXPECT_EQ(std::memcmp(runs[0].get_particles().data(), runs[r].get_particles().data(),
                          runs[0].size() * sizeof(Particle)), 0) << threads[r] << " threads";
  }
}

} // namespace
