/*
 * Checks the two classes that users derive from: UserElement, whose track and btrack act on a
 * whole bunch, and UserField, whose get_field is integrated like a built-in field. In the first
 * case the tracking calls the override for each bunch and then moves S by the length itself. In
 * the second, the result is compared byte for byte with a ConstantField, and an exception thrown
 * inside get_field must come out of track_beam with its type intact.
 */
#include "element/ConstantField.hh"
#include "element/UserCodeFailure.hh"
#include "element/UserElement.hh"
#include "element/UserField.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <vector>

using namespace bunch_test;
using test_support::captured_errors;

namespace {

// Records the S at which each bunch reached it.
class Recorder : public UserElement {
public:
  using UserElement::UserElement;
  std::vector<double> forward, backward;
  void track(Bunch6d &b) override { forward.push_back(b.S); }
  void btrack(Bunch6d &b) override { backward.push_back(b.S); }
};

Beam three_bunches()
{
  Beam beam;
  for (double S : {0.0, 1.0, 2.0})
    beam.append(bunch_of({particle(0, 0, 0, 0, 0, 1000)}, S));
  return beam;
}

} // namespace

TEST(UserElement, EveryBunchIsTrackedInOrderThenMovedByTheLength)
{
  auto e = std::make_shared<Recorder>(0.5);
  e->set_tt_nsteps(4);
  Beam beam = three_bunches();
  const TransportTable table = e->track_beam(beam, false);
  // The recorded S values are those on entry; the 0.5 m is added after the call, so the last bunch
  // ends at 2.5.
  EXPECT_EQ(e->forward, (std::vector<double>{0.0, 1.0, 2.0}));
  EXPECT_EQ(beam[2].S, 2.5);
  // A user element gives no rows, even though four table steps were asked for.
  EXPECT_TRUE(table.bunch6d_rows.empty());
  e->track_beam(beam, true);
  // Backward tracking calls btrack before the length is taken off, so it sees the S values that
  // the forward pass left.
  EXPECT_EQ(e->backward, (std::vector<double>{0.5, 1.5, 2.5}));
  EXPECT_EQ(beam[0].S, 0.0);
}

TEST(UserElement, APlainOneSaysTrackMustBeOverriddenOnceAndStillAdvancesS)
{
  auto e = std::make_shared<UserElement>(2.0);
  Beam beam = three_bunches();
  // Three bunches are tracked, yet the message appears once.
  EXPECT_EQ(captured_errors([&] { e->track_beam(beam, false); }),
            "error: track(Bunch6d) must be overridden in UserElement subclass\n");
  EXPECT_EQ(beam[1].S, 3.0);
  EXPECT_EQ(beam[1].get_particles()[0].x, 0.0);
  EXPECT_EQ(std::dynamic_pointer_cast<UserElement>(e->clone())->get_length(), 2.0);
}

namespace {

class UniformBy : public UserField {
public:
  using UserField::UserField;
  Field get_field(double, double, double, double) const override
  {
    return Field(StaticVector<3>(0, 0, 0), StaticVector<3>(0, 0.1, 0));
  }
};

// Throws a script's failure once the particle has gone past z = 500 mm.
class FailingField : public UserField {
public:
  using UserField::UserField;
  Field get_field(double, double, double z, double) const override
  {
    // The field is 1000 mm long, so the failure comes partway through the integration, after some
    // steps have succeeded.
    if (z > 500.0)
      throw Failure();
    return Field(StaticVector<3>(0, 0, 0), StaticVector<3>(0, 0.1, 0));
  }
  struct Failure : UserCodeFailure {};
};

} // namespace

TEST(UserField, IsIntegratedOverItsOwnLengthLikeAConstantField)
{
  auto user = std::make_shared<UniformBy>(2.0);
  auto constant = std::make_shared<ConstantField>(2.0);
  constant->set_static_Bfield(0, 0.1, 0);
  // Both beams start from the same particle; b is copied before a is tracked.
  Beam a(bunch_of({particle(1, 2, 0, 0, 0, 100)})), b = a;
  user->track_beam(a, false);
  constant->track_beam(b, false);
  EXPECT_TRUE(same_bytes(a[0].get_particles()[0], b[0].get_particles()[0]));
  EXPECT_EQ(a[0].S, 2.0);
  auto copy = user->clone();
  EXPECT_NE(dynamic_cast<UserField *>(copy.get()), nullptr);
  EXPECT_EQ(copy->get_length(), 2.0);
}

TEST(UserField, AScriptFailurePassesThroughTheIntegratorAndTheTrackingAsItIs)
{
  // Each algorithm calls get_field from its own stepping code, so each one has to let the
  // exception through.
  for (const char *algorithm : {"rk2", "rkf45", "leapfrog"}) {
    auto field = std::make_shared<FailingField>(1.0);
    field->set_odeint_algorithm(algorithm);
    field->set_nsteps(4);
    const Particle start = particle(1, 2, 0, 0, 0, 100);
    Beam beam(bunch_of({start}));
    EXPECT_THROW(field->track_beam(beam, false), FailingField::Failure) << algorithm;
    // Stopped at the step that failed, not marked lost.
    EXPECT_TRUE(beam[0].get_particles()[0].is_valid()) << algorithm;
  }
}
