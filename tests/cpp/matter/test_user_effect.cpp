/*
 * Drives the selector form of compute_force through small subclasses whose forces and returned
 * bunch are known beforehand. The base class passes the override a bunch of just the selected
 * particles, then spreads the returned rows over a matrix with one row per particle of the full
 * bunch. The bunch the override returns comes back to the caller even when its forces are refused.
 */
#include "matter/UserEffect.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

using namespace bunch_test;
using test_support::captured_errors;

namespace {

// Returns `rows` forces (row k = (k + 1, 0, 0)) and remembers what it was handed.
class Scripted : public UserEffect {
public:
  // A negative count means one row per particle handed over; any other value fixes the row count,
  // so a mismatch can be forced.
  explicit Scripted(int rows = -1) : rows(rows) {}
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<Scripted>(*this); }
  using UserEffect::compute_force;
  std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &bunch, double, double) override
  {
    // The copy has to come before the clear below, or the tests would find no particles in it.
    handed = bunch;
    const Eigen::Index n = rows < 0 ? Eigen::Index(bunch.size()) : rows;
    MatrixNd G = MatrixNd::Zero(n, 3);
    for (Eigen::Index k = 0; k < n; ++k)
      G(k, 0) = double(k + 1);
    const_cast<Bunch6d &>(bunch).get_particles().clear();   // never reaches the tracked bunch
    return {G, bunch_of({particle(9, 0, 0, 0, 0, 100)})};
  }
  int rows;
  Bunch6d handed;
};

// Chooses the first and the third particle.
class OddOnes : public ParticleSelector {
public:
  bool operator()(const Particle &p) const override { return p.x != 1.0; }
  using ParticleSelector::operator();
};

Bunch6d three()
{
  Bunch6d b = bunch_of({particle(0, 0, 0, 0, 0, 100), particle(1, 0, 0, 0, 0, 100), particle(2, 0, 0, 0, 0, 100)}, 4.0);
  b.set_coasting(7.0);
  return b;
}

} // namespace

TEST(UserEffect, TheScriptGetsTheChosenParticlesAndItsRowsLandOnThem)
{
  Scripted effect;
  const Bunch6d bunch = three();
  MatrixNd F;
  // The particles at x = 0 and x = 2 are handed over as rows 0 and 1, so their forces 1 and 2 land
  // in rows 0 and 2 of F.
  const Bunch6d added = effect.compute_force(F, bunch, 0.0, 1.0, OddOnes());
  ASSERT_EQ(effect.handed.size(), 2u);
  EXPECT_EQ(effect.handed.get_particles()[1].x, 2.0);
  EXPECT_EQ(effect.handed.S, 4.0);
  EXPECT_EQ(effect.handed.coasting(), 7.0);
  EXPECT_EQ(F.rows(), 3);
  EXPECT_EQ(F(0, 0), 1.0);
  EXPECT_EQ(F.row(1).norm(), 0.0);   // not chosen
  EXPECT_EQ(F(2, 0), 2.0);
  EXPECT_EQ(added.size(), 1u);
  EXPECT_EQ(bunch.size(), 3u);
}

TEST(UserEffect, ForcesOfTheWrongShapeAreRefusedWithTheBunchStillPassedOn)
{
  // Three rows fit the full bunch but not the two particles selected, and the latter count
  // decides.
  Scripted effect(3);
  MatrixNd F;
  Bunch6d added;
  EXPECT_EQ(captured_errors([&] { added = effect.compute_force(F, three(), 0.0, 1.0, OddOnes()); }),
            "error: in UserEffect() the returned force must be a 3-column matrix with as many rows as particles in "
            "the bunch\n");
  EXPECT_EQ(F.norm(), 0.0);
  EXPECT_EQ(added.size(), 1u);
}

TEST(UserEffect, WithoutAnOverrideItSaysSoAndGivesNoForce)
{
  struct Bare : UserEffect {
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<Bare>(*this); }
  } effect;
  MatrixNd F;
  const std::string err = captured_errors([&] { effect.compute_force(F, three(), 0.0, 1.0, ParticleSelector()); });
  // Matching at position 0 checks the prefix alone, so further error output may follow it.
  EXPECT_EQ(err.rfind("error: compute_force(Bunch6d, S_mm, dS_mm ) must be overridden in UserEffect subclass\n", 0), 0u);
  EXPECT_EQ(F.rows(), 3);
  EXPECT_EQ(F.norm(), 0.0);
}
