/*
 * Exercises Bunch6d with GoogleTest, building small bunches whose results can be worked out by
 * hand and larger varied ones for comparisons between thread counts. Results are compared as
 * numbers where rounding is allowed, and byte for byte where a particle must stay untouched or two
 * code paths must agree. A particle drops out of the alive set either by being marked lost at a
 * position or by running out of lifetime, and many cases place such a particle among alive ones to
 * show it is skipped. The expected values use millimetres for positions and times, milliradians
 * for slopes and metres for the bunch position S.
 */
#include "support/test_support.hh"
#include "core/Messages.hh"
#include "core/Random.hh"
#include "core/Settings.hh"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

using namespace bunch_test;

namespace {

// Takes the particle by value, so the caller's original stays alive and can serve as the untouched
// reference in the same test.
Particle lost(Particle p, double S = 1.5)
{
  p.lost_at(S);
  return p;
}

Particle massless(Particle p)
{
  p.mass = 0.0;
  return p;
}

std::vector<int> ids_of(const std::vector<Particle> &ps)
{
  std::vector<int> ids;
  for (const Particle &p : ps)
    ids.push_back(p.get_id());
  return ids;
}

// Compares bits rather than values: a NaN field, as in the S_lost of a particle never marked lost,
// would make an ordinary equality fail even for identical bunches.
bool same_particles(const Bunch6d &a, const Bunch6d &b)
{
  if (a.size() != b.size() || std::memcmp(&a.S, &b.S, sizeof(double)) != 0)
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_bytes(a.get_particle(i), b.get_particle(i)))
      return false;
  return true;
}

// Captures the error stream (std::clog, past its repeated-line filter) while it lives.
struct ErrorCapture {
  // Must be declared before old: members are initialised in declaration order, and the initialiser
  // of old already installs this stream's buffer.
  std::ostringstream text;
  std::streambuf *old;
  ErrorCapture() : old(std::clog.rdbuf(text.rdbuf())) {}
  // Puts the previous buffer back before text is destroyed, so std::clog never points at a dead
  // buffer, even when a fatal assertion leaves the test early.
  ~ErrorCapture() { std::clog.rdbuf(old); }
};

// A bunch of n particles with varied slopes and momenta; every seventh is lost and
// every eleventh has run out of lifetime.
Bunch6d varied_bunch(size_t n)
{
  // With n = 0 the loop is skipped, so the division by n never happens and the result is an empty
  // bunch at S = 2.
  Bunch6d b;
  for (size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) / static_cast<double>(n);
    Particle p = particle(std::sin(7 * u), 3 * std::cos(11 * u), std::cos(5 * u), 2 * std::sin(3 * u),
                          0.1 * u, 100.0 + 50.0 * u, static_cast<int>(i));
    // The two conditions overlap: particle 38 is the first to be both marked lost and out of
    // lifetime, since 38 % 7 = 3 and 38 % 11 = 5.
    if (i % 7 == 3)
      p.lost_at(0.5);
    if (i % 11 == 5)
      p.lifetime = 0.0;
    b.append(std::vector<Particle>{p});
  }
  b.S = 2.0;
  return b;
}

// One row per particle, with forces of both signs in each column. With with_nan set, n must be at
// least 1, because row n / 2 has to exist.
MatrixNd varied_forces(size_t n, bool with_nan)
{
  MatrixNd F(n, 3);
  for (size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i);
    F(i, 0) = 0.3 * std::sin(u);
    F(i, 1) = -0.2 * std::cos(u);
    F(i, 2) = 5.0 * std::sin(0.5 * u);
  }
  if (with_nan)
    F(n / 2, 0) = nan_;
  return F;
}

} // namespace

TEST(Bunch6d, CountConstructorMakesAliveParticlesAtTheOrigin)
{
  const Bunch6d b(3);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.get_ngood(), 3u);
  EXPECT_EQ(b.S, 0.0);
  EXPECT_EQ(b.coasting(), 0.0);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(b.get_particle(i).get_id(), 0);
}

// Alive particles from the back fill the gaps at the front, so order is not preserved. In the
// first case particles 0 and 4 trade places, giving 4, 1, 2, 3, 0: the first three are kept, and
// the tail 3, 0 is the lost list.
TEST(Bunch6d, RemoveLostParticlesSwapsAliveOnesFromTheBack)
{
  struct Case {
    std::vector<bool> alive;
    std::vector<int> kept, lost;
    std::vector<size_t> index;
  };
  // ids are the positions before the call
  const Case cases[] = {
    {{false, true, true, false, true}, {4, 1, 2}, {3, 0}, {4, 1, 2}},
    {{true, true, true}, {0, 1, 2}, {}, {0, 1, 2}},
    {{false, false, false}, {}, {0, 1, 2}, {}},
    {{}, {}, {}, {}},
  };
  for (const Case &c : cases) {
    std::vector<Particle> ps;
    for (size_t i = 0; i < c.alive.size(); ++i) {
      Particle p = particle(0, 0, 0, 0, 0, 100, static_cast<int>(i));
      ps.push_back(c.alive[i] ? p : lost(p));
    }
    Bunch6d b = bunch_of(ps);
    // Starts with stale entries to show that the call replaces the contents of the index, leaving
    // it empty when no particle survives. Each entry is the old position of the particle now at
    // that place.
    std::vector<size_t> index{99, 98};
    const std::vector<Particle> &lost_particles = b.remove_lost_particles(&index);
    EXPECT_EQ(ids_of(b.get_particles()), c.kept);
    EXPECT_EQ(ids_of(lost_particles), c.lost);
    EXPECT_EQ(index, c.index);
    EXPECT_TRUE(b.remove_lost_particles().empty()) << "a second call has nothing to move";
    EXPECT_EQ(ids_of(b.get_particles()), c.kept);
  }
}

TEST(Bunch6d, RemoveLostParticlesAlsoMovesParticlesWhoseLifetimeRanOut)
{
  Particle decayed = particle(0, 0, 0, 0, 0, 100, 1);
  decayed.lifetime = 0.0;
  Bunch6d b = bunch_of({particle(0, 0, 0, 0, 0, 100, 0), decayed});
  EXPECT_EQ(b.get_nlost(), 1u);
  const std::vector<Particle> lost_particles = b.remove_lost_particles();
  ASSERT_EQ(lost_particles.size(), 1u);
  // The particle expired without being marked lost, so moving it out must not invent a loss
  // position.
  EXPECT_TRUE(std::isnan(lost_particles[0].S_lost));
  EXPECT_EQ(b.size(), 1u);
}

// The weights N are averaged like any other field and do not weight the rest: x is (1 + 3) / 2 =
// 2, where weights 1 and 3 would give 2.5.
TEST(Bunch6d, AverageParticleIsAnUnweightedMeanOfTheSelectedParticles)
{
  Particle a = particle(1, 2, 3, 4, 5, 100), c = particle(3, 4, 5, 6, 7, 200);
  a.N = 1;
  c.N = 3;
  const Particle m = bunch_of({a, lost(particle(50, 50, 50, 50, 50, 50)), c}).get_average_particle();
  EXPECT_EQ(m.N, 2.0);
  EXPECT_EQ(m.x, 2.0);
  EXPECT_EQ(m.yp, 5.0);
  EXPECT_EQ(m.t, 6.0);
  EXPECT_EQ(m.Pc, 150.0);

  // With no particle selected the mean falls back to zeros instead of 0 / 0, and the result still
  // counts as alive: no loss position and an infinite lifetime.
  const Particle none = bunch_of({lost(a)}).get_average_particle();
  for (double v : {none.x, none.xp, none.y, none.yp, none.t, none.Pc})
    EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(std::isnan(none.S_lost));
  EXPECT_EQ(none.lifetime, inf);
}

TEST(Bunch6d, ReferenceParticleIsTheFirstWithIdZeroOnlyWhileItIsAlive)
{
  Particle out;
  const Bunch6d first_alive = bunch_of({particle(1, 0, 0, 0, 0, 100, 3), particle(7, 1, 0, 0, 0, 100, 0)});
  EXPECT_TRUE(first_alive.get_reference_particle(out));
  EXPECT_EQ(out.x, 7.0);

  // The search stops at the first id 0 even though it is lost; the alive id 0 behind it is not a
  // substitute. The call returns false and still fills out with the alive average, (3 + 5) / 2 =
  // 4.
  const Bunch6d first_lost = bunch_of({lost(particle(1, 0, 0, 0, 0, 100, 0)), particle(3, 0, 0, 0, 0, 100, 0),
                                       particle(5, 0, 0, 0, 0, 100, 2)});
  EXPECT_FALSE(first_lost.get_reference_particle(out));
  EXPECT_EQ(out.x, 4.0) << "the average of the alive particles";
  EXPECT_TRUE(std::isnan(out.S_lost));
}

// Unlike the average particle, the mean time is weighted by N: (1 * 0 + 3 * 4) / 4 = 3. The lost
// particle at t = 100 would shift both the mean and the maximum if it were counted.
TEST(Bunch6d, ArrivalTimesOfTheAliveParticles)
{
  Particle a = particle(0, 0, 0, 0, 0.0, 100), c = particle(0, 0, 0, 0, 4.0, 100);
  a.N = 1;
  c.N = 3;
  const Bunch6d b = bunch_of({a, lost(particle(0, 0, 0, 0, 100.0, 100)), c});
  EXPECT_EQ(b.get_t_mean(), 3.0);
  EXPECT_EQ(b.get_t_min(), 0.0);
  EXPECT_EQ(b.get_t_max(), 4.0);

  // A total weight of zero must give a mean of 0, not NaN.
  a.N = c.N = 0;
  EXPECT_EQ(bunch_of({a, c}).get_t_mean(), 0.0);
  // With nothing selected, the minimum and maximum keep their starting values of plus and minus
  // infinity, so a caller must not take them for real times.
  const Bunch6d none = bunch_of({lost(a)});
  EXPECT_EQ(none.get_t_mean(), 0.0);
  EXPECT_EQ(none.get_t_min(), inf);
  EXPECT_EQ(none.get_t_max(), -inf);
}

// A selector that takes the lost particles too still meets the times' own rule: a particle
// that is not finite counts in none of them.
TEST(Bunch6d, ArrivalTimesOfASelectionLeaveOutWhatIsNotFinite)
{
  struct Everyone : ParticleSelector {
    bool operator()(const Particle &) const override { return true; }
  };
  Particle a = particle(0, 0, 0, 0, 2.0, 100), b = particle(0, 0, 0, 0, -1.0, 100);
  Particle nan_time = particle(0, 0, 0, 0, std::nan(""), 100), inf_time = particle(0, 0, 0, 0, inf, 100);
  // The NaN time belongs to a lost particle and the infinite one to a particle not marked lost, so
  // both selectors meet a non-finite time. Everyone leaves 2 and -1 with equal weights, hence the
  // mean of 0.5.
  const Bunch6d bunch = bunch_of({a, lost(nan_time), lost(b), inf_time});
  EXPECT_EQ(bunch.get_t_mean(Everyone()), 0.5);
  EXPECT_EQ(bunch.get_t_min(Everyone()), -1.0);
  EXPECT_EQ(bunch.get_t_max(Everyone()), 2.0);
  EXPECT_EQ(bunch.get_t_mean(), 2.0) << "the alive, finite particle alone";
  EXPECT_EQ(bunch.get_t_max(), 2.0);
}

TEST(Bunch6d, CountsAndSumsFollowTheSelector)
{
  Particle a = particle(0, 0, 0, 0, 0, 100), c = particle(0, 0, 0, 0, 0, 100);
  a.N = 2;
  a.Q = -1;
  c.N = 5;
  c.Q = 2;
  // Only a and the second c count: the population is 2 + 5 = 7 and the charge 2 * -1 + 5 * 2 = 8.
  // Counting the lost copy would add 5 and 10.
  const Bunch6d b = bunch_of({a, lost(c), c});
  EXPECT_EQ(b.get_population(), 7.0);
  EXPECT_EQ(b.get_total_charge(), 8.0);
  EXPECT_EQ(b.get_ngood(), 2u);
  EXPECT_EQ(b.get_nlost(), 1u);
}

// The source of the append is the bunch's own storage, which may be reallocated while it grows, so
// the append must not read through references into the old storage.
TEST(Bunch6d, AppendingItsOwnParticlesDoublesThem)
{
  Bunch6d b = bunch_of({particle(1, 0, 0, 0, 0, 100, 0), lost(particle(2, 0, 0, 0, 0, 100, 1))}, 4.0);
  b.append(b.get_particles());
  EXPECT_EQ(ids_of(b.get_particles()), (std::vector<int>{0, 1, 0, 1}));
  b.append(b);
  EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(b.get_nlost(), 4u);

  // Appending takes the particles but not the other bunch's position: S stays 4 rather than 10,
  // and the lost particle arrives still lost.
  Bunch6d other = bunch_of({lost(particle(9, 0, 0, 0, 0, 100, 9))}, 10.0);
  b.append(other);
  EXPECT_EQ(b.S, 4.0);
  EXPECT_FALSE(b.get_particle(8).is_valid());
}

TEST(Bunch6d, SmallAppendsGrowTheStorageGeometrically)
{
  Bunch6d b(8);
  // Trims spare capacity so that the next append has to grow the storage. The capacity is read
  // back afterwards because shrink_to_fit is only a request.
  b.get_particles().shrink_to_fit();
  const size_t full = b.get_particles().capacity();
  b.append(std::vector<Particle>{particle(0, 0, 0, 0, 0, 100)});
  EXPECT_GE(b.get_particles().capacity(), 2 * full) << "one-particle appends would copy the bunch each time";
}

TEST(Bunch6d, DriftMovesAliveParticlesAndAdvancesS)
{
  Bunch6d empty;
  empty.drift(2.5);
  EXPECT_EQ(empty.S, 2.5);

  // Over 1 m a slope of 2 mrad adds 2 mm, taking x from 1 to 3, and -4 mrad takes y from 3 to -1.
  const Particle p = particle(1, 2, 3, -4, 10, 100);
  Bunch6d b = bunch_of({p, lost(p)}, 1.0);
  b.drift(1.0);
  EXPECT_EQ(b.S, 2.0);
  EXPECT_DOUBLE_EQ(b.get_particle(0).x, 3.0);
  EXPECT_DOUBLE_EQ(b.get_particle(0).y, -1.0);
  EXPECT_TRUE(same_bytes(b.get_particle(1), lost(p)));

  Bunch6d straight = bunch_of({particle(0, 0, 0, 0, 0, 100)});
  straight.drift(1.0);
  // Beta is Pc / E with E the hypotenuse of mass and momentum; time is kept as a length in mm, so
  // 1 m of path takes 1000 / beta.
  const double beta = 100.0 / std::hypot(proton, 100.0);
  EXPECT_NEAR(straight.get_particle(0).t, 1000.0 / beta, 1e-9);
}

// A kick leaves positions, times and S alone, unlike drift and apply_force, which advance the
// bunch. Particles that cannot finish the step are marked lost at the current S, and the stopped
// one keeps the momentum it had before.
TEST(Bunch6d, KickChangesOnlyMomentaAndMarksLossesAtS)
{
  const Particle p = particle(1, 2, 3, 4, 5, 100);
  Bunch6d b = bunch_of({p, p, p}, 3.0);
  MatrixNd F = MatrixNd::Constant(3, 3, 0.0);
  F(1, 0) = nan_;
  F(2, 2) = -1e5;  // stops the particle within the step
  b.kick(F, 0.5);
  const Particle &free = b.get_particle(0);
  EXPECT_NEAR(free.xp, p.xp, 1e-12);
  EXPECT_NEAR(free.Pc, p.Pc, 1e-12);
  EXPECT_EQ(free.x, p.x);
  EXPECT_EQ(free.t, p.t);
  EXPECT_EQ(b.get_particle(1).S_lost, 3.0);
  EXPECT_EQ(b.get_particle(2).S_lost, 3.0);
  EXPECT_EQ(b.get_particle(2).Pc, p.Pc);
  EXPECT_EQ(b.S, 3.0);

  // dS = 0 changes nothing but the NaN rows
  Bunch6d c = bunch_of({p, p}, 1.0);
  // Forces of 7 would change the momenta if the step had any length, so the byte comparison of the
  // second particle shows that a zero step skips it entirely. The NaN row still marks a loss.
  MatrixNd G = MatrixNd::Constant(2, 3, 7.0);
  G(0, 0) = nan_;
  c.kick(G, 0.0);
  EXPECT_EQ(c.get_particle(0).S_lost, 1.0);
  EXPECT_TRUE(same_bytes(c.get_particle(1), p));

  // a transverse force bends the slope
  Bunch6d d = bunch_of({particle(0, 0, 0, 0, 0, 100)});
  MatrixNd H = MatrixNd::Constant(1, 3, 0.0);
  H(0, 0) = 10.0;
  d.kick(H, 1.0);
  EXPECT_GT(d.get_particle(0).xp, 0.0);
  EXPECT_EQ(d.get_particle(0).x, 0.0);
}

// The bunch kicks its particles in blocks, in vector lanes where the kick takes its plain
// course: each particle gets the bits of its own kick all the same, both where the lanes
// take it and where it leaves them.  Rows of four columns: the fourth is not read.
TEST(Bunch6d, KickGivesEachParticleTheBitsOfItsOwnKick)
{
  struct Case {
    Particle p;
    double F[3];
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
    {particle(1, 2, 3, -4, 5, 100), {0.3, -0.2, -4.0}},       // plain
    {particle(0, 0, 0, 0, 0, 2000), {0.0, 0.0, 0.0}},         // no force
    {particle(0, 1, 0, 0, 0, 50), {1e3, 0.0, 0.0}},           // a transverse force only
    {particle(0, 0, 0, 0, 0, -100), {0.0, 0.0, -3.0}},        // a momentum against the slopes
    {particle(0, 1e200, 0, 0, 0, 100), {0.1, 0.0, -1.0}},     // a slope beyond the plain root
    {massless(particle(0, 0, 0, 0, 0, 1e-170)), {0.0, 0.0, 1.0}},   // an energy below it
    {particle(0, 0, 0, 0, 0, 100), {0.0, 0.0, -1e5}},         // stopped within the step
    {particle(0, 0, 0, 0, 0, 100), {0.0, nan_, 0.0}},         // a loss row
    {particle(0, 0, 0, 0, 0, 100), {inf, 0.0, 0.0}},          // an infinite force
    {lost(particle(0, 0, 0, 0, 0, 100)), {0.0, 0.0, -1.0}},   // lost already
  };
  for (const double dS : {0.5, 0.0, -0.25}) {
    // Ten cases cycle against a mass change on every third particle. Since 10 and 3 share no
    // factor, the first 30 particles already pair each massive case with both masses.
    const size_t n = 37;   // two full blocks and a share of one
    Bunch6d b;
    MatrixNd F(n, 4);
    std::vector<Particle> expected;
    for (size_t i = 0; i < n; ++i) {
      const Case &c = cases[i % cases.size()];
      Particle p = c.p;
      // The massless case must keep its zero mass, otherwise its tiny energy would no longer be
      // tiny.
      if (i % 3 == 0 && p.mass != 0.0)
        p.mass = 0.51099895;
      b.append(std::vector<Particle>{p});
      // The fourth column is NaN, so any code that read it would carry the NaN into the kick and
      // the bytes would differ.
      F.row(Eigen::Index(i)) << c.F[0], c.F[1], c.F[2], nan_;
      // Reproduces the bunch's rule one particle at a time: those already lost are not kicked, and
      // a kick that reports failure becomes a loss at the bunch position. The expectation is
      // complete before the bunch itself is kicked.
      if (p.is_valid() && !p.kick(c.F, dS))
        p.lost_at(b.S);
      expected.push_back(p);
    }
    b.kick(F, dS);
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(same_bytes(b.get_particle(i), expected[i])) << "particle " << i << ", dS " << dS;
  }
}

// The step of apply_force is in mm while drift takes metres, so 1000 here matches 1.0 there, and
// both move S from 1 to 2.
TEST(Bunch6d, ApplyForceOfZeroOverOneMetreIsADrift)
{
  const Particle p = particle(1, 2, 3, -4, 10, 100);
  Bunch6d pushed = bunch_of({p, p}, 1.0), drifted = bunch_of({p, p}, 1.0);
  MatrixNd F = MatrixNd::Constant(2, 4, 0.0);  // columns after the third are not read
  F(1, 3) = nan_;
  pushed.apply_force(F, 1000.0);
  drifted.drift(1.0);
  EXPECT_EQ(pushed.S, 2.0);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(pushed.get_particle(i).x, drifted.get_particle(i).x, 1e-9);
    EXPECT_NEAR(pushed.get_particle(i).t, drifted.get_particle(i).t, 1e-9);
    EXPECT_NEAR(pushed.get_particle(i).xp, p.xp, 1e-12);
  }
}

TEST(Bunch6d, ANaNForceRowMarksTheParticleLostWhereTheStepStarts)
{
  const Particle p = particle(0, 0, 0, 0, 0, 100);
  Bunch6d b = bunch_of({p, p}, 0.75);
  MatrixNd F = MatrixNd::Constant(2, 3, 0.0);
  F(0, 0) = nan_;
  // A step of 250 mm moves S from 0.75 to 1.0, so a loss position of 0.75 can only come from the
  // start of the step.
  b.apply_force(F, 250.0);
  EXPECT_EQ(b.get_particle(0).S_lost, 0.75);
  EXPECT_TRUE(b.get_particle(1).is_valid());
  EXPECT_EQ(b.S, 1.0);
}

// The shapes have one row too few, one column too few, and nothing at all. The size check has to
// come before any particle or S is changed, so that a caller who catches the exception still holds
// the original bunch.
TEST(Bunch6d, ForceMatricesTooSmallForTheBunchAreRefusedUntouched)
{
  const Bunch6d original = varied_bunch(5);
  for (const MatrixNd &F : std::vector<MatrixNd>{MatrixNd::Constant(4, 3, 0.0), MatrixNd::Constant(5, 2, 0.0), MatrixNd()}) {
    Bunch6d b = original;
    EXPECT_THROW(b.kick(F, 1.0), std::invalid_argument);
    EXPECT_THROW(b.apply_force(F, 1.0), std::invalid_argument);
    EXPECT_TRUE(same_particles(b, original));
  }
  // An empty bunch needs no rows, so the empty matrix is accepted and S still advances by 1000 mm.
  Bunch6d empty;
  empty.apply_force(MatrixNd(), 1000.0);
  EXPECT_EQ(empty.S, 1.0);
}

TEST(Bunch6d, ResultsDoNotDependOnTheThreadCount)
{
  const Bunch6d original = varied_bunch(10007);
  const MatrixNd F = varied_forces(original.size(), true);
  auto run = [&](size_t threads) {
    // The thread count is set only for the lifetime of this object, so each run gets its own
    // setting.
    const test_support::ThreadCount count(threads);
    Bunch6d b = original;
    b.drift(0.3);
    b.kick(F, 0.2);
    b.apply_force(F, 150.0);
    return b;
  };
  const Bunch6d one = run(1), eight = run(8);
  EXPECT_TRUE(same_particles(one, eight));
  // Guards against comparing runs in which nothing was lost. The NaN sits in row 10007 / 2 = 5003,
  // a particle that starts alive because 5003 % 7 = 5 and 5003 % 11 = 9, so at least one loss is
  // added.
  EXPECT_GT(one.get_nlost(), original.get_nlost());
}

// The result holds only the alive particles, so the particle at index 2 of b is at index 1 of each
// displaced bunch. The source is const and is reused for every displacement.
TEST(Bunch6d, DisplacedKeepsTheAliveParticlesMovedAndTurned)
{
  const Particle p = particle(1, 0, 0, 0, 10, 100);
  const Bunch6d b = bunch_of({p, lost(p), particle(0, 5, 0, 0, 0, 100)}, 2.0);

  const Bunch6d copy = b.displaced(0, 0, 0);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.S, 2.0);
  EXPECT_TRUE(same_bytes(copy.get_particle(0), p));

  const double E = std::hypot(proton, 100.0);
  // A delay adds to the arrival time and also carries the particle along its velocity P / E for
  // that time, which is why x changes too.
  const Bunch6d delayed = b.displaced(0, 0, 0, 3.0);
  EXPECT_DOUBLE_EQ(delayed.get_particle(0).t, 13.0);
  const StaticVector<3> P = b.get_particle(2).get_Px_Py_Pz();
  EXPECT_NEAR(delayed.get_particle(1).x, P[0] / E * 3.0, 1e-12);

  // Moving a particle 2 mm ahead makes it cross the bunch's plane earlier, by 2 / beta = 2 * E /
  // 100.
  const Bunch6d shifted = b.displaced(0, 0, 2.0);
  EXPECT_NEAR(shifted.get_particle(0).t, 10.0 - 2.0 * E / 100.0, 1e-12);

  // The angles are in mrad, so this is a quarter turn about the z axis: x = 1 becomes y = 1, and a
  // slope of 5 in x becomes 5 in y.
  const Bunch6d turned = b.displaced(0, 0, 0, 0, 1000 * M_PI / 2, 0, 0);
  EXPECT_NEAR(turned.get_particle(0).x, 0.0, 1e-12);
  EXPECT_NEAR(turned.get_particle(0).y, 1.0, 1e-12);
  EXPECT_NEAR(turned.get_particle(1).xp, 0.0, 1e-12);
  EXPECT_NEAR(turned.get_particle(1).yp, 5.0, 1e-12);

  // about x (second angle) a slope in y appears; about y (third angle) one in x
  EXPECT_NEAR(b.displaced(0, 0, 0, 0, 0, 10, 0).get_particle(0).yp, -1000 * std::tan(0.01), 1e-9);
  EXPECT_NEAR(b.displaced(0, 0, 0, 0, 0, 0, 10).get_particle(0).xp, 1000 * std::tan(0.01), 1e-9);
}

TEST(Bunch6d, DisplacedMarksParticlesTurnedBackwardsLost)
{
  const Bunch6d b = bunch_of({particle(0, 0, 0, 0, 0, 100), particle(0, 0, 0, 0, 0, -100)}, 2.0);
  // A half turn about y reverses both particles, and both are marked lost, including the one that
  // ends up moving forwards. What matters is the change of direction, not the final one.
  const Bunch6d turned = b.displaced(0, 0, 0, 0, 0, 0, 1000 * M_PI);
  ASSERT_EQ(turned.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(turned.get_particle(i).S_lost, 2.0);
    EXPECT_TRUE(std::isfinite(turned.get_particle(i).xp));
  }
  // a particle moving backwards keeps moving backwards when nothing turns it
  EXPECT_TRUE(b.displaced(0, 0, 1.0).get_particle(1).is_valid());
}

// Eligibility here is the loss mark alone: a particle whose lifetime ran out gets a new one and is
// alive again, while a marked one keeps its old value of 42.
TEST(Bunch6d, LifetimesAreDrawnForParticlesNotMarkedLost)
{
  Particle decayed = particle(0, 0, 0, 0, 0, 100);
  decayed.lifetime = 0.0;
  Particle marked = lost(particle(0, 0, 0, 0, 0, 100));
  marked.lifetime = 42.0;
  Bunch6d b = bunch_of({decayed, marked});
  b.set_lifetime(1000.0);
  EXPECT_GT(b.get_particle(0).lifetime, 0.0);
  EXPECT_EQ(b.get_particle(1).lifetime, 42.0);
}

TEST(Bunch6d, RandomPolarization)
{
  const Particle p = particle(0, 0, 0, 0, 0, 100);
  Bunch6d b = bunch_of({p, p, lost(p)});
  b.set_polarization(nan_, 1.0);
  EXPECT_TRUE(std::isnan(b.get_particle(0).anomalous_magnetic_moment));

  struct Case {
    double probability, nx, ny, nz;
    StaticVector<3> spin;
  };
  // A probability above 1 acts as full polarisation, and a zero axis falls back to +z.
  for (const Case &c : {Case{1.0, 0, 1, 0, {0.0, 1.0, 0.0}}, Case{2.0, 0, 1, 0, {0.0, 1.0, 0.0}},
                        Case{1.0, 0, 0, -1, {0.0, 0.0, -1.0}}, Case{1.0, 0, 0, 0, {0.0, 0.0, 1.0}}}) {
    b.set_polarization(0.00116, c.probability, c.nx, c.ny, c.nz);
    for (size_t i = 0; i < 2; ++i) {
      const Particle &q = b.get_particle(i);
      EXPECT_EQ(q.anomalous_magnetic_moment, 0.00116);
      EXPECT_NEAR(q.Sx, c.spin[0], 1e-12);
      EXPECT_NEAR(q.Sy, c.spin[1], 1e-12);
      EXPECT_NEAR(q.Sz, c.spin[2], 1e-12);
    }
    EXPECT_EQ(b.get_particle(2).Sy, 0.0) << "lost particles keep their spin";
  }

  HLV::rng_set_seed(7);
  Bunch6d many(2000);
  // A negative probability gives random directions. Each Sz then has variance 1/3, so the mean of
  // 2000 has a spread of about 0.013, and the limit of 0.1 leaves ample room.
  many.set_polarization(0.0, -1.0);
  double sum_z = 0.0;
  for (const Particle &q : many.get_particles()) {
    EXPECT_NEAR(q.Sx * q.Sx + q.Sy * q.Sy + q.Sz * q.Sz, 1.0, 1e-12);
    sum_z += q.Sz;
  }
  EXPECT_LT(std::fabs(sum_z / 2000.0), 0.1) << "unpolarised spins spread over the sphere";
}

TEST(Bunch6d, GivenPolarization)
{
  const Particle p = particle(0, 0, 0, 0, 0, 100);
  Bunch6d b = bunch_of({p, lost(p), p});
  // A single row applies to every alive particle. The length of 2 is brought down to 1, whereas
  // the shorter vectors below keep their length of 0.5.
  b.set_polarization(0.5, MatrixNd{{0.0, 0.0, 2.0}});
  EXPECT_EQ(b.get_particle(2).Sz, 1.0);
  EXPECT_EQ(b.get_particle(1).Sz, 0.0);
  // Rows are matched to alive particles in order, not to positions: the second row goes to index 2
  // because index 1 is lost.
  b.set_polarization(0.5, MatrixNd{{0.0, 0.5, 0.0}, {0.0, 0.0, 0.5}});
  EXPECT_EQ(b.get_particle(0).Sy, 0.5);
  EXPECT_EQ(b.get_particle(2).Sz, 0.5);

  const Bunch6d before = b;
  // Three rows equal the bunch's size but not its two alive particles, so the matrix is refused,
  // and the new moment of 0.7 must not be stored either.
  EXPECT_EQ(test_support::shape_error_of([&] { b.set_polarization(0.7, MatrixNd::Constant(3, 3, 0.0)); }),
            "Bunch6d::set_phase_space() requires a 3-column matrix with as many rows as particles in the bunch as an "
            "input, got a 3 x 3 matrix");
  EXPECT_TRUE(same_particles(b, before));

  Bunch6d none = bunch_of({lost(p)});
  ErrorCapture capture;
  // No alive particles and no rows is a valid match and must pass without an error message.
  none.set_polarization(0.7, MatrixNd(0, 3));
  EXPECT_EQ(capture.text.str(), "");
}

TEST(Bunch6d, TemperatureAddsTheSpeciesSpreads)
{
  // Neither an empty bunch nor a species with a single particle has a spread; the n - 1 in the
  // estimate would otherwise divide by zero.
  EXPECT_EQ(Bunch6d().get_bunch_temperature(), StaticVector<3>());
  Particle a = particle(0, 0, 0, 0, 0, 100), e = particle(0, 0, 0, 0, 0, 1);
  e.mass = 0.51099895;
  e.Q = -1;
  EXPECT_EQ(bunch_of({a, e}).get_bunch_temperature(), StaticVector<3>()) << "one particle per species";

  auto kinetic_z = [](const Particle &p) { return p.Pc * p.Pc / (2 * p.mass); };
  Particle a2 = particle(0, 0, 0, 0, 0, 110), e2 = particle(0, 0, 0, 0, 0, 1.2);
  e2.mass = e.mass;
  e2.Q = e.Q;
  // two equal-weight samples: n M2 / ((n - 1) W) = (v1 - v2)^2 / 2
  const double expected = 1e6 * (std::pow(kinetic_z(a) - kinetic_z(a2), 2) / 2 +
                                 std::pow(kinetic_z(e) - kinetic_z(e2), 2) / 2);
  const StaticVector<3> T = bunch_of({a, e, a2, lost(a2), e2}).get_bunch_temperature();
  EXPECT_EQ(T[0], 0.0);
  EXPECT_NEAR(T[2], expected, expected * 1e-12);
}

// A matrix read on one thread (constructed and filled in one pass) and on several gives
// the same particles, into an empty bunch and over a longer and a shorter one.
TEST(Bunch6d, PhaseSpaceInputIsTheSameOnOneThreadAndOnMany)
{
  // The seventh column is NaN in every third row, starting at row 0, so both ways of reading meet
  // NaN and finite entries side by side.
  MatrixNd M(1000, 7);
  for (Eigen::Index i = 0; i < M.rows(); ++i)
    M.row(i) << 0.1 * i, -0.2, 0.3, 0.01 * i, 5.0, 100.0 + i, (i % 3 ? double(i) : nan_);
  for (size_t before : {0, 400, 1500}) {
    auto read = [&](size_t threads) {
      const test_support::ThreadCount count(threads);
      // The bunch being overwritten has its own lost and expired particles, and its size decides
      // whether reading 1000 rows must grow or shrink it.
      Bunch6d b = varied_bunch(before);
      b.set_phase_space(M);
      return b;
    };
    const Bunch6d one = read(1), many = read(8);
    EXPECT_EQ(one.size(), 1000u) << before;
    EXPECT_TRUE(same_particles(one, many)) << before;
  }
}
