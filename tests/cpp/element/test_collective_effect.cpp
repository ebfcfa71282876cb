/*
 * Checks how an effect's forms of compute_force build on one another, and how an effect reaches
 * its element. The stub effect defines only the per-bunch overrides; the calls that take a whole
 * beam or return the forces come from the base class and end in those. Its force row is the same
 * for each selected particle, so a row's values tell whether the particle was selected.
 */
#include "element_fixtures.hh"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace element_test;

// A force of (1, 2, 3) MeV/m on every selected particle, through the base beam forms.
class ConstantEffect : public CollectiveEffect {
public:
  using CollectiveEffect::compute_force;
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ConstantEffect>(*this); }
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double, double, const ParticleSelector &selector) override
  {
    // Rows of unselected particles stay zero rather than being left out, so row i belongs to
    // particle i.
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
    for (size_t i = 0; i < b.size(); ++i)
      if (selector(b.get_particle(i)))
        F.row(Eigen::Index(i)) << 1.0, 2.0, 3.0;
    return Bunch6d();
  }
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &b, double, const ParticleSelector &) override
  {
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
    return Bunch6dT();
  }
};

// Selects every particle, lost or not.
class EveryParticle : public ParticleSelector {
public:
  bool operator()(const Particle &) const override { return true; }
  bool operator()(const ParticleT &) const override { return true; }
};

TEST(CollectiveEffect, TheBeamFormLeavesOneMatrixPerBunchWhateverFHeld)
{
  ConstantEffect effect;
  Beam beam = beam_of({electron(), electron()});
  beam.push_back(beam_of({electron()})[0]);
  for (size_t before : {0, 1, 5}) {
    // Starts with 0, 1 or 5 matrices of 7 x 2 filled with 9, so neither the count nor the shape
    // fits the two bunches; leftovers would show as wrong row counts or values.
    std::valarray<MatrixNd> F(MatrixNd(Eigen::Index(7), 2, 9.0), before);
    const Beam added = effect.compute_force(F, beam, 0.0, 1.0, ParticleSelector());
    EXPECT_EQ(added.size(), 2u);
    ASSERT_EQ(F.size(), 2u) << before;
    EXPECT_EQ(F[0].rows(), 2);
    EXPECT_EQ(F[1].rows(), 1);
    EXPECT_EQ(F[1](0, 2), 3.0);
  }
  std::valarray<MatrixNd> F(MatrixNd(1, 3), 3);
  EXPECT_EQ(effect.compute_force(F, Beam(), 0.0, 1.0, ParticleSelector()).size(), 0u);
  EXPECT_EQ(F.size(), 0u);
}

TEST(CollectiveEffect, TheScriptFormSelectsTheAliveParticles)
{
  ConstantEffect effect;
  Beam beam = beam_of({electron(), electron()});
  beam[0].get_particle(1).lost_at(0.0);
  std::valarray<MatrixNd> F;
  effect.compute_force(F, beam, 0.0, 1.0, EveryParticle());
  // Row 1 is the lost particle: the caller's selector accepts it here, while the form without a
  // selector below leaves its row at zero.
  EXPECT_EQ(F[0](1, 0), 1.0);
  const auto [forces, added] = effect.compute_force(beam[0], 0.0, 1.0);
  EXPECT_EQ(forces(0, 0), 1.0);
  EXPECT_EQ(forces(1, 0), 0.0);
  EXPECT_EQ(added.size(), 0u);
  EXPECT_TRUE(effect.element.expired());   // never attached
}

} // namespace

// An effect that needs its element reaches it only while the element exists: an effect
// never attached, or one whose element is gone, fails with one message.
TEST(CollectiveEffect, TheOwnerIsReachedWhileItExists)
{
  class OwnerLength : public ConstantEffect {
  public:
    // Without this override a clone would be a plain ConstantEffect, and the cast to OwnerLength
    // below would give null for it.
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<OwnerLength>(*this); }
    double owner_length() const { return lock_owner()->get_length(); }
  };
  const char *gone = "the element associated with this collective effect no longer exists";
  OwnerLength unattached;
  try {
    unattached.owner_length();
    ADD_FAILURE() << "no owner, no length";
  } catch (const std::logic_error &e) {
    EXPECT_STREQ(e.what(), gone);
  }
  auto element = std::make_shared<StraightElement>(2.5);
  element->add_collective_effect(std::make_shared<OwnerLength>());
  const auto attached = std::dynamic_pointer_cast<OwnerLength>(element->get_collective_effects()[0]);
  EXPECT_EQ(attached->owner_length(), 2.5);
  // The local pointer keeps the effect alive past its element, so only its link to the element
  // expires.
  element.reset();
  EXPECT_THROW(attached->owner_length(), std::logic_error);
}
