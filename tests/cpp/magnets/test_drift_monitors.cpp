/*
 * Tracks small bunches through drifts, beam position monitors and screens, and checks what the
 * monitors and screens have recorded afterwards. Some tests go through a lattice, which also gives
 * the elements their position S; others call track_beam on the element directly. An element that
 * is read after lattice tracking is added with append_ref, so that the test holds the same object
 * the lattice tracks. Positions are in mm, slopes in mrad and lengths in m, so a slope of 1 over 1
 * m moves a particle by 1 mm.
 */
#include "lattice/Lattice.hh"
#include "magnets/Bpm.hh"
#include "magnets/Drift.hh"
#include "magnets/Screen.hh"
#include "../lattice/lattice_test_support.hh"

#include <cmath>

using namespace lattice_test;
using bunch_test::particle;

TEST(Drift, TenDriftsOfOneMetre)
{
  auto lattice = std::make_shared<Lattice>();
  for (int i = 0; i < 10; ++i)
    lattice->append(std::make_shared<Drift>(1.0));
  const Bunch6d out = lattice->track(one_particle(0.0, 1.0));
  EXPECT_NEAR(out.get_particle(0).x, 10.0, 1e-9);
  // Ten drifts give eleven rows, one more than the number of elements.
  EXPECT_EQ(lattice->get_transport_table("%S")[0].rows(), 11);
}

// A beam centred at x = 1 mm with slope 2 mrad is at 2 mm in the middle of a 1 m monitor.
TEST(Bpm, RecordsTheCentreAtItsMiddle)
{
  auto bpm = std::make_shared<Bpm>(1.0);
  Lattice lattice;
  lattice.append_ref(bpm);
  lattice.track(bunch_test::bunch_of({particle(0.5, 2.0, 0.0, 0.0, 0.0, 1000.0),
                                      particle(1.5, 2.0, -1.0, 0.0, 0.0, 1000.0)}));
  const StaticVector<3> r = bpm->get_reading();
  EXPECT_NEAR(r[0], 2.0, 1e-9);
  EXPECT_NEAR(r[1], -0.5, 1e-9);
  EXPECT_DOUBLE_EQ(bpm->get_total_charge(), 2.0);
  EXPECT_EQ(bpm->get_tt_nsteps(), 0);   // its own count is back
  // The factors apply when the reading is taken, not during tracking: the recorded y of -0.5 reads
  // -1.5 with a factor of 3, and -1.0 once the single argument has set both planes to 2.
  bpm->set_scaling_factor(2.0, 3.0);
  EXPECT_NEAR(bpm->get_reading()[1], -1.5, 1e-9);
  bpm->set_scaling_factor(2.0);
  EXPECT_NEAR(bpm->get_reading()[1], -1.0, 1e-9);
}

TEST(Bpm, AskedForNoSamplesReturnsNone)
{
  Bpm bpm(1.0);
  Beam beam(one_particle(1.0));
  EXPECT_TRUE(bpm.track_beam(beam).bunch6d_rows.empty());
  bpm.set_tt_nsteps(5);
  EXPECT_EQ(bpm.track_beam(beam).bunch6d_rows.size(), 5u);
  EXPECT_EQ(bpm.get_tt_nsteps(), 5);
}

TEST(Bpm, AnEmptyBeamGivesNaN)
{
  Bpm bpm(1.0);
  Beam beam;
  bpm.track_beam(beam);
  // A beam without particles has no centre, and NaN keeps that apart from a beam centred at zero.
  EXPECT_TRUE(std::isnan(bpm.get_reading()[0]));
  EXPECT_TRUE(std::isnan(bpm.get_total_charge()));
}

TEST(Screen, RecordsTheWholeBeamByDefault)
{
  auto screen = std::make_shared<Screen>();
  Lattice lattice;
  lattice.append(std::make_shared<Drift>(1.0));
  lattice.append_ref(screen);
  lattice.track(bunch_test::bunch_of({particle(0.0, 1.0, 0, 0, 3.0, 1000.0), particle(2.0, 0, 0, 0, 5.0, 1000.0)}));
  const Bunch6d b = screen->get_bunch();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NEAR(b.get_particle(0).x, 1.0, 1e-9);
  EXPECT_DOUBLE_EQ(b.S, 1.0);
  // No reference time was given, so the screen has set its own while tracking.
  EXPECT_TRUE(screen->t0_is_set());
}

// A width of 2 mm keeps |x| <= 1 mm, the boundary included; a window keeps |t - t0| <= dt/2.
TEST(Screen, WindowsSelectAliveParticles)
{
  Screen screen;
  screen.set_width(0.002);
  Particle lost = particle(0.0, 0, 0, 0, 0, 1000.0);
  // This particle is on axis, well within the width, so only its loss can exclude it; an S_lost of
  // zero already counts as lost.
  lost.S_lost = 0.0;
  Beam beam(bunch_test::bunch_of({particle(1.0, 0, 0, 0, 0, 1000.0), particle(1.5, 0, 0, 0, 0, 1000.0), lost}));
  screen.track_beam(beam);
  ASSERT_EQ(screen.get_bunch().size(), 1u);
  EXPECT_EQ(beam[0].size(), 3u);   // the beam passes unchanged
  Screen timed;
  timed.set_t0(10.0);
  timed.set_time_window(2.0);
  // The window spans 9 to 11: the first particle sits on its edge and is kept, the second at 11.5
  // is dropped.
  Beam times(bunch_test::bunch_of({particle(0, 0, 0, 0, 9.0, 1000.0), particle(0, 0, 0, 0, 11.5, 1000.0)}));
  timed.track_beam(times);
  ASSERT_EQ(timed.get_bunch().size(), 1u);
  EXPECT_DOUBLE_EQ(timed.get_bunch().get_particle(0).t, 9.0);
}

TEST(Screen, AnEmptyBeamKeepsTheRecord)
{
  Screen screen;
  Beam beam(one_particle());
  screen.track_beam(beam);
  Beam none;
  screen.track_beam(none);
  EXPECT_EQ(screen.get_beam().size(), 1u);
}

// 1 m drift; nested [0.5 m, 0.2 m]; screen; 2 m drift.
TEST(Screen, PositionThroughANestedLattice)
{
  auto nested = std::make_shared<Lattice>();
  nested->append(std::make_shared<Drift>(0.5));
  nested->append(std::make_shared<Drift>(0.2));
  auto screen = std::make_shared<Screen>();
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Drift>(1.0));
  lattice->append_ref(nested);
  lattice->append_ref(screen);
  lattice->append(std::make_shared<Drift>(2.0));
  // The drifts before the screen add up to 1.0 + 0.5 + 0.2 = 1.7, including those inside the
  // nested lattice; the 2 m drift after it does not count. No tracking is needed for this.
  EXPECT_NEAR(screen->get_S(), 1.7, 1e-15);
}

// Screens and monitors are found inside nested lattices; records come sorted by S.
TEST(LatticeQueries, MonitorsScreensAndReferenceTimes)
{
  auto first = std::make_shared<Screen>(), second = std::make_shared<Screen>();
  auto nested = std::make_shared<Lattice>();
  nested->append(std::make_shared<Bpm>(0.0, 0.02));
  nested->append_ref(second);
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Bpm>(0.0, 0.01));
  lattice->append_ref(first);
  lattice->append(std::make_shared<Drift>(1.0));
  lattice->append_ref(nested);
  EXPECT_EQ(lattice->get_nbpms(), 2u);
  // Index 1 is the monitor inside the nested lattice, as the values follow the order of the
  // elements.
  EXPECT_DOUBLE_EQ(lattice->get_bpm_resolution()[1], 0.02);
  EXPECT_EQ(lattice->get_bunch_at_screens().size(), 2u);   // never tracked: empty bunches
  // The reference time set on the outer lattice must also reach the nested screen.
  lattice->set_t0(7.0);
  EXPECT_TRUE(first->t0_is_set() && second->t0_is_set());
  EXPECT_DOUBLE_EQ(second->get_t0(), 7.0);
  lattice->track(one_particle(0.0, 1.0));
  const auto bunches = lattice->get_bunch_at_screens();
  ASSERT_EQ(bunches.size(), 2u);
  EXPECT_DOUBLE_EQ(bunches[0].S, 0.0);
  // The nested screen lies behind the 1 m drift, and the zero-length monitors do not shift S.
  EXPECT_DOUBLE_EQ(bunches[1].S, 1.0);
  EXPECT_NEAR(bunches[1].get_particle(0).x, 1.0, 1e-9);
  EXPECT_EQ(lattice->get_beam_at_screens().size(), 2u);
}
