/*
 * Builds bunches from Twiss records, by random and by quasi-random sampling, and checks that their
 * sample moments, cuts, correlations and reference particle match the record. The usual path is a
 * record, then a bunch, then column to pull out one coordinate per particle, and moments to turn
 * two such columns into emittance, alpha and beta. Random bunches draw from the global engine, so
 * it must be seeded before construction wherever a check depends on the particular draws.
 */
#include "beam/Bunch6dT.hh"
#include "beam/TwissBunch.hh"
#include "core/Messages.hh"
#include "core/Random.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <random>
#include <vector>

using test_support::captured_errors;

namespace {

// Sample moments of one phase plane with the n - 1 normalisation of the statistics.
struct PlaneMoments {
  double mean_u, emittance, alpha, beta;
};

// Takes the emittance as the root of the covariance determinant, then alpha = -V01 / e and beta =
// V00 / e. For u = {1, -1, 0, 0} and up = {0, 0, 2, -2} the variances are 2/3 and 8/3, so e = 4/3,
// beta = 0.5 and alpha = 0. It needs two vectors of equal length, at least two entries and points
// that are not all on one line; otherwise a divisor is zero.
PlaneMoments moments(const std::vector<double> &u, const std::vector<double> &up)
{
  const double n = static_cast<double>(u.size());
  double mu = 0, mup = 0;
  for (size_t i = 0; i < u.size(); ++i)
    mu += u[i], mup += up[i];
  // The means must be final before the second pass, so that an offset of the whole sample does not
  // count as spread.
  mu /= n, mup /= n;
  double V00 = 0, V11 = 0, V01 = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    V00 += (u[i] - mu) * (u[i] - mu);
    V11 += (up[i] - mup) * (up[i] - mup);
    V01 += (u[i] - mu) * (up[i] - mup);
  }
  V00 /= n - 1, V11 /= n - 1, V01 /= n - 1;
  const double e = std::sqrt(V00 * V11 - V01 * V01);
  return {mu, e, -V01 / e, V00 / e};
}

// Keeps the particle order, so two columns of the same bunch can be paired by index in moments.
template <typename Bunch, typename F>
std::vector<double> column(const Bunch &b, F f)
{
  std::vector<double> v;
  for (size_t i = 0; i < b.size(); ++i)
    v.push_back(f(b.get_particle(i)));
  return v;
}

PlaneMoments x_plane(const Bunch6d &b)
{
  return moments(column(b, [](const Particle &p) { return p.x; }), column(b, [](const Particle &p) { return p.xp; }));
}
PlaneMoments y_plane(const Bunch6d &b)
{
  return moments(column(b, [](const Particle &p) { return p.y; }), column(b, [](const Particle &p) { return p.yp; }));
}

double pt_of(const Particle &p, double P_ref)
{
  return (std::hypot(p.mass, p.Pc) - std::hypot(p.mass, P_ref)) * 1000.0 / P_ref;
}

// A matched electron-like record: P_ref / mass = 10.
constexpr double mass = 1.0, P_ref = 10.0;

// Both planes come out with an rms size of 1: the emittances are normalised, so x has sqrt(1 / 10
// * 10) and y has sqrt(2 / 10 * 5). Fields not set here stay at zero.
Bunch6d_twiss matched()
{
  Bunch6d_twiss tw;
  tw.emitt_x = 1;
  tw.beta_x = 10;
  tw.emitt_y = 2;
  tw.beta_y = 5;
  tw.alpha_y = -1.5;
  tw.sigma_t = 1;
  tw.sigma_pt = 2;
  return tw;
}

} // namespace

TEST(Twiss, RecordsStartAtZero)
{
  const Bunch6d_twiss a;
  const Bunch6dT_twiss b;
  EXPECT_EQ(a.emitt_x, 0.0);
  EXPECT_EQ(a.disp_z, 0.0);
  EXPECT_EQ(b.sigma_z, 0.0);
  EXPECT_EQ(b.sigma_pz, 0.0);
}

TEST(Twiss, SampleHasTheRequestedEmittanceAndTwissFunctions)
{
  HLV::rng_set_seed(1);
  const Bunch6d b(mass, 1e10, -1, P_ref, matched(), 1000);
  ASSERT_EQ(b.size(), 1000u);
  const PlaneMoments x = x_plane(b), y = y_plane(b);
  // The emittance is met to rounding, beyond what 1000 free draws would give, while beta and alpha
  // are only held within statistical bounds.
  EXPECT_NEAR(x.emittance, 0.1, 1e-13);   // geometric: emitt / (P_ref / mass)
  EXPECT_NEAR(y.emittance, 0.2, 1e-13);
  EXPECT_NEAR(x.mean_u, 0.0, 1e-12);
  EXPECT_NEAR(x.beta, 10.0, 1.0);
  EXPECT_NEAR(x.alpha, 0.0, 0.15);
  EXPECT_NEAR(y.beta, 5.0, 0.5);
  EXPECT_NEAR(y.alpha, -1.5, 0.15);
  // The bunch statistics see the record's normalised emittances.
  const Bunch6d_info info = b.get_info();
  EXPECT_NEAR(info.emitt_x, 1.0, 1e-9);
  EXPECT_NEAR(info.emitt_y, 2.0, 1e-9);
  EXPECT_NEAR(info.beta_y, 5.0, 0.5);
  // Particle 0 is the reference particle and sits exactly on the axis, whatever the seed.
  const Particle &p0 = b.get_particle(0);
  EXPECT_EQ(p0.x, 0.0);
  EXPECT_EQ(p0.xp, 0.0);
  EXPECT_EQ(p0.y, 0.0);
  EXPECT_EQ(p0.yp, 0.0);
  EXPECT_EQ(p0.t, 0.0);
  EXPECT_NEAR(p0.Pc, P_ref, 1e-12);
  EXPECT_EQ(b.get_particle(999).get_id(), 999);
  // The bunch population is shared equally: 1e10 over 1000 particles is 1e7 each.
  EXPECT_DOUBLE_EQ(b.get_particle(5).N * 1000, 1e10);
  EXPECT_EQ(b.get_particle(5).Q, -1.0);
  EXPECT_EQ(b.S, 0.0);
  EXPECT_EQ(b.coasting(), 0.0);
}

TEST(Twiss, SameSeedSameBunchAndEmptyBunchDrawsNothing)
{
  HLV::rng_set_seed(5);
  const Bunch6d a(mass, 1, 1, P_ref, matched(), 200);
  HLV::rng_set_seed(5);
  const Bunch6d b(mass, 1, 1, P_ref, matched(), 200);
  for (size_t i = 0; i < 200; ++i)
    ASSERT_EQ(a.get_particle(i).x, b.get_particle(i).x);

  HLV::rng_set("mt19937");
  HLV::rng_set_seed(9);
  const Bunch6d empty(mass, 1, 1, P_ref, matched(), 0);
  EXPECT_EQ(empty.size(), 0u);
  // The next global value is still the first output of a fresh mt19937 with seed 9, which proves
  // the empty bunch took no draw.
  EXPECT_EQ(HLV::rng_get_value(), std::mt19937(9)());
}

TEST(Twiss, ZeroRecordGivesReferenceParticles)
{
  const Bunch6d b(mass, 1, 1, P_ref, Bunch6d_twiss(), 10);
  const Bunch6dT bt(mass, 1, 1, P_ref, Bunch6dT_twiss(), 10);
  for (size_t i = 0; i < 10; ++i) {
    const Particle &p = b.get_particle(i);
    EXPECT_EQ(p.x + p.xp + p.y + p.yp + p.t, 0.0);
    EXPECT_NEAR(p.Pc, P_ref, 1e-12);
    const ParticleT &q = bt.get_particle(i);
    EXPECT_EQ(q.X + q.Y + q.Z + q.Px + q.Py, 0.0);
    EXPECT_EQ(q.Pz, P_ref);
    // Minus infinity lies before every finite time, including the bunch's own t = 0.
    EXPECT_EQ(q.t0, -INFINITY);
  }
  EXPECT_EQ(bt.t, 0.0);
}

TEST(Twiss, LongitudinalSpreadsCutsAndChirp)
{
  // A cut of 3 sigma, a uniform time spread of full width 2 and a derived pt spread.
  Bunch6d_twiss tw;
  tw.sigma_t = 1;
  tw.sigma_pt = 1;
  HLV::rng_set_seed(2);
  Bunch6d b(mass, 1, 1, P_ref, tw, 2000, 3.0);
  for (size_t i = 0; i < b.size(); ++i) {
    ASSERT_LE(std::fabs(b.get_particle(i).t), 3.01);
    ASSERT_LE(std::fabs(pt_of(b.get_particle(i), P_ref)), 3.01);
  }

  // A negative sigma_t selects the uniform distribution and its size is the full width, so -2
  // spans -1 to 1. The lower bound on tmax rejects a distribution that is too narrow.
  tw.sigma_t = -2;
  b = Bunch6d(mass, 1, 1, P_ref, tw, 2000);
  const auto t = column(b, [](const Particle &p) { return p.t; });
  double tmax = 0;
  for (double v : t)
    tmax = std::max(tmax, std::fabs(v));
  EXPECT_LE(tmax, 1.02);
  EXPECT_GT(tmax, 0.98);

  Bunch6d_twiss e;
  e.emitt_z = 40;   // geometric 4 (mm/c) permille
  e.sigma_t = 4;
  e.beta_z = 123;   // not used: the given sigma_t and the emittance fix beta
  b = Bunch6d(mass, 1, 1, P_ref, e, 4000);
  const auto pt = column(b, [](const Particle &p) { return pt_of(p, P_ref); });
  const PlaneMoments l = moments(column(b, [](const Particle &p) { return p.t; }), pt);
  // For these moments sqrt(emittance / beta) equals emittance / sigma_t, the pt spread left at
  // fixed t.
  EXPECT_NEAR(std::sqrt(l.emittance / l.beta), 1.0, 0.05);   // sigma_pt = 4 / 4

  // With no momentum spread the energy deviation is the chirp alone: -alpha_z / beta_z t.
  Bunch6d_twiss c;
  c.sigma_t = 1;
  c.alpha_z = 0.5;
  c.beta_z = 2;
  // The slope is -0.5 / 2 = -0.25, so a particle at t = 2 must have pt = -0.5.
  b = Bunch6d(mass, 1, 1, P_ref, c, 100);
  for (size_t i = 0; i < b.size(); ++i)
    ASSERT_NEAR(pt_of(b.get_particle(i), P_ref), -0.25 * b.get_particle(i).t, 1e-9);
}

TEST(Twiss, DispersionUsesTheDrawnMomentumDeviation)
{
  Bunch6d_twiss tw;
  tw.sigma_pt = 1;
  tw.disp_x = 1;    // m: 1 mm per permille
  tw.disp_py = 2;   // rad: 2 mrad per permille
  // No seed is needed, as the relation holds particle by particle for any draw. With zero
  // emittance the offsets are dispersion alone: pt = 1.5 gives x = 1.5 and yp = 3.
  const Bunch6d b(mass, 1, 1, P_ref, tw, 100);
  for (size_t i = 0; i < b.size(); ++i) {
    const Particle &p = b.get_particle(i);
    ASSERT_NEAR(p.x, pt_of(p, P_ref), 1e-9);
    ASSERT_NEAR(p.yp, 2 * pt_of(p, P_ref), 1e-9);
  }
}

TEST(Twiss, TinyBunchesNeverDivideByZero)
{
  // One particle has no n - 1 normalisation, and two always lie on a line in phase space, so their
  // emittance is zero and cannot be scaled to the requested one.
  for (size_t N : {1u, 2u, 3u}) {
    SCOPED_TRACE(N);
    HLV::rng_set_seed(3);
    const Bunch6d b(mass, 1, 1, P_ref, matched(), N);
    const Bunch6d q = Bunch6d_QR(mass, 1, 1, P_ref, matched(), N);
    ASSERT_EQ(b.size(), N);
    EXPECT_EQ(b.get_particle(0).x, 0.0);
    EXPECT_EQ(b.get_particle(0).xp, 0.0);
    for (const Bunch6d *bunch : {&b, &q})
      for (size_t i = 0; i < N; ++i) {
        const Particle &p = bunch->get_particle(i);
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.xp) && std::isfinite(p.yp)) << i;
        EXPECT_LT(std::fabs(p.x), 100.0);   // no rescaling of a degenerate sample
      }
  }
}

TEST(Twiss, TooSmallGaussianCutIsRefused)
{
  // The pointer lets the constructor run inside the capture while the bunch stays available for
  // the size check.
  std::unique_ptr<Bunch6d> b;
  const std::string err = captured_errors([&] { b = std::make_unique<Bunch6d>(mass, 1, 1, P_ref, matched(), 10, 1e-30); });
  EXPECT_NE(err.find("error: a gaussian cut of 1e-30 sigma is too small to sample"), std::string::npos) << err;
  // A refused cut leaves an empty bunch behind instead of throwing.
  EXPECT_EQ(b->size(), 0u);
  EXPECT_EQ(Bunch6dT(mass, 1, 1, P_ref, Bunch6dT_twiss(), 10, 0.01).size(), 0u);
  EXPECT_EQ(Bunch6d(mass, 1, 1, P_ref, matched(), 10, -1).size(), 10u);   // negative: no cut
}

TEST(Twiss, Bunch6dTMomentaAreSlopesTimesTheReference)
{
  Bunch6dT_twiss tw;
  tw.emitt_x = 1;
  tw.beta_x = 10;
  tw.sigma_z = 1;
  tw.sigma_pz = 1;
  tw.alpha_z = 1;
  tw.beta_z = 4;
  HLV::rng_set_seed(4);
  const Bunch6dT b(mass, 1e9, 1, P_ref, tw, 1000);
  ASSERT_EQ(b.size(), 1000u);
  const auto X = column(b, [](const ParticleT &p) { return p.X; });
  // Px over the reference momentum, times 1000, is the slope in mrad: Px = 0.01 gives 1.
  const auto xp = column(b, [](const ParticleT &p) { return p.Px / P_ref * 1000; });
  EXPECT_NEAR(moments(X, xp).emittance, 0.1, 1e-13);
  EXPECT_EQ(b.get_particle(0).Pz, P_ref);
  EXPECT_EQ(b.get_particle(0).X, 0.0);
  EXPECT_EQ(b.t, 0.0);
  // pz = 1000 (Pz - P_ref) / P_ref - (-kappa z) follows sigma_pz
  std::vector<double> Z, pz;
  for (size_t i = 0; i < b.size(); ++i) {
    const ParticleT &p = b.get_particle(i);
    Z.push_back(p.Z);
    // The chirp is -alpha_z / beta_z = -0.25 per unit of Z; adding 0.25 Z removes it, so the
    // remaining emittance is sigma_z * sigma_pz = 1.
    pz.push_back(1000 * (p.Pz - P_ref) / P_ref + 0.25 * p.Z);
  }
  EXPECT_NEAR(moments(Z, pz).emittance, 1.0, 0.1);
}

TEST(Twiss, QuasiRandomBunchIsFixedByItsArguments)
{
  HLV::rng_set_seed(1);
  const Bunch6d a = Bunch6d_QR(mass, 1e10, -1, P_ref, matched(), 500);
  // A different seed must change nothing, since the quasi-random bunch does not depend on the
  // global engine. Passing a cut of 0.0 must also equal leaving it out.
  HLV::rng_set_seed(99);
  const Bunch6d b = Bunch6d_QR(mass, 1e10, -1, P_ref, matched(), 500, 0.0);
  ASSERT_EQ(a.size(), 500u);
  for (size_t i = 0; i < 500; ++i) {
    ASSERT_EQ(a.get_particle(i).x, b.get_particle(i).x);
    ASSERT_EQ(a.get_particle(i).Pc, b.get_particle(i).Pc);
  }
  EXPECT_NEAR(x_plane(a).emittance, 0.1, 1e-13);
  EXPECT_NEAR(y_plane(a).emittance, 0.2, 1e-13);
  EXPECT_NEAR(x_plane(a).beta, 10.0, 0.5);
  EXPECT_NEAR(y_plane(a).alpha, -1.5, 0.1);
  const Particle &p0 = a.get_particle(0);
  // Here the reference particle is only held to 1e-9, not to exact zero as in the randomly drawn
  // bunch.
  EXPECT_NEAR(p0.x, 0.0, 1e-9);
  EXPECT_NEAR(p0.yp, 0.0, 1e-9);
  EXPECT_NEAR(p0.Pc, P_ref, 1e-9);
  EXPECT_EQ(Bunch6d_QR(mass, 1, 1, P_ref, matched(), 0).size(), 0u);
  // The cut is the range of the table.
  const Bunch6d c = Bunch6d_QR(mass, 1, 1, P_ref, matched(), 500, 2.0);
  // With sigma_t = 1 a cut of 2 sigma is a limit of 2 on t itself, and the slack covers rounding
  // only.
  for (size_t i = 0; i < 500; ++i)
    ASSERT_LE(std::fabs(c.get_particle(i).t), 2.0 + 1e-12);
}
