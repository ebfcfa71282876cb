#include "beam/FrameChange.hh"
#include "beam/Particle.hh"
#include "beam/ParticleT.hh"
#include "core/Constants.hh"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Bitwise equality of whole records (neither record type has padding).
template <typename P>
bool identical(const P &a, const P &b)
{
  return std::memcmp(&a, &b, sizeof(P)) == 0;
}
static_assert(sizeof(Particle) == 15 * sizeof(double) + 2 * sizeof(int32_t));
static_assert(sizeof(ParticleT) == 17 * sizeof(double) + 2 * sizeof(int32_t));

Particle make_particle(double mass, double Pc, double xp = 0.0, double yp = 0.0)
{
  Particle p(1.5, xp, -2.5, yp, 10.0, Pc);
  p.mass = mass;
  p.Q = -1.0;
  p.N = 1e6;
  p.lifetime = 1e7;
  return p;
}

ParticleT make_particleT(double mass, double Pc, double xp = 0.0, double yp = 0.0)
{
  ParticleT p(1.5, xp, -2.5, yp, 7.0, Pc);
  p.mass = mass;
  p.Q = 1.0;
  p.N = 1e6;
  p.lifetime = 1e7;
  return p;
}

// |got - ref| within a few units of rounding of `scale`; non-finite references exactly.
void expect_close(double got, long double ref, long double scale, const char *what)
{
  if (std::isnan(static_cast<double>(ref))) {
    EXPECT_TRUE(std::isnan(got)) << what << ": got " << got;
    return;
  }
  if (std::isinf(static_cast<double>(ref))) {
    EXPECT_EQ(got, static_cast<double>(ref)) << what;
    return;
  }
  EXPECT_LE(std::fabs(static_cast<long double>(got) - ref), 8 * DBL_EPSILON * std::fabs(scale))
      << what << ": got " << got << ", expected " << static_cast<double>(ref);
}

} // namespace

TEST(Particle, DefaultsAndTheAliveRule)
{
  const Particle p;
  EXPECT_TRUE(p.is_valid());
  EXPECT_TRUE(std::isnan(p.S_lost));
  EXPECT_EQ(p.lifetime, inf);
  EXPECT_EQ(p.get_id(), 0);
  EXPECT_EQ(p.get_pdg_id(), 0);
  EXPECT_EQ(p.get_Sx_Sy_Sz(), StaticVector<3>(0.0, 0.0, 0.0));
  EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));

  const ParticleT q;
  EXPECT_TRUE(q.is_valid());
  EXPECT_EQ(q.t0, -inf);
  EXPECT_EQ(q.t1, inf);
  EXPECT_TRUE(std::isnan(q.t_lost));
  EXPECT_TRUE(std::isnan(q.anomalous_magnetic_moment));

  Particle lost = make_particle(HLV::electronmass, 5.0);
  const Particle before = lost;
  lost.lost_at(3.5);
  EXPECT_FALSE(lost.is_valid());
  EXPECT_EQ(lost.S_lost, 3.5);
  lost.S_lost = before.S_lost;
  EXPECT_TRUE(identical(lost, before));

  for (const double lifetime : {0.0, -1.0, nan_}) {
    Particle a;
    a.lifetime = lifetime;
    ParticleT b;
    b.lifetime = lifetime;
    EXPECT_FALSE(a.is_valid()) << lifetime;
    EXPECT_FALSE(b.is_valid()) << lifetime;
    EXPECT_TRUE(std::isnan(a.S_lost));
  }
  ParticleT c;
  c.lost_at(-4.0);
  EXPECT_FALSE(c.is_valid());
  c.lost_at(nan_);
  EXPECT_TRUE(c.is_valid());

  Particle ids;
  ids.set_id(-7);
  ids.set_pdg_id(2212);
  EXPECT_EQ(ids.get_id(), -7);
  EXPECT_EQ(ids.get_pdg_id(), 2212);
}

TEST(ParticleT, SixValueConstructorTurnsSlopesIntoMomenta)
{
  const ParticleT a(1.0, 0.0, 2.0, 0.0, 3.0, 100.0);
  EXPECT_EQ(a.X, 1.0);
  EXPECT_EQ(a.Y, 2.0);
  EXPECT_EQ(a.Z, 3.0);
  EXPECT_EQ(a.get_Px_Py_Pz(), StaticVector<3>(0.0, 0.0, 100.0));
  const ParticleT b(0, 1000, 0, 0, 0, std::sqrt(2.0));
  EXPECT_EQ(b.Px, 1.0);
  EXPECT_EQ(b.Py, 0.0);
  EXPECT_EQ(b.Pz, 1.0);
  // Huge slopes must not overflow the direction's norm.
  const ParticleT c(0, 1e300, 0, 1e300, 0, 2.0);
  EXPECT_NEAR(c.Px, std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(c.Pz, 0.0, 1e-290);
}

// The textbook kinematics of a species and a momentum along given slopes, in extended
// precision.
struct Textbook {
  using L = long double;
  L m, Pc, E, P, beta, gamma, n[3], slopes[3];

  Textbook(double mass, double Pc_, double xp, double yp)
    : m(mass), Pc(Pc_), E(std::sqrt(m * m + Pc * Pc)), P(std::fabs(Pc)), beta(P / E),
      gamma(E / m), slopes{xp, yp, 1000}
  {
    const L D = std::sqrt(L(xp) * xp + L(yp) * yp + 1e6L);
    for (int i = 0; i < 3; ++i) n[i] = slopes[i] / D;
  }
};

// Checks every derived quantity of either record.  `Pc` is what get_Pc must give (signed
// for a Particle, |P| for a ParticleT) and `vsign` the sign of the velocity along the slopes.
template <typename Record>
void expect_textbook(const Record &r, const Textbook &k, long double Pc, long double vsign)
{
  using L = long double;
  const double P0 = 120.0;
  const L E0 = std::sqrt(k.m * k.m + L(P0) * P0);
  const L E = k.E, P = k.P, beta = k.beta, gamma = k.gamma;
  expect_close(r.get_Pc(), Pc, P, "Pc");
  expect_close(r.get_Pc_sqr(), P * P, P * P, "Pc^2");
  expect_close(r.get_total_energy(), E, E, "E");
  expect_close(r.get_total_energy_sqr(), E * E, E * E, "E^2");
  expect_close(r.get_kinetic_energy(), E - k.m, E, "K");
  expect_close(r.get_beta(), beta, beta, "beta");
  expect_close(r.get_beta_sqr(), beta * beta, beta, "beta^2");
  expect_close(r.get_gamma(), gamma, gamma, "gamma");
  expect_close(r.get_gamma_sqr(), gamma * gamma, gamma * gamma, "gamma^2");
  expect_close(r.get_delta_plus_1(P0), Pc / P0, (P + P0) / P0, "delta+1");
  expect_close(r.get_delta(P0), (Pc - P0) / P0, (P + P0) / P0, "delta");
  expect_close(r.get_pt(P0), (E - E0) * 1000 / P0, std::max(E, E0) * 1000 / P0, "pt");
  const StaticVector<3> slope = r.get_xp_yp_zp(), mom = r.get_Px_Py_Pz(),
                        red = r.get_px_py_pz(P0), vel = r.get_Vx_Vy_Vz();
  const FourVector P4 = r.get_four_momentum(), U4 = r.get_four_velocity();
  expect_close(P4[0], E, E, "four-momentum E");
  expect_close(U4[0], gamma, gamma, "four-velocity gamma");
  for (int i = 0; i < 3; ++i) {
    expect_close(slope[i], k.slopes[i], std::fabs(k.slopes[i]) + 1000, "slopes");
    expect_close(mom[i], k.Pc * k.n[i], P, "Px Py Pz");
    expect_close(P4[i + 1], k.Pc * k.n[i], P, "four-momentum P");
    expect_close(red[i], 1000 * k.Pc * k.n[i] / P0, 1000 * P / P0, "px py pz");
    expect_close(vel[i], vsign * beta * k.n[i], beta, "Vx Vy Vz");
    expect_close(U4[i + 1], vsign * gamma * beta * k.n[i], gamma * beta, "four-velocity");
  }
}

TEST(Particle, DerivedQuantitiesAgreeWithTextbookFormulas)
{
  const double masses[] = {HLV::electronmass, HLV::muonmass, HLV::protonmass, 0.0};
  const double momenta[] = {-50.0, 1e-9, 1.0, 100.0, 1e9};
  const double slopes[][2] = {{0.0, 0.0}, {3.5, -2.0}, {1500.0, -800.0}};
  for (const double m : masses)
    for (const double Pc : momenta)
      for (const auto &s : slopes) {
        SCOPED_TRACE(testing::Message() << "mass " << m << ", Pc " << Pc << ", slopes "
                                        << s[0] << " " << s[1]);
        const Textbook k(m, Pc, s[0], s[1]);
        // The velocity of a Particle takes |Pc|: it points along the slopes whatever the
        // sign.  A ParticleT built from the same numbers has |P| as its momentum, and its
        // velocity follows its momentum vector.
        expect_textbook(make_particle(m, Pc, s[0], s[1]), k, Pc, 1);
        expect_textbook(make_particleT(m, Pc, s[0], s[1]), k, k.P, Pc < 0 ? -1 : 1);
      }
}

TEST(Particle, EdgeValuesGiveIeeeResults)
{
  const Particle rest = make_particle(HLV::protonmass, 0.0);
  EXPECT_EQ(rest.get_beta(), 0.0);
  EXPECT_EQ(rest.get_gamma(), 1.0);
  EXPECT_EQ(rest.get_kinetic_energy(), 0.0);
  EXPECT_EQ(rest.get_Vx_Vy_Vz(), StaticVector<3>(0.0, 0.0, 0.0));
  const Particle photon = make_particle(0.0, 10.0);
  EXPECT_EQ(photon.get_beta(), 1.0);
  EXPECT_EQ(photon.get_gamma(), inf);
  EXPECT_TRUE(std::isnan(make_particle(0.0, 0.0).get_beta()));

  ParticleT sideways;
  sideways.Px = 1.0;
  EXPECT_EQ(sideways.get_xp_yp_zp()[0], inf);
  EXPECT_TRUE(std::isnan(sideways.get_xp_yp_zp()[1]));
  const ParticleT nothing = make_particleT(0.0, 0.0);
  EXPECT_EQ(nothing.get_total_energy(), 0.0);
  EXPECT_TRUE(std::isnan(nothing.get_gamma()));
  // Components far beyond the range of their squares still give finite norms.
  ParticleT huge;
  huge.Px = 3e200;
  huge.Pz = 4e200;
  EXPECT_DOUBLE_EQ(huge.get_Pc(), 5e200);
  EXPECT_DOUBLE_EQ(huge.get_total_energy(), 5e200);
}

TEST(Particle, DriftOfAnElectronGainsTheArrivalTimeExactly)
{
  Particle p = make_particle(HLV::electronmass, 1.0);
  p.t = 0.0;
  p.drift(1.0);
  const double E = hypot2(HLV::electronmass, 1.0);
  const double beta = 1.0 / E;
  EXPECT_EQ(p.t, 1000.0 * 1.0 / beta);
  // ... which is the flight time of 1 m at the electron's speed, to within rounding.
  const long double exact = 1000.0L * std::sqrt(1.0L + (long double)HLV::electronmass * HLV::electronmass);
  EXPECT_NEAR(p.t, exact, 2 * std::nextafter(p.t, inf) - 2 * p.t);
  EXPECT_NEAR(1e7 - p.lifetime, 1000.0 / (beta * (E / HLV::electronmass)), 1e-9);
  EXPECT_EQ(p.x, 1.5);
  EXPECT_EQ(p.Pc, 1.0);
}

TEST(Particle, DriftMovesAlongTheSlopes)
{
  Particle p = make_particle(HLV::protonmass, 500.0, 3.0, -4.0);
  const Particle before = p;
  p.drift(2.0);
  EXPECT_EQ(p.x, before.x + 6.0);
  EXPECT_EQ(p.y, before.y - 8.0);
  const double path = 2.0 * std::sqrt(1e6 + 25.0);
  EXPECT_NEAR(p.t - before.t, path / before.get_beta(), 1e-9);
  EXPECT_EQ(p.xp, before.xp);
  EXPECT_EQ(p.Pc, before.Pc);

  for (const double Pc : {500.0, 0.0}) {   // a particle at rest too: no 0/0 arrival time
    Particle q = make_particle(HLV::protonmass, Pc, 3.0, -4.0);
    const Particle same = q;
    q.drift(0.0);
    EXPECT_TRUE(identical(q, same)) << Pc;
  }
}

TEST(Particle, ApplyForceWithZeroForceEqualsDrift)
{
  const double zero[3] = {0.0, 0.0, 0.0};
  const double masses[] = {HLV::electronmass, HLV::protonmass, 0.0};
  const double momenta[] = {1e-6, 1.0, 1e6};
  const double slopes[][2] = {{0.0, 0.0}, {2.0, -7.0}, {900.0, 1200.0}};
  for (const double m : masses)
    for (const double Pc : momenta)
      for (const auto &s : slopes) {
        SCOPED_TRACE(testing::Message() << "mass " << m << ", Pc " << Pc << ", xp " << s[0]);
        Particle forced = make_particle(m, Pc, s[0], s[1]), drifted = forced;
        ASSERT_TRUE(forced.apply_force(zero, 0.75));
        drifted.drift(0.75);
        EXPECT_EQ(forced.x, drifted.x);
        EXPECT_EQ(forced.y, drifted.y);
        EXPECT_NEAR(forced.t, drifted.t, 1e-14 * drifted.t);
        EXPECT_NEAR(forced.lifetime, drifted.lifetime, 1e-14 * std::fabs(drifted.lifetime));
        EXPECT_NEAR(forced.xp, drifted.xp, 1e-14 * std::fabs(drifted.xp));
        EXPECT_NEAR(forced.yp, drifted.yp, 1e-14 * std::fabs(drifted.yp));
        EXPECT_NEAR(forced.Pc, drifted.Pc, 1e-14 * drifted.Pc);
      }
}

TEST(Particle, ApplyForceRefusesStepsItCannotTake)
{
  const double zero[3] = {0.0, 0.0, 0.0};
  const double nan_x[3] = {nan_, 0.0, 0.0};
  const double nan_z[3] = {0.0, 0.0, nan_};
  const double transverse[3] = {5.0, 0.0, 0.0};
  const double brake[3] = {0.0, 0.0, -1e4};   // stops a 10 MeV/c electron within 1 m
  const struct {
    const char *what;
    double Pc;
    const double *F;
    double dS;
  } refused[] = {
    {"NaN Fx", 10.0, nan_x, 1.0},
    {"NaN Fz", 10.0, nan_z, 1.0},
    {"negative Pc", -10.0, zero, 1.0},
    // At rest with no longitudinal force the flight time is infinite.
    {"at rest, no force", 0.0, zero, 1.0},
    {"at rest, transverse force", 0.0, transverse, 1.0},
    {"stopping force", 10.0, brake, 1.0},
  };
  for (const auto &c : refused) {
    Particle p = make_particle(HLV::electronmass, c.Pc, 1.0, 2.0);
    const Particle before = p;
    EXPECT_FALSE(p.apply_force(c.F, c.dS)) << c.what;
    EXPECT_TRUE(identical(p, before)) << c.what;
    EXPECT_FALSE(p.kick(c.F, c.dS)) << c.what;
    EXPECT_TRUE(identical(p, before)) << c.what;
  }
  Particle p = make_particle(HLV::electronmass, 10.0);
  const Particle before = p;
  EXPECT_TRUE(p.apply_force(brake, 0.0));
  EXPECT_TRUE(identical(p, before));
}

TEST(Particle, ApplyForceDeliversImpulseAndWork)
{
  // A weak longitudinal push over a short step: the impulse is F tau exactly and the
  // energy gain is the work F dS to second order in the step.
  const double Fz[3] = {0.0, 0.0, 2.0};
  Particle p = make_particle(HLV::electronmass, 10.0);
  const Particle before = p;
  ASSERT_TRUE(p.apply_force(Fz, 0.01));
  const double tau = p.t - before.t;
  EXPECT_NEAR(p.Pc - before.Pc, 2.0 * tau / 1000.0, 1e-14);
  EXPECT_NEAR(p.get_total_energy() - before.get_total_energy(), 2.0 * 0.01, 1e-6);
  EXPECT_EQ(p.xp, 0.0);

  // A transverse force bends the slope by the impulse it delivers during the flight and
  // displaces the particle by half the acceleration times the flight time squared.
  const double Fx[3] = {3.0, 0.0, 0.0};
  Particle q = make_particle(HLV::protonmass, 100.0);
  const Particle q0 = q;
  ASSERT_TRUE(q.apply_force(Fx, 0.5));
  const double qtau = q.t - q0.t;
  EXPECT_NEAR(q.get_Px_Py_Pz()[0], 3.0 * qtau / 1000.0, 1e-12);
  EXPECT_NEAR(q.x - q0.x, 0.5 * 3.0 / (1000.0 * q0.get_total_energy()) * qtau * qtau, 1e-12);

  // The kick is the momentum change of the same step without the motion.
  Particle k = q0;
  ASSERT_TRUE(k.kick(Fx, 0.5));
  EXPECT_EQ(k.xp, q.xp);
  EXPECT_EQ(k.Pc, q.Pc);
  EXPECT_EQ(k.x, q0.x);
  EXPECT_EQ(k.t, q0.t);
  EXPECT_EQ(k.lifetime, q0.lifetime);
}

// The kick applies a force over the flight time of the acceleration it gives, not over
// dS / beta_z: the force made for a momentum change delivers that change to rounding,
// across, along and against the motion, short and long steps, forward and backward.
TEST(Particle, TheForceForAMomentumChangeDeliversItThroughTheKick)
{
  struct Case {
    double mass, Pc, xp, yp, dS;
    StaticVector<3> dP;
  };
  const Case cases[] = {
      {HLV::electronmass, 10.0, 3.0, -2.0, 10.0, StaticVector<3>(0.01, -0.02, 0.03)},
      {HLV::protonmass, 500.0, 1.0, 1.0, 10.0, StaticVector<3>(0.3, -0.1, -0.2)},
      {HLV::protonmass, 100.0, 0.0, 0.0, 0.01, StaticVector<3>(0.0, 0.0, -5.0)},
      {HLV::protonmass, 100.0, -20.0, 0.0, -2.0, StaticVector<3>(1.0, 0.0, 1.0)},
  };
  for (const Case &c : cases) {
    Particle p = make_particle(c.mass, c.Pc, c.xp, c.yp);
    const StaticVector<3> P0 = p.get_Px_Py_Pz(), F = p.force_for_momentum_change(c.dP, c.dS);
    const double row[3] = {F[0], F[1], F[2]};
    ASSERT_TRUE(p.kick(row, c.dS));
    const StaticVector<3> P1 = p.get_Px_Py_Pz();
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(P1[a] - P0[a], c.dP[a], 4e-16 * c.Pc) << a;
  }
  ParticleT q = make_particleT(HLV::protonmass, 300.0, 5.0, -3.0);
  const StaticVector<3> P0 = q.get_Px_Py_Pz(), dP(0.5, -0.25, 2.0);
  const StaticVector<3> F = q.force_for_momentum_change(dP, 40.0);
  const double row[3] = {F[0], F[1], F[2]};
  ASSERT_TRUE(q.apply_force(row, 40.0));
  for (int a = 0; a < 3; ++a)
    EXPECT_NEAR(q.get_Px_Py_Pz()[a] - P0[a], dP[a], 1e-15 * 300.0) << a;
}

TEST(ParticleT, DriftAndForceStep)
{
  ParticleT p = make_particleT(HLV::protonmass, 300.0, 5.0, -3.0);
  const ParticleT before = p;
  p.drift(40.0);
  const double E = before.get_total_energy();
  EXPECT_NEAR(p.Z - before.Z, before.Pz / E * 40.0, 1e-15 * 40.0);
  EXPECT_NEAR(before.lifetime - p.lifetime, 40.0 * HLV::protonmass / E, 1e-9);
  EXPECT_EQ(p.get_Px_Py_Pz(), before.get_Px_Py_Pz());

  const double zero[3] = {0.0, 0.0, 0.0};
  ParticleT forced = before;
  ASSERT_TRUE(forced.apply_force(zero, 40.0));
  for (double ParticleT::*f : {&ParticleT::X, &ParticleT::Y, &ParticleT::Z, &ParticleT::Px,
                               &ParticleT::Py, &ParticleT::Pz, &ParticleT::lifetime})
    EXPECT_EQ(forced.*f, p.*f);

  const double nan_x[3] = {nan_, 1.0, 1.0};
  ParticleT refused = before;
  EXPECT_FALSE(refused.apply_force(nan_x, 40.0));
  EXPECT_TRUE(identical(refused, before));

  // From rest, a constant force gives the impulse F dt and the displacement a dt^2 / 2.
  const double F[3] = {2.0, 0.0, -1.0};
  ParticleT rest = make_particleT(HLV::protonmass, 0.0);
  const ParticleT rest0 = rest;
  ASSERT_TRUE(rest.apply_force(F, 100.0));
  EXPECT_DOUBLE_EQ(rest.Px, 2.0 * 100.0 / 1000.0);
  EXPECT_DOUBLE_EQ(rest.Pz, -1.0 * 100.0 / 1000.0);
  EXPECT_NEAR(rest.X - rest0.X, 0.5 * 2.0 / (1000.0 * HLV::protonmass) * 100.0 * 100.0, 1e-15);
  EXPECT_EQ(rest.Y, rest0.Y);
}

// Skipping the write for a stable particle changes no value: the lifetime ends as the
// plain subtraction would leave it, to the bit, for every kind of operand.
TEST(Particle, SpendingProperTimeIsThePlainSubtraction)
{
  const double nan_ = std::numeric_limits<double>::quiet_NaN();
  for (double lifetime : {inf, -inf, 5.0, 0.0, nan_})
    for (double dtau : {2.0, 0.0, -1.0, inf, -inf, nan_}) {
      Particle p;
      p.lifetime = lifetime;
      p.spend_proper_time(dtau);
      const double expected = lifetime - dtau;
      if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(p.lifetime)) << lifetime << " " << dtau;
      else
        EXPECT_EQ(p.lifetime, expected) << lifetime << " " << dtau;
    }
}

// A time-domain particle seen from a placed frame and back is the particle it was, its
// spin included; in the frame its position, momentum and spin are turned alike.
TEST(FrameChange, APlacedFrameAndBackGiveTheParticleAgain)
{
  ParticleT p;
  p.mass = 0.511, p.Q = -1, p.N = 3, p.X = 1, p.Y = -2, p.Z = 30, p.Px = 0.1, p.Py = 0.2, p.Pz = 10;
  p.Sx = 0.6, p.Sy = 0, p.Sz = 0.8, p.anomalous_magnetic_moment = 0.00116, p.t0 = -4, p.t1 = 9;
  const Frame frame(StaticVector<3>(5, 6, 7), 0.3, -0.2, 0.7);
  const ParticleT q = frame_change::to_frame(p, frame);
  const StaticVector<3> x = StaticVector<3>(p.X, p.Y, p.Z) / frame;
  EXPECT_NEAR(q.X, x[0], 1e-12);
  EXPECT_NEAR(q.Z, x[2], 1e-12);
  // Rotations keep lengths and the angle between momentum and spin.
  EXPECT_NEAR(q.get_Pc(), p.get_Pc(), 1e-12);
  const double dot_p = p.Px * p.Sx + p.Py * p.Sy + p.Pz * p.Sz, dot_q = q.Px * q.Sx + q.Py * q.Sy + q.Pz * q.Sz;
  EXPECT_NEAR(dot_q, dot_p, 1e-12);
  EXPECT_TRUE(q.t0 == p.t0 && q.t1 == p.t1 && q.N == p.N);
  const ParticleT r = frame_change::from_frame(q, frame);
  for (auto [a, b] : {std::pair{r.X, p.X}, {r.Y, p.Y}, {r.Z, p.Z}, {r.Px, p.Px}, {r.Py, p.Py}, {r.Pz, p.Pz},
                      {r.Sx, p.Sx}, {r.Sy, p.Sy}, {r.Sz, p.Sz}})
    EXPECT_NEAR(a, b, 1e-12);
}
