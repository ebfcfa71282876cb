// Input that describes nothing is refused before a bunch changes: a drift that is not
// finite, a matrix too narrow to append, Twiss parameters that describe no beam.
#include "support/test_support.hh"
#include "beam/Bunch6dT.hh"
#include "beam/TwissBunch.hh"
#include "core/Messages.hh"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace bunch_test;

TEST(BunchRefusals, ADriftThatIsNotFiniteChangesNothing)
{
  // NaN needs its own case because it fails every ordered comparison, so a check against limits
  // alone would let it through.
  for (double step : {nan_, inf, -inf}) {
    Bunch6d b = bunch_of({particle(1, 2, 3, 4, 5, 100)}, 1.5);
    Bunch6dT bt(b);
    const Bunch6dT bt_before = bt;
    EXPECT_THROW(b.drift(step), std::invalid_argument);
    EXPECT_THROW(bt.drift(step), std::invalid_argument);
    // The position and the time are checked apart from the particles, as a drift could advance
    // them before it refuses.
    EXPECT_EQ(b.S, 1.5);
    EXPECT_EQ(bt.t, bt_before.t);
    EXPECT_TRUE(same_bytes(b.get_particle(0), particle(1, 2, 3, 4, 5, 100)));
    EXPECT_TRUE(same_bytes(bt.get_particle(0), bt_before.get_particle(0)));
  }
}

TEST(BunchRefusals, AMatrixWithoutTheSpeciesColumnsIsNotAppended)
{
  Bunch6d b(3);
  Bunch6dT bt(3);
  EXPECT_THROW(b.append(MatrixNd::Zero(2, 6)), std::invalid_argument);
  EXPECT_THROW(bt.append(MatrixNd::Zero(2, 7)), std::invalid_argument);
  // A matrix with no rows is accepted whatever its width, since it adds nothing.
  b.append(MatrixNd::Zero(0, 6));
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(bt.size(), 3u);
}

TEST(BunchRefusals, TwissParametersThatDescribeNoBeamGiveNoParticles)
{
  HLV::error(0);
  // Starts from a valid beam with one change applied and returns how many of the 50 particles were
  // made, so a refusal shows as 0.
  const auto made = [](auto change) {
    Bunch6d_twiss tw;
    tw.emitt_x = tw.emitt_y = 1.0;
    tw.beta_x = tw.beta_y = 5.0;
    change(tw);
    return Bunch6d(proton, 1e6, 1.0, 1000.0, tw, 50).size();
  };
  EXPECT_EQ(made([](Bunch6d_twiss &) {}), 50u);
  EXPECT_EQ(made([](Bunch6d_twiss &t) { t.emitt_x = t.beta_x = 0; }), 50u);   // no spread
  EXPECT_EQ(made([](Bunch6d_twiss &t) { t.beta_y = -1; }), 0u);
  // A zero beta is refused only together with a nonzero emittance; with both at zero, as above,
  // the plane simply has no spread.
  EXPECT_EQ(made([](Bunch6d_twiss &t) { t.beta_x = 0; }), 0u);
  EXPECT_EQ(made([](Bunch6d_twiss &t) { t.emitt_x = -1; }), 0u);
  EXPECT_EQ(made([](Bunch6d_twiss &t) { t.disp_px = nan_; }), 0u);
  EXPECT_EQ(made([](Bunch6d_twiss &t) { t.emitt_z = 1, t.beta_z = 0; }), 0u);
  // The same zero beta_z passes once sigma_pt states the momentum spread directly.
  EXPECT_EQ(made([](Bunch6d_twiss &t) { t.emitt_z = 1, t.beta_z = 0, t.sigma_pt = 2; }), 50u);
}
