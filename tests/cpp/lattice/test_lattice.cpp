#include "core/Settings.hh"
#include "element/CollectiveEffect.hh"
#include "element/Interruption.hh"
#include "lattice/Lattice.hh"
#include "lattice/Lattice_claim.hh"
#include "lattice/Lattice_view.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "lattice_test_support.hh"

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace lattice_test;

namespace {

std::shared_ptr<Lattice> line_of(const std::vector<double> &lengths)
{
  auto lattice = std::make_shared<Lattice>();
  for (double L : lengths)
    lattice->append_ref(straight(L));
  return lattice;
}

// Records where the lattice applies its collective kicks: (S_mm, dS_mm) per call.
class RecordingEffect : public CollectiveEffect {
public:
  std::shared_ptr<std::vector<std::pair<double, double>>> calls = std::make_shared<std::vector<std::pair<double, double>>>();
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<RecordingEffect>(*this); }
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double S_mm, double dS_mm, const ParticleSelector &) override
  {
    calls->emplace_back(S_mm, dS_mm);
    F = MatrixNd::Zero(b.size(), 3);
    return Bunch6d();
  }
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &b, double, const ParticleSelector &) override
  {
    F = MatrixNd::Zero(b.size(), 3);
    return Bunch6dT();
  }
};

// An element that stops the run: the way a failed integration ends tracking.
class Failing : public Straight {
public:
  using Straight::Straight;
  HLV_CONCRETE_ELEMENT(Failing)
  TransportTable track_beam(Beam &beam, bool backward) override
  {
    Straight::track_beam(beam, backward);
    throw HLV::EXCEPTION_NUMERICAL;
  }
};

// The (S_mm, dS_mm) of every collective kick of one run of the lattice.
std::vector<std::pair<double, double>> collective_kicks(Lattice &lattice, int nsteps, bool backward)
{
  lattice.set_cfx_nsteps(nsteps);
  lattice.clear_collective_effects();
  lattice.add_collective_effect(std::make_shared<RecordingEffect>());
  auto calls = std::static_pointer_cast<RecordingEffect>(lattice.get_collective_effects().front())->calls;
  backward ? lattice.btrack(one_particle()) : lattice.track(one_particle());
  return *calls;
}

void expect_kicks(const std::vector<std::pair<double, double>> &calls,
                  const std::vector<std::pair<double, double>> &expected)
{
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(calls[i].first, expected[i].first, 1e-9) << i;
    EXPECT_NEAR(calls[i].second, expected[i].second, 1e-9) << i;
  }
}

} // namespace

TEST(LatticeTracking, TenDriftsMoveOneMradToTenMm)
{
  auto lattice = line_of(std::vector<double>(10, 1.0));
  const Bunch6d out = lattice->track(one_particle(0.0, 1.0));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out.get_particle(0).x, 10.0, 1e-12);
  EXPECT_DOUBLE_EQ(out.S, 10.0);
  // The default count -1: the incoming beam and one row after each element.
  const auto table = lattice->get_transport_table("%S %mean_x");
  ASSERT_EQ(table.size(), 1u);
  ASSERT_EQ(table[0].rows(), 11);
  EXPECT_NEAR(table[0](10, 1), 10.0, 1e-12);
}

TEST(LatticeTracking, BackwardTrackingUndoesForward)
{
  auto lattice = line_of({6, 1, 3});
  const Bunch6d there = lattice->track(one_particle(1.0, 2.0, -1.0, 0.5));
  const Bunch6d back = lattice->btrack(there);
  EXPECT_NEAR(back.get_particle(0).x, 1.0, 1e-12);
  EXPECT_NEAR(back.get_particle(0).y, -1.0, 1e-12);
  EXPECT_NEAR(back.get_particle(0).t, 0.0, 1e-9);
  EXPECT_NEAR(back.S, 0.0, 1e-12);
}

// Kick positions: 0 and the first element end at or beyond each multiple of L/N; lengths
// are half the distance between neighbouring kicks: 6, 1, 3 m with N = 3 kick at 0, 6, 7,
// 10 m with (6-0)/2, (7-0)/2, (10-6)/2, (10-7)/2.
TEST(LatticeTracking, CollectiveKicksAtElementBoundaries)
{
  expect_kicks(collective_kicks(*line_of({6, 1, 3}), 3, false), {{0, 3000}, {6000, 3500}, {7000, 2000}, {10000, 1500}});
}

// Backward, the kicks stand at the same S measured from the exit, with negated lengths.
TEST(LatticeTracking, BackwardKicksHaveNegativeLengths)
{
  expect_kicks(collective_kicks(*line_of(std::vector<double>(10, 1.0)), 2, true),
               {{10000, -2500}, {5000, -5000}, {0, -2500}});
}

// 0.1 m summed thirty times falls just below 3 m: the last kick is still reached.
TEST(LatticeTracking, LastKickReachedDespiteRounding)
{
  auto lattice = line_of(std::vector<double>(30, 0.1));
  EXPECT_EQ(collective_kicks(*lattice, 30, false).size(), 31u);
  EXPECT_EQ(collective_kicks(*lattice, 30, true).size(), 31u);
}

TEST(LatticeTracking, LatticeWithoutLengthHasNoLatticeKicks)
{
  EXPECT_TRUE(collective_kicks(*line_of({0, 0}), 2, false).empty());
}

TEST(LatticeTracking, BeamWithoutBunchesComesBackUnchanged)
{
  auto lattice = line_of({1, 1});
  lattice->track(one_particle());
  const Beam out = lattice->track(Beam());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(lattice->get_transport_table().empty());
  EXPECT_EQ(lattice->get_lost_particles().rows(), 0);
}

// The same aperture loss gives the same S_lost whether the element sits in the lattice
// directly or inside a nested lattice; the nested list is emptied.
TEST(LatticeTracking, NestedLossesAtTheSameS)
{
  auto narrow = straight(2.0);
  narrow->set_aperture(0.001, 0.001, "rectangular");   // |x| < 1 mm
  const Bunch6d bunch = one_particle(0.0, 1.0);   // x = 2 mm at the exit of the narrow one

  auto flat = line_of({1.5});
  flat->append(narrow);
  flat->track(bunch);
  const MatrixNd direct = flat->get_lost_particles();

  auto nested = line_of({0.5});
  nested->append(narrow);
  auto outer = line_of({1.0});
  outer->append_ref(nested);
  outer->track(bunch);
  const MatrixNd through = outer->get_lost_particles();
  ASSERT_EQ(direct.rows(), 1);
  ASSERT_EQ(through.rows(), 1);
  EXPECT_NEAR(direct(0, 6), 3.5, 1e-12);
  EXPECT_NEAR(through(0, 6), direct(0, 6), 1e-12);
  EXPECT_EQ(nested->get_lost_particles().rows(), 0);
}

// One interruption, reported once at the outermost run, which returns the beam tracked so
// far, back in the lattice frame although the nested element was displaced.
TEST(LatticeTracking, InterruptionEndsTheWholeRunOnce)
{
  auto nested = std::make_shared<Lattice>();
  nested->append_ref(straight(1.0));
  nested->append_ref(std::make_shared<Failing>(1.0));
  nested->append_ref(straight(1.0));
  auto outer = std::make_shared<Lattice>();
  outer->append_ref(straight(1.0));
  outer->append_ref(nested, 0.002, 0.0, 0.0);
  outer->append_ref(straight(1.0));
  ErrorLines errors;
  const Bunch6d out = outer->track(one_particle());
  EXPECT_EQ(errors.text(), "error: tracking is interrupted\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out.get_particle(0).x, 0.0, 1e-12);   // not left at -2 mm of the nested frame
  EXPECT_DOUBLE_EQ(out.S, 3.0);
}

TEST(LatticeStructure, AppendClonesAndAppendRefShares)
{
  auto d = straight(1.0);
  Lattice lattice;
  lattice.append(d);
  lattice.append(d);
  lattice.append_ref(d);
  lattice.append_ref(d);
  EXPECT_NE(lattice[0], lattice[1]);
  EXPECT_NE(lattice[0], d);
  EXPECT_EQ(lattice[2], d);
  EXPECT_EQ(lattice[3], d);
  EXPECT_THROW(lattice[-1], std::out_of_range);
  try {
    lattice[4];
  } catch (const std::out_of_range &e) {
    EXPECT_STREQ(e.what(), "error: index out of range");
  }
}

TEST(LatticeStructure, RemoveAndReplaceFirstPlacement)
{
  auto lattice = std::make_shared<Lattice>();
  auto a = straight(1.0), b = straight(2.0);
  a->set_name("a");
  lattice->append_ref(a, 0.001, 0.0, 0.0);
  lattice->append_ref(a);
  EXPECT_TRUE(lattice->replace_element(a.get(), b));
  EXPECT_EQ((*lattice)[0], b);
  EXPECT_EQ(b->get_name(), "a");
  EXPECT_EQ(b->get_offsets().origin[0], 1.0);   // the placement stays
  EXPECT_TRUE(lattice->remove_element(a.get()));
  EXPECT_FALSE(lattice->remove_element(a.get()));
  EXPECT_EQ(lattice->size(), 1u);
}

TEST(LatticeStructure, ALatticeCannotContainItself)
{
  auto a = std::make_shared<Lattice>();
  auto b = std::make_shared<Lattice>();
  a->append_ref(b);
  ErrorLines errors;
  b->append_ref(a);
  a->append_ref(a);
  a->append_ref(nullptr);
  EXPECT_EQ(b->size(), 0u);
  EXPECT_EQ(a->size(), 1u);
  EXPECT_NE(errors.text().find("a lattice cannot contain itself"), std::string::npos);
}

// Appending a lattice's own elements snapshots them: the line doubles once.
TEST(LatticeStructure, InsertOfItselfDoublesOnce)
{
  auto lattice = line_of({1, 2});
  lattice->insert_ref(lattice);
  lattice->insert(lattice);
  EXPECT_EQ(lattice->size(), 8u);
  EXPECT_DOUBLE_EQ(lattice->get_length(), 12.0);
  lattice->append(lattice);   // a copy of the lattice as it was
  EXPECT_EQ(lattice->size(), 9u);
  EXPECT_DOUBLE_EQ(lattice->get_length(), 24.0);
}

TEST(LatticeStructure, ClonesNameTheCopyAsParent)
{
  auto lattice = line_of({1, 2});
  auto copy = std::static_pointer_cast<Lattice>(lattice->clone());
  ASSERT_EQ(copy->size(), 2u);
  EXPECT_NE((*copy)[0], (*lattice)[0]);
  EXPECT_EQ((*copy)[1]->get_lattice(), copy);
  EXPECT_DOUBLE_EQ((*copy)[1]->get_S("entrance"), 1.0);
}

// A run refuses edits made from inside it (as from another thread while the Python lock
// is released) instead of changing the placements under the loop.
TEST(LatticeStructure, EditDuringARunIsRefused)
{
  class Editing : public Straight {
  public:
    std::shared_ptr<Lattice> target;
    HLV_CONCRETE_ELEMENT(Editing)
    TransportTable track_beam(Beam &beam, bool backward) override
    {
      target->append(std::make_shared<Straight>(1.0));
      return Straight::track_beam(beam, backward);
    }
  };
  auto lattice = std::make_shared<Lattice>();
  auto editing = std::make_shared<Editing>();
  editing->target = lattice;
  lattice->append_ref(editing);
  ErrorLines errors;
  lattice->track(one_particle());
  EXPECT_EQ(lattice->size(), 1u);
  EXPECT_NE(errors.text().find("Lattice::append(): the lattice is being tracked"), std::string::npos);
  editing->target.reset();
}

TEST(LatticeField, BothNeighboursContributeAtABoundary)
{
  class Uniform : public Straight {
  public:
    using Straight::Straight;
    HLV_CONCRETE_ELEMENT(Uniform)
    Field get_field(double, double, double z, double) const override
    {
      return Field(StaticVector<3>(z, 0, 0), StaticVector<3>(1, 0, 0));
    }
  };
  Lattice lattice;
  lattice.append(std::make_shared<Uniform>(1.0));
  lattice.append(std::make_shared<Uniform>(1.0));
  const auto EB = lattice.get_field(0, 0, 1000.0, 0);
  EXPECT_DOUBLE_EQ(EB.first[0], 1000.0);   // first at local z = 1000, second at 0
  EXPECT_DOUBLE_EQ(EB.second[0], 2.0);
}

// Drifts 1, 1, 1, 7 m.
TEST(LatticeStepCounts, RowsAndKicksHandedDownByLength)
{
  auto lattice = line_of({1, 1, 1, 7});
  auto counts = [&](int (Element::*get)() const) {
    std::vector<int> v;
    for (size_t i = 0; i < lattice->size(); ++i)
      v.push_back(((*lattice)[int(i)].get()->*get)());
    return v;
  };
  lattice->set_tt_nsteps(10);
  EXPECT_EQ(lattice->get_tt_nsteps(), 4);
  EXPECT_EQ(counts(&Element::get_tt_nsteps), (std::vector<int>{0, 0, 0, 4}));
  lattice->distribute_sc_nsteps(10);
  EXPECT_EQ(lattice->get_sc_nsteps(), 0);
  EXPECT_EQ(counts(&Element::get_sc_nsteps), (std::vector<int>{1, 1, 1, 7}));
  {
    ErrorLines errors;
    lattice->distribute_sc_nsteps(4);
    EXPECT_EQ(errors.text(), "error: Lattice::distribute_sc_kicks(N) requires N > Lattice::size().\n");
  }
  EXPECT_EQ(counts(&Element::get_sc_nsteps), (std::vector<int>{1, 1, 1, 7}));
  {
    ErrorLines errors;
    lattice->set_sc_nsteps(5);
    EXPECT_EQ(errors.text(), "error: Lattice::set_sc_nsteps(N) requires N <= Lattice::size(). If you need N > "
                             "size(), consider using Lattice::distribute_sc_nsteps(N) instead.\n");
  }
  lattice->set_sc_nsteps(4);
  EXPECT_EQ(counts(&Element::get_sc_nsteps), (std::vector<int>{0, 0, 0, 0}));
  lattice->set_tt_nsteps(-1);
  EXPECT_EQ(lattice->get_tt_nsteps(), -1);
}

TEST(LatticeView, TracksItsRangeOnly)
{
  auto lattice = line_of({1, 1, 1, 1, 1});
  Lattice_view view(lattice, (*lattice)[1], (*lattice)[3]);
  const Bunch6d out = view.track(one_particle(0.0, 1.0));
  EXPECT_NEAR(out.get_particle(0).x, 3.0, 1e-12);
  const auto table = view.get_transport_table("%S");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].rows(), 4);
  // The markers are gone: the whole lattice runs again.
  EXPECT_NEAR(lattice->track(one_particle(0.0, 1.0)).get_particle(0).x, 5.0, 1e-12);
}

TEST(LatticeView, MissingLatticeOrElement)
{
  {
    ErrorLines errors;
    Lattice_view view(nullptr, nullptr, nullptr);
    EXPECT_EQ(errors.text(), "error: invalid lattice\n");
    EXPECT_TRUE(view.track(Beam(one_particle())).empty());
    EXPECT_TRUE(std::isnan(view.autophase(one_particle())));
  }
  auto lattice = line_of({1, 1});
  ErrorLines errors;
  Lattice_view view(lattice, straight(1.0), (*lattice)[1]);
  EXPECT_EQ(errors.text(), "error: cannot find start element in lattice\n");
  EXPECT_NEAR(view.track(one_particle(0.0, 1.0)).get_particle(0).x, 0.0, 1e-15);
}

// Losses inside an aligned element behind a clean stretch of line (where the lattice
// trusts the elements' reports instead of searching the beam) are collected, each at the
// S of the loss.  Line: clean quadrupole 0-0.5 m, drift 0.5-1.5 m, the element 1.5-2.5 m,
// drift 2.5-3.5 m; the second particle is the one to lose, the first stays on axis.
TEST(LatticeTracking, LossesInsideAlignedElementsAreCollectedWhereTheyHappen)
{
  auto fenced = [](std::shared_ptr<Element> e, int nsteps) {
    e->set_aperture(0.001, 0.001, "rectangular");
    e->set_nsteps(nsteps);
    return e;
  };
  Particle backwards = bunch_test::particle(0.0, 0.0, 0.0, 0.0, 0.0, -1000.0);
  Particle short_lived = bunch_test::particle(0.0, 0.0, 0.0, 0.0, 0.0, 1000.0);
  short_lived.lifetime = 1500.0;   // mm/c: 938 per metre at 1 GeV/c, gone in the third element
  struct Case {
    const char *what;
    std::shared_ptr<Element> element;
    Particle loser;
    double S_lost;   // m, NaN: lost without a position (its proper time ran out)
  } cases[] = {
    {"exit aperture of a drift", fenced(std::make_shared<Drift>(1.0), 1), bunch_test::particle(0, 0.5, 0, 0, 0, 1000.0), 2.5},
    {"aperture inside a quadrupole", fenced(std::make_shared<Quadrupole>(1.0, 0.0), 10),
     bunch_test::particle(0, 0.6, 0, 0, 0, 1000.0), 1.7},
    {"no positive momentum", std::make_shared<Drift>(1.0), backwards, 0.5},
    {"proper time", std::make_shared<Drift>(1.0), short_lived, bunch_test::nan_},
  };
  for (const auto &c : cases) {
    auto lattice = std::make_shared<Lattice>();
    lattice->append_ref(std::make_shared<Quadrupole>(0.5, 0.0));
    lattice->append_ref(std::make_shared<Drift>(1.0));
    lattice->append_ref(c.element);
    lattice->append_ref(std::make_shared<Drift>(1.0));
    const Bunch6d out = lattice->track(bunch_test::bunch_of({bunch_test::particle(0, 0, 0, 0, 0, 1000.0), c.loser}));
    EXPECT_EQ(out.size(), 1u) << c.what;
    const MatrixNd lost = lattice->get_lost_particles();
    ASSERT_EQ(lost.rows(), 1) << c.what;
    if (std::isnan(c.S_lost))
      EXPECT_TRUE(std::isnan(lost(0, 6))) << c.what << ": " << lost(0, 6);
    else
      EXPECT_NEAR(lost(0, 6), c.S_lost, 1e-12) << c.what;
  }
}

namespace {

bool always_interrupt() { return true; }

// The check installed for the length of a test.
struct InterruptionCheckInstalled {
  explicit InterruptionCheckInstalled(HLV::InterruptionCheck check) { HLV::set_interruption_check(check); }
  ~InterruptionCheckInstalled() { HLV::set_interruption_check(nullptr); }
};

} // namespace

TEST(LatticeRuns, AnInterruptionEndsTheRunForItsCallerAndFreesTheLattice)
{
  auto line = std::make_shared<Lattice>();
  line->append(straight(1.0));
  {
    const InterruptionCheckInstalled check(&always_interrupt);
    EXPECT_THROW(line->track(one_particle()), TrackingInterrupted);
  }
  EXPECT_FALSE(line->is_being_tracked());
  EXPECT_DOUBLE_EQ(line->track(one_particle()).S, 1.0);
}

TEST(LatticeRuns, ARunRefusedByAnotherCallThrowsInsteadOfReturningTheBeam)
{
  auto line = std::make_shared<Lattice>();
  line->append(straight(1.0));
  const LatticeClaim held(*line, LatticeClaim::EDIT, nullptr);
  EXPECT_THROW(line->track(one_particle()), std::runtime_error);
  EXPECT_THROW(line->btrack(one_particle()), std::runtime_error);
}
