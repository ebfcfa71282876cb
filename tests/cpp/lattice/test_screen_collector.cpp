/*
 * Checks that screen records come back ordered by the S at which they were taken, both from a
 * lattice's getters and from a collector fed by hand. The records are made by tracking beams
 * through short throwaway lines; the screens are then placed in another line, which gathers them
 * without being tracked itself.
 */
#include "lattice/ScreenCollector.hh"
#include "lattice/Lattice.hh"
#include "magnets/Drift.hh"
#include "magnets/Screen.hh"
#include "lattice_test_support.hh"

using namespace lattice_test;

namespace {

// A screen that has recorded a bunch at S [m]: tracked through [Drift(S), screen].
std::shared_ptr<Screen> recorded_at(double S, size_t nbunches = 1)
{
  auto screen = std::make_shared<Screen>();
  auto line = std::make_shared<Lattice>();
  line->append_ref(std::make_shared<Drift>(S));
  // The line shares the screen, so the record written during track is still there in the pointer
  // returned after the line is gone.
  line->append_ref(screen);
  Beam beam;
  for (size_t i = 0; i < nbunches; ++i)
    beam.push_back(one_particle(double(i)));
  line->track(beam);
  return screen;
}

} // namespace

TEST(ScreenCollector, OrderedByRecordedSEmptyRecordsFirst)
{
  // Placed: recorded at 2 m, recorded at 1 m (a train of three), never tracked, nested one
  // at 0.5 m.
  auto line = std::make_shared<Lattice>();
  auto nested = std::make_shared<Lattice>();
  nested->append_ref(recorded_at(0.5));
  line->append_ref(recorded_at(2.0));
  line->append_ref(recorded_at(1.0, 3));
  line->append_ref(std::make_shared<Screen>());
  line->append_ref(nested);

  const std::vector<Bunch6d> bunches = line->get_bunch_at_screens();
  ASSERT_EQ(bunches.size(), 4u);
  // Placement order would give 2, 1, 0, 0.5; the screen that was never tracked counts as S = 0 and
  // so comes first.
  const double S[] = {0.0, 0.5, 1.0, 2.0};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_DOUBLE_EQ(bunches[i].S, S[i]) << i;
  EXPECT_EQ(bunches[0].size(), 0u);
  EXPECT_EQ(bunches[2].size(), 1u);   // the first bunch of the train only

  const std::vector<Beam> beams = line->get_beam_at_screens();
  ASSERT_EQ(beams.size(), 4u);
  EXPECT_TRUE(beams[0].empty());
  EXPECT_EQ(beams[2].size(), 3u);
  EXPECT_DOUBLE_EQ(beams[3].front().S, 2.0);
}

TEST(ScreenCollector, EqualKeysKeepTheWalkOrderAndNanGoesLast)
{
  ScreenCollector collector(true);
  auto a = recorded_at(1.0), b = recorded_at(1.0), c = recorded_at(0.0);
  collector.visit(a.get());
  collector.visit(b.get());
  collector.visit(c.get());
  auto &bunches = collector.get_bunches();
  // get_bunches has already sorted the list, so index 0 is the record of c at S = 0; the edit goes
  // through a reference and therefore reaches the collector's next answer.
  bunches[0].S = std::numeric_limits<double>::quiet_NaN();
  bunches[0].append({bunch_test::particle(9, 0, 0, 0, 0, 1000)});   // marks a
  const std::vector<Bunch6d> sorted = collector.get_bunches();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_DOUBLE_EQ(sorted[0].S, 1.0);
  EXPECT_DOUBLE_EQ(sorted[1].S, 1.0);
  EXPECT_TRUE(std::isnan(sorted[2].S));
  EXPECT_EQ(sorted[2].size(), 2u);

  Lattice without_screens;
  without_screens.append_ref(std::make_shared<Drift>(1.0));
  EXPECT_TRUE(without_screens.get_bunch_at_screens().empty());
  EXPECT_TRUE(without_screens.get_beam_at_screens().empty());
}
