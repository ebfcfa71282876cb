/*
 * Tests a bunch held at one common time t, from its construction out of a position-based Bunch6d
 * to its statistics, loss handling and motion. Small helpers build particles and bunches by hand,
 * so the expected values can be worked out from a few round numbers. Motion is checked in three
 * forms: a drift changes positions and time, a kick changes momenta, and a force changes both.
 * Lost particles run through nearly every test, because they must stay in the list yet take no
 * part in means, start times or motion. Thread count tests compare whole bunches byte for byte
 * instead of within a tolerance.
 */
#include "beam/Bunch6dT.hh"
#include "support/test_support.hh"
#include "core/Settings.hh"

#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace bunch_test;

namespace {

// A particle at (X, Y, Z) moving along z with momentum Pz.
ParticleT particleT(double X, double Y, double Z, double Pz, int id = 0)
{
  // Positions and momenta alternate in the constructor, so the two zeros are Px and Py.
  ParticleT p(X, 0.0, Y, 0.0, Z, Pz);
  p.mass = proton;
  p.Q = 1.0;
  p.N = 1.0;
  p.set_id(id);
  return p;
}

// Works on its own copy of the particle, so the argument can be reused by the caller as an alive
// one.
ParticleT lostT(ParticleT p, double t = 1.5)
{
  p.lost_at(t);
  return p;
}

Bunch6dT bunchT_of(const std::vector<ParticleT> &ps, double t = 0.0)
{
  Bunch6dT b;
  b.append(ps);
  // Set after the append, so the bunch time is the one asked for whatever the particles carry.
  b.t = t;
  return b;
}

std::vector<int> ids_of(const std::vector<ParticleT> &ps)
{
  std::vector<int> ids;
  for (const ParticleT &p : ps)
    ids.push_back(p.get_id());
  return ids;
}

// Compares bytes because the time of loss of an alive particle is NaN, and NaN never equals itself
// under ==. It is also stricter than ==, since 0.0 and -0.0 count as different.
bool same_particles(const Bunch6dT &a, const Bunch6dT &b)
{
  if (a.size() != b.size() || std::memcmp(&a.t, &b.t, sizeof(double)) != 0)
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same_bytes(a.get_particle(i), b.get_particle(i)))
      return false;
  return true;
}

// Rejects the particles with an odd id; counts its calls from every thread.
struct EvenIds : ParticleSelector {
  // mutable because the selection operators are const, and atomic because worker threads may add
  // to it at the same moment.
  mutable std::atomic<size_t> calls{0};
  bool operator()(const Particle &p) const override { return ++calls, p.get_id() % 2 == 0; }
  bool operator()(const ParticleT &p) const override { return ++calls, p.get_id() % 2 == 0; }
};

} // namespace

TEST(Bunch6dT, EmptyBunch)
{
  const Bunch6dT b;
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.t, 0.0);
  EXPECT_EQ(b.coasting(), 0.0);
  EXPECT_EQ(b.get_S_mean(), 0.0);
  // With no particles the extremes keep the neutral start values of a minimum and a maximum, while
  // the mean is 0 and not 0/0.
  EXPECT_EQ(b.get_S_min(), inf);
  EXPECT_EQ(b.get_S_max(), -inf);
}

TEST(Bunch6dT, ConversionTurnsSlopesIntoMomenta)
{
  // Slopes are in mrad, so 1000 means Px equals Pz, and the total momentum of 100 splits into
  // 100/sqrt(2) for each.
  const Bunch6dT b(bunch_of({particle(1, 0, 2, 0, 0, 100), particle(0, 1000, 0, 0, 0, 100)}));
  EXPECT_EQ(b.get_particle(0).Px, 0.0);
  EXPECT_EQ(b.get_particle(0).Pz, 100.0);
  EXPECT_EQ(b.get_particle(0).X, 1.0);
  EXPECT_EQ(b.get_particle(0).Y, 2.0);
  EXPECT_NEAR(b.get_particle(1).Px, 100 / std::sqrt(2.0), 1e-12);
  EXPECT_NEAR(b.get_particle(1).Pz, 100 / std::sqrt(2.0), 1e-12);
}

TEST(Bunch6dT, ConversionForwardAndBackwardInTime)
{
  Particle lost = particle(0, 0, 0, 0, 7, 100);
  lost.lost_at(0.3);
  Particle decayed = particle(0, 0, 0, 0, 8, 100);
  // A lifetime of zero counts as lost even though lost_at was never called.
  decayed.lifetime = 0.0;
  Bunch6d b = bunch_of({particle(0, 0, 0, 0, 5, 100), lost, particle(0, 0, 0, 0, 9, 100), decayed}, 2.5);
  // Set to a nonzero length so that the zero expected after conversion shows that it isn't carried
  // over.
  b.set_coasting(3.0);

  // Forward in time the bunch starts at the earliest alive arrival, min(5, 9) = 5, and each
  // particle exists from its own arrival onwards. The lost particles take their own t, 7 and 8, as
  // time of loss; the 0.3 given to lost_at was a position. S = 2.5 m becomes Z = 2500 mm.
  const Bunch6dT forward(b);
  EXPECT_EQ(forward.t, 5.0);
  EXPECT_EQ(forward.coasting(), 0.0);
  EXPECT_EQ(forward.get_particle(0).t0, 5.0);
  EXPECT_EQ(forward.get_particle(2).t0, 9.0);
  EXPECT_EQ(forward.get_particle(2).t1, inf);
  EXPECT_EQ(forward.get_particle(1).t_lost, 7.0);
  EXPECT_EQ(forward.get_particle(3).t_lost, 8.0);
  EXPECT_TRUE(std::isnan(forward.get_particle(0).t_lost));
  EXPECT_EQ(forward.get_particle(0).Z, 2500.0);

  // Backward in time everything is mirrored: the start is the latest alive arrival, 9, and a
  // particle exists from -inf up to its own arrival. The NaN position leaves the choice of S to
  // the bunch.
  const Bunch6dT backward(b, nan_, true);
  EXPECT_EQ(backward.t, 9.0);
  EXPECT_EQ(backward.get_particle(0).t0, -inf);
  EXPECT_EQ(backward.get_particle(0).t1, 5.0);
  EXPECT_EQ(backward.get_particle(2).t1, 9.0);

  // An explicit position in metres replaces the S of the bunch: 1.25 gives 1250 mm and not 2500.
  EXPECT_EQ(Bunch6dT(b, 1.25).get_particle(0).Z, 1250.0);

  // With nobody alive the search for a start time finds nothing and keeps its initial value, inf
  // forward and -inf backward.
  const Bunch6d all_lost = bunch_of({lost});
  EXPECT_EQ(Bunch6dT(all_lost).t, inf);
  EXPECT_EQ(Bunch6dT(all_lost, 0.0, true).t, -inf);
}

// The start time and the loss of the particles that are not finite come from the pass
// that writes the particles, a chunk per thread: bad particles in several chunks, and the
// earliest and latest finite ones in others.
TEST(Bunch6dT, ConversionLosesTheParticlesThatAreNotFiniteAtTheStartOnAnyThreadCount)
{
  std::vector<Particle> ps;
  for (int i = 0; i < 1000; ++i)
    ps.push_back(particle(0, 0, 0, 0, 10.0 + 0.01 * i, 100));
  // The time of -inf would win the minimum if the search didn't skip values that are not finite.
  // The infinite x and NaN N sit in particles with ordinary times, so checking t alone isn't
  // enough.
  ps[3].t = nan_, ps[400].x = inf, ps[998].t = -inf, ps[620].N = nan_;
  // The other times run from 10 to 19.99, so these two must decide the start: 1 forward and 50
  // backward.
  ps[700].t = 1.0, ps[250].t = 50.0;
  ps[900].t = -5.0, ps[900].lost_at(0.3);   // lost already: neither starts the bunch nor moves
  const Bunch6d b = bunch_of(ps);
  const std::vector<size_t> bad{3, 400, 620, 998};
  for (size_t threads : {1, 4}) {
    const test_support::ThreadCount count(threads);
    for (bool backward : {false, true}) {
      const Bunch6dT T(b, nan_, backward);
      const double start = backward ? 50.0 : 1.0;
      EXPECT_EQ(T.t, start) << threads << " threads";
      for (size_t i : bad)
        EXPECT_EQ(T.get_particle(i).t_lost, start) << "particle " << i << ", " << threads << " threads";
      EXPECT_EQ(T.get_particle(900).t_lost, -5.0);
      // Four bad particles and the one lost beforehand leave 995 of the 1000.
      EXPECT_EQ(T.get_ngood(), 1000u - bad.size() - 1);
    }
  }
}

TEST(Bunch6dT, ConversionPlacedByAFrame)
{
  Particle p = particle(1, 0, 2, 0, 4, 100);
  // A spin along z makes a turn of the frame visible in Sx.
  p.Sz = 1.0;
  const Bunch6d b = bunch_of({p}, 7.0);

  // The origin of the frame, in mm, takes the place of the bunch position: Z is 10, not the 7000
  // that S = 7 m would give.
  const Bunch6dT shifted(b, Frame(StaticVector<3>(0, 0, 10)));
  EXPECT_EQ(shifted.get_particle(0).X, 1.0);
  EXPECT_EQ(shifted.get_particle(0).Y, 2.0);
  EXPECT_EQ(shifted.get_particle(0).Z, 10.0);
  EXPECT_EQ(shifted.t, 4.0);

  // A quaternion holds half the angle, so cos and sin of 45 degrees give a turn of 90 degrees
  // about y. It carries z onto x and x onto -z: the momentum ends up in Px, and the offset X = 1
  // gives Z = 10 - 1 = 9.
  const double c = std::cos(M_PI / 4), s = std::sin(M_PI / 4);
  const Bunch6dT turned(b, Frame(StaticVector<3>(0, 0, 10), Rotation(Quaternion(c, 0, s, 0))), true);
  const ParticleT &q = turned.get_particle(0);
  EXPECT_NEAR(q.Px, 100.0, 1e-12);
  EXPECT_NEAR(q.Pz, 0.0, 1e-12);
  EXPECT_NEAR(q.X, 0.0, 1e-12);
  EXPECT_NEAR(q.Y, 2.0, 1e-12);
  EXPECT_NEAR(q.Z, 9.0, 1e-12);
  EXPECT_NEAR(q.Sx, 1.0, 1e-12) << "the spin turns with the frame";
  // The last constructor argument asks for backward time, so the arrival 4 becomes the end of
  // existence.
  EXPECT_EQ(q.t1, 4.0);
}

TEST(Bunch6dT, ReferenceParticleFallsBackToTheAverageOfTheSelection)
{
  ParticleT out;
  // The first particle with id 0 is lost, and the alive one that shares its id is not taken
  // instead. The call returns false and fills out with the mean of the alive ones, (3 + 5) / 2 =
  // 4.
  const Bunch6dT b = bunchT_of({lostT(particleT(1, 0, 0, 100, 0)), particleT(3, 0, 0, 100, 0),
                                particleT(5, 0, 0, 100, 1)});
  EXPECT_FALSE(b.get_reference_particle(out));
  EXPECT_EQ(out.X, 4.0);
  EXPECT_EQ(out.t0, -inf);

  // The reference is found by its id and not by its place: id 0 stands second here and still wins.
  const Bunch6dT c = bunchT_of({particleT(1, 0, 0, 100, 2), particleT(3, 0, 0, 100, 0)});
  EXPECT_TRUE(c.get_reference_particle(out));
  EXPECT_EQ(out.X, 3.0);
  EXPECT_TRUE(b.get_reference_particle(out, EvenIds())) << "the selector decides, not the alive rule";
  EXPECT_EQ(out.X, 1.0);
}

TEST(Bunch6dT, MeanPositionTakesTheOffsetOnce)
{
  // Z is in mm and the results in metres: 1000 and 3000 average to 2.0, and the lost one at 9000
  // counts neither in the mean nor in the maximum.
  const Bunch6dT b = bunchT_of({particleT(0, 0, 1000, 100), particleT(0, 0, 3000, 100),
                                lostT(particleT(0, 0, 9000, 100))});
  EXPECT_DOUBLE_EQ(b.get_S_mean(), 2.0);
  // Longitudinal velocity as a fraction of c, momentum over total energy. Both alive particles
  // share it, so the expected shift for an offset of 50 reduces to 0.025 Vz.
  const double Vz = 100 / std::hypot(proton, 100.0);
  EXPECT_NEAR(b.get_S_mean(50.0), 2.0 - 50.0 / (1000.0 * 2 / Vz), 1e-12);
  EXPECT_EQ(b.get_S_min(), 1.0);
  EXPECT_EQ(b.get_S_max(), 3.0);
  // A particle at rest has no velocity to divide by, and the mean comes out as 0 although it sits
  // at 1 m.
  EXPECT_EQ(bunchT_of({particleT(0, 0, 1000, 0)}).get_S_mean(), 0.0);
}

TEST(Bunch6dT, RemoveLostParticles)
{
  Bunch6dT b = bunchT_of({particleT(0, 0, 0, 1, 0), lostT(particleT(0, 0, 0, 1, 1)), particleT(0, 0, 0, 1, 2),
                          lostT(particleT(0, 0, 0, 1, 3)), particleT(0, 0, 0, 1, 4)});
  std::vector<size_t> index;
  const std::vector<ParticleT> &lost = b.remove_lost_particles(&index);
  // Removal does not keep the order. The results match swapping each lost particle with the last
  // one not yet set aside: 1 changes places with 4, then 3 is already last, which leaves 0, 4, 2
  // in front and 3, 1 behind. Code that holds positions from before must go through index, which
  // gives the old place of each survivor.
  EXPECT_EQ(ids_of(b.get_particles()), (std::vector<int>{0, 4, 2}));
  EXPECT_EQ(ids_of(lost), (std::vector<int>{3, 1}));
  EXPECT_EQ(index, (std::vector<size_t>{0, 4, 2}));
  EXPECT_TRUE(b.remove_lost_particles().empty());

  ParticleT decayed = particleT(0, 0, 0, 1);
  decayed.lifetime = 0.0;
  EXPECT_EQ(bunchT_of({decayed}).get_nlost(), 1u);
}

TEST(Bunch6dT, DriftMovesAlongTheVelocity)
{
  // Time advances even when there is nothing to move, so empty bunches stay in step with others.
  Bunch6dT empty;
  empty.drift(3.0);
  EXPECT_EQ(empty.t, 3.0);

  Bunch6dT b = bunchT_of({particleT(0, 0, 0, 100), lostT(particleT(0, 0, 0, 100))}, 1.0);
  b.drift(10.0);
  const double E = std::hypot(proton, 100.0);
  // The path is velocity times time, Pz/E * 10, in mm because time is counted in mm/c.
  EXPECT_DOUBLE_EQ(b.get_particle(0).Z, 100 * 10.0 / E);
  // An infinite lifetime stays infinite however much time is taken off it.
  EXPECT_DOUBLE_EQ(b.get_particle(0).lifetime, inf);
  EXPECT_EQ(b.get_particle(1).Z, 0.0);
  EXPECT_EQ(b.t, 11.0);
}

TEST(Bunch6dT, KickChangesTheMomentaOfTheSelectedParticles)
{
  Bunch6dT b = bunchT_of({particleT(0, 0, 0, 100, 0), particleT(0, 0, 0, 100, 1), particleT(0, 0, 0, 100, 2)}, 4.0);
  // One row per particle and one column per force component. A kick adds F * dt / 1000 to the
  // momentum, so 1000 over a step of 2 gives 2.
  MatrixNd F = MatrixNd::Constant(3, 3, 1000.0);
  F(1, 0) = nan_;  // rejected by the selector: untouched
  F(2, 0) = nan_;
  EvenIds even;
  b.kick(F, 2.0, even);
  EXPECT_EQ(b.get_particle(0).Px, 2.0);
  EXPECT_EQ(b.get_particle(0).Pz, 102.0);
  // A kick acts at an instant: neither the positions nor the bunch time move.
  EXPECT_EQ(b.get_particle(0).Z, 0.0);
  EXPECT_TRUE(b.get_particle(1).is_valid());
  EXPECT_EQ(b.get_particle(1).Px, 0.0);
  // This particle is selected, so its NaN force marks it lost at the bunch time, 4.
  EXPECT_EQ(b.get_particle(2).t_lost, 4.0);
  // A lower bound, because the selector may be asked more than once about the same particle.
  EXPECT_GE(even.calls.load(), 3u);
  EXPECT_EQ(b.t, 4.0);

  // The copy already contains a lost particle, so a step of zero must leave that one alone too.
  const Bunch6dT before = b;
  b.kick(MatrixNd::Constant(3, 3, 5.0), 0.0);
  EXPECT_TRUE(same_particles(b, before));
}

TEST(Bunch6dT, ApplyForceOfZeroIsADrift)
{
  // One particle flies forward, one backward and one is lost, which covers both signs of Pz and
  // the case that must not move.
  const Bunch6dT original = bunchT_of({particleT(1, 2, 3, 100), particleT(0, 0, 0, -50), lostT(particleT(0, 0, 0, 1))}, 2.0);
  Bunch6dT pushed = original, drifted = original;
  pushed.apply_force(MatrixNd::Zero(3, 3), 5.0);
  drifted.drift(5.0);
  EXPECT_EQ(pushed.t, 7.0);
  for (size_t i = 0; i < 3; ++i) {
    // Compared within rounding because pushing with a zero force and drifting need not run the
    // same arithmetic.
    EXPECT_DOUBLE_EQ(pushed.get_particle(i).Z, drifted.get_particle(i).Z);
    EXPECT_DOUBLE_EQ(pushed.get_particle(i).lifetime, drifted.get_particle(i).lifetime);
  }

  Bunch6dT all_lost = bunchT_of({lostT(particleT(0, 0, 0, 1))});
  // Lost particles still need their row in the matrix, and the clock runs on although nobody is
  // alive.
  all_lost.apply_force(MatrixNd::Zero(1, 3), 5.0);
  EXPECT_EQ(all_lost.t, 5.0);

  Bunch6dT b = original;
  MatrixNd F = MatrixNd::Zero(3, 3);
  F(0, 0) = nan_;
  b.apply_force(F, 1.0);
  EXPECT_EQ(b.get_particle(0).t_lost, 2.0) << "marked at the time the step starts";
}

TEST(Bunch6dT, ForceMatricesTooSmallForTheBunchAreRefusedUntouched)
{
  const Bunch6dT original = bunchT_of({particleT(0, 0, 0, 100), particleT(0, 0, 0, 100)}, 1.0);
  // One matrix lacks a row for the second particle, the other lacks the third force component.
  for (const MatrixNd &F : std::vector<MatrixNd>{MatrixNd::Zero(1, 3), MatrixNd::Zero(2, 2)}) {
    Bunch6dT b = original;
    EXPECT_THROW(b.kick(F, 1.0), std::invalid_argument);
    EXPECT_THROW(b.apply_force(F, 1.0), std::invalid_argument);
    // Both refused calls act on the same bunch, so this also shows that neither moved its time
    // before throwing.
    EXPECT_TRUE(same_particles(b, original));
  }
}

TEST(Bunch6dT, ResultsDoNotDependOnTheThreadCount)
{
  Bunch6dT original;
  // 5003 leaves a remainder of 3 when divided by 8, so the particles can't be shared out equally
  // among eight threads.
  for (int i = 0; i < 5003; ++i) {
    ParticleT p = particleT(std::sin(i), std::cos(i), 0.01 * i, 50 + i % 97, i);
    p.Px = std::sin(3.0 * i);
    if (i % 13 == 0)
      p.lost_at(0.0);
    original.append(std::vector<ParticleT>{p});
  }
  MatrixNd F(original.size(), 3);
  // Particle 77 is alive, since 77 is not a multiple of 13. The kick skips it for its odd id, and
  // apply_force, which takes no selector here, then meets its NaN.
  for (Eigen::Index i = 0; i < F.rows(); ++i)
    F.row(i) << std::cos(0.1 * i), 0.5, (i == 77 ? nan_ : -2.0 * std::sin(0.3 * i));
  EvenIds even;
  // Every run starts from a fresh copy and takes the steps in the same order, so the thread count
  // is the only difference. The copies share one selector, whose counter plays no part in the
  // comparison.
  auto run = [&](size_t threads) {
    const test_support::ThreadCount count(threads);
    Bunch6dT b = original;
    b.drift(3.0);
    b.kick(F, 2.0, even);
    b.apply_force(F, 1.5);
    return b;
  };
  const Bunch6dT one = run(1), eight = run(8);
  EXPECT_TRUE(same_particles(one, eight));
}

TEST(Bunch6dT, DisplacedKeepsTheAliveParticlesMovedAndTurned)
{
  const Bunch6dT b = bunchT_of({particleT(1, 0, 5, 100), lostT(particleT(0, 0, 0, 100))}, 3.0);
  // Even a displacement of zero drops the lost particle, so the result can be shorter than the
  // source.
  const Bunch6dT copy = b.displaced(0, 0, 0);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.t, 3.0);
  EXPECT_EQ(b.displaced(0, 0, 0, 2.0).t, 5.0);

  // Angles are in mrad and the first one turns about z. The turn comes before the shift: (1, 0)
  // becomes (0, 1), then adding (1, 2) gives (1, 3), and Z is 5 + 3 = 8. Shifting first would give
  // X = -2.
  const Bunch6dT turned = b.displaced(1, 2, 3, 0, 1000 * M_PI / 2, 0, 0);
  const ParticleT &q = turned.get_particle(0);
  EXPECT_NEAR(q.X, 1.0, 1e-12);
  EXPECT_NEAR(q.Y, 3.0, 1e-12);
  EXPECT_NEAR(q.Z, 8.0, 1e-12);
  EXPECT_NEAR(q.Pz, 100.0, 1e-12);

  // The second angle turns about x and the third about y. These right-handed quarter turns send a
  // momentum along z to -y and to +x.
  const ParticleT about_x = b.displaced(0, 0, 0, 0, 0, 1000 * M_PI / 2, 0).get_particle(0);
  EXPECT_NEAR(about_x.Py, -100.0, 1e-12);
  const ParticleT about_y = b.displaced(0, 0, 0, 0, 0, 0, 1000 * M_PI / 2).get_particle(0);
  EXPECT_NEAR(about_y.Px, 100.0, 1e-12);

  EXPECT_EQ(bunchT_of({lostT(particleT(0, 0, 0, 1))}, 1.0).displaced(0, 0, 0, 4.0).size(), 0u);
}
