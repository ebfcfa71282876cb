/*
 * Builds trains from one small bunch and checks where each bunch ends up: along t for Beam, along
 * Z for BeamT. The sample holds a lost particle far from the alive ones, so a mean that counted it
 * would be visibly off. Further cases append bunches without alive particles, append a bunch that
 * the train itself owns, and convert a Beam to a BeamT with and without a frame.
 */
#include "beam/BeamT.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

using namespace bunch_test;

namespace {

// A particle at x, arriving at t.
Particle at(double x, double t) { return particle(x, 0.0, 0.0, 0.0, t, 100.0); }

// Alive particles at t = 1, 2, 6 (mean 3) and a lost one at t = 100.
Bunch6d train_bunch()
{
  Particle lost = at(0, 100.0);
  lost.lost_at(0.0);
  return bunch_of({at(0, 1.0), lost, at(1, 2.0), at(2, 6.0)}, 5.0);
}

Bunch6d all_lost()
{
  Bunch6d b = train_bunch();
  for (Particle &p : b.get_particles())
    p.lost_at(1.0);
  return b;
}

double alive_mean_t(const Bunch6d &b) { return b.get_average_particle().t; }

} // namespace

TEST(Beam, CountedConstructionSpacesAliveMeansAndLeavesLostParticles)
{
  // Copy i is shifted by 25 i, which puts the alive means at 3, 28 and 53. Counting the lost
  // particle would start them at 109 / 4 = 27.25.
  const Bunch6d b = train_bunch();
  const Beam beam(3, b, 25.0);
  ASSERT_EQ(beam.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(alive_mean_t(beam[i]), 3.0 + 25.0 * static_cast<double>(i));
    EXPECT_EQ(beam[i].get_particle(1).t, 100.0);
    EXPECT_EQ(beam[i].S, 5.0);
  }
  EXPECT_EQ(beam[0].get_particle(0).t, 1.0) << "the first bunch is never shifted";
  EXPECT_EQ(b.get_particle(0).t, 1.0) << "the caller's bunch is unchanged";
  EXPECT_TRUE(Beam(0, b, 25.0).empty());
  EXPECT_EQ(Beam(1, b, 25.0)[0].get_particle(2).t, 2.0);
}

TEST(Beam, SpacingRelativeToALastBunchWithoutAliveParticles)
{
  // A last bunch with no alive particle counts as mean 0, so the new mean is 0 + 10 and not 3 +
  // 10.
  Beam beam(all_lost());
  beam.append(train_bunch(), 10.0);
  EXPECT_DOUBLE_EQ(alive_mean_t(beam[1]), 10.0);

  beam.append(all_lost(), 10.0);
  beam.append(Bunch6d(), 10.0);
  EXPECT_EQ(beam[2].get_particle(0).t, 1.0) << "a bunch without alive particles is added unchanged";
  EXPECT_EQ(beam[3].size(), 0u);
}

TEST(Beam, CountedAppendOfOneOfItsOwnBunches)
{
  Beam beam(train_bunch());
  beam.append(4, beam[0], 2.0);  // growing the train moves beam[0]
  ASSERT_EQ(beam.size(), 5u);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_DOUBLE_EQ(alive_mean_t(beam[i]), 3.0 + 2.0 * static_cast<double>(i));
}

TEST(BeamT, SpacingAlongZ)
{
  Bunch6dT b(train_bunch(), 0.0);
  b.get_particle(2).Z = 30.0;  // alive Z: 0, 30, 0 (mean 10); lost at 0
  const BeamT beam(2, b, 5.0);
  EXPECT_DOUBLE_EQ(beam[1].get_average_particle().Z, 15.0);
  EXPECT_EQ(beam[1].get_particle(1).Z, 0.0) << "lost particles stay";
}

TEST(BeamT, PlainConversionKeepsEachBunchWhereItIs)
{
  EXPECT_TRUE(BeamT(Beam()).empty());
  Bunch6d far = train_bunch();
  far.S = 9.0;
  Beam beam(train_bunch());
  beam.append(far);
  const BeamT converted(beam);
  ASSERT_EQ(converted.size(), 2u);
  // S = 5 becomes Z = 5000 and S = 9 becomes Z = 9000: a factor of 1000, with no spacing added.
  EXPECT_EQ(converted[0].get_particle(0).Z, 5000.0);
  EXPECT_EQ(converted[1].get_particle(0).Z, 9000.0);
  EXPECT_EQ(converted[1].t, 1.0);
}

TEST(BeamT, FrameConversionAlignsLaterBunchesOnTheFirst)
{
  Bunch6d tilted = train_bunch();
  for (Particle &p : tilted.get_particles())
    p.x += 4.0;
  Beam beam(train_bunch());
  beam.append(tilted);
  const Frame frame(StaticVector<3>(0, 0, 3.0), Rotation(0.0, 0.2, 0.0));
  const BeamT converted(beam, frame);
  const Bunch6dT first(beam[0], frame);
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(converted[0].get_particle(0).Z, first.get_particle(0).Z) << "the first bunch does not move";
  EXPECT_NEAR(converted[1].get_average_particle().Z, converted[0].get_average_particle().Z, 1e-12);
  // Converted alone, the tilted bunch has another mean Z, because the rotation mixes x into Z; the
  // match above therefore comes from the alignment.
  EXPECT_NE(Bunch6dT(tilted, frame).get_average_particle().Z, first.get_average_particle().Z);
}
