#include "core/Messages.hh"
#include "element/TransportTable.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "element_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using namespace element_test;
using Steps = std::vector<std::pair<int, int>>;

// The worked example: L = 1 m, nsteps 10, sc_nsteps 3, tt_nsteps 2.
std::shared_ptr<StraightElement> worked_example()
{
  auto e = std::make_shared<StraightElement>(1.0, 10);
  e->set_sc_nsteps(3);
  e->set_tt_nsteps(2);
  return e;
}

TEST(ElementTracking, WorkedExampleForward)
{
  auto engine = std::make_shared<RecordingEngine>();
  auto e = worked_example();
  e->set_sc_engine(engine);
  Beam beam = beam_of({electron()}, 5.0);
  const TransportTable table = e->track_beam(beam);
  EXPECT_EQ(e->steps, (Steps{{0, 3}, {3, 5}, {5, 6}, {6, 10}}));
  // Kicks at the entrance and at steps 3, 6 and 10; no sample at the entrance, the one at
  // the exit before the last kick.
  const std::vector<double> kicked_at{5.0, 5.3, 5.6, 6.0};
  ASSERT_EQ(engine->S.size(), kicked_at.size());
  for (size_t i = 0; i < kicked_at.size(); ++i)
    EXPECT_DOUBLE_EQ(engine->S[i], kicked_at[i]);
  ASSERT_EQ(table.bunch6d_rows.size(), 2u);
  EXPECT_DOUBLE_EQ(table.bunch6d_rows.front()[0].S, 5.5);
  EXPECT_DOUBLE_EQ(table.bunch6d_rows.back()[0].S, 6.0);
  EXPECT_DOUBLE_EQ(beam[0].S, 6.0);
}

TEST(ElementTracking, BackwardsAnEffectSeesPositionsFromTheExit)
{
  auto e = std::make_shared<StraightElement>(1.0, 10);
  e->set_cfx_nsteps(3);
  RecordingEffect effect;
  e->add_collective_effect(std::make_shared<RecordingEffect>(effect));
  Beam beam = beam_of({electron()}, 5.0);
  e->track_beam(beam, true);
  EXPECT_EQ(e->steps, (Steps{{10, 7}, {7, 4}, {4, 0}}));
  // Each effect is told the length its force acts over: half an interval at either end.
  const std::vector<RecordingEffect::Call> expected{{1000, -150}, {700, -300}, {400, -400}, {0, -150}};
  ASSERT_EQ(effect.calls->size(), expected.size());   // the clone shares the record
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_DOUBLE_EQ((*effect.calls)[i].S_mm, expected[i].S_mm) << i;
    EXPECT_DOUBLE_EQ((*effect.calls)[i].dS_mm, expected[i].dS_mm) << i;
  }
  EXPECT_DOUBLE_EQ(beam[0].S, 4.0);
}

TEST(ElementTracking, WithoutCountsOneStepAndNoSamples)
{
  auto e = std::make_shared<StraightElement>(2.0, 0);
  Beam beam = beam_of({electron(0.5)});
  beam.push_back(Bunch6d());   // a bunch without particles still moves
  beam[1].S = 1.0;
  const TransportTable table = e->track_beam(beam);
  EXPECT_EQ(e->steps, (Steps{{0, 1}}));
  EXPECT_TRUE(table.bunch6d_rows.empty());
  EXPECT_DOUBLE_EQ(beam[0].get_particle(0).x, 1.0);
  EXPECT_DOUBLE_EQ(beam[1].S, 3.0);
}

TEST(ElementTracking, EffectCountWithoutEffectsStillSetsTheSteps)
{
  auto e = std::make_shared<StraightElement>(1.0, 1);
  e->set_cfx_nsteps(4);
  Beam beam = beam_of({electron()});
  e->track_beam(beam);
  EXPECT_EQ(e->steps, (Steps{{0, 4}}));   // N = 4, no kick events in between
}

TEST(ElementTracking, TheTableHoldsTheStatisticsOfTheBunchWhereItWasTaken)
{
  const Beam start = beam_of({electron(0.5, -1.0), electron(-2.0, 0.3), electron(1.0, 1.0)}, 2.0);
  auto e = std::make_shared<StraightElement>(1.0, 4);
  e->set_tt_nsteps(2);
  Beam beam = start;
  const TransportTable table = e->track_beam(beam);
  ASSERT_EQ(table.bunch6d_rows.size(), 2u);
  Beam half = start;
  StraightElement(0.5).track_beam(half);
  const Bunch6d_info expected[] = {half[0].get_info(), beam[0].get_info()};
  size_t r = 0;
  for (const auto &row : table.bunch6d_rows) {
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(std::memcmp(&row[0], &expected[r++], sizeof(Bunch6d_info)), 0) << "row " << r;
  }
}

TEST(ElementTracking, WithoutAnyEngineTheKicksAreSkippedWithOneWarning)
{
  EngineGuard no_engine(nullptr);
  auto e = worked_example();
  Beam beam = beam_of({electron()});
  testing::internal::CaptureStderr();
  e->track_beam(beam);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string warning = "no space-charge engine is set";
  ASSERT_NE(err.find(warning), std::string::npos);
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos);
  EXPECT_DOUBLE_EQ(beam[0].S, 1.0);
}

TEST(ElementTracking, TheElementsOwnEngineGoesBeforeTheProcessWide)
{
  auto global = std::make_shared<RecordingEngine>(), own = std::make_shared<RecordingEngine>();
  EngineGuard guard(global);
  auto e = worked_example();
  Beam beam = beam_of({electron()});
  e->track_beam(beam);
  EXPECT_EQ(global->S.size(), 4u);
  e->set_sc_engine(own);
  e->track_beam(beam);
  EXPECT_EQ(own->S.size(), 4u);
  EXPECT_EQ(global->S.size(), 4u);
}

TEST(ElementTracking, ParticlesReturnedByAnEffectJoinTheirBunch)
{
  struct Case {
    size_t returned_bunches;
    size_t particles_after;
  };
  // With m = 1 the effect is called twice (entrance and exit): one particle each time.
  for (const Case c : {Case{1, 3}, Case{2, 1}}) {
    RecordingEffect effect;
    effect.emitted = Beam(c.returned_bunches, Bunch6d(), 0.0);
    effect.emitted[0].append(std::vector<Particle>{electron()});
    auto e = std::make_shared<StraightElement>(1.0, 1);
    e->set_cfx_nsteps(1);
    e->add_collective_effect(std::make_shared<RecordingEffect>(effect));
    Beam beam = beam_of({electron()});
    e->track_beam(beam);
    EXPECT_EQ(beam[0].size(), c.particles_after) << c.returned_bunches << " bunches returned";
  }
}

TEST(ElementTracking, AnEffectWithForcesOfTheWrongShapeEndsTracking)
{
  // One force row for a bunch of two particles: adding it would read beyond the matrix.
  class ShortForces : public RecordingEffect {
  public:
    std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ShortForces>(*this); }
    Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double, double, const ParticleSelector &) override
    {
      F.resize(beam.size());
      F[0] = MatrixNd(Eigen::Index(1), 3, 1.0);
      return Beam();
    }
  };
  auto e = std::make_shared<StraightElement>(1.0, 2);
  e->set_cfx_nsteps(1);
  e->add_collective_effect(std::make_shared<ShortForces>());
  Beam beam = beam_of({electron(), electron()});
  EXPECT_THROW(e->track_beam(beam), HLV::EXCEPTION);
  EXPECT_EQ(beam[0].get_particle(0).Pc, 100.0);   // nothing was kicked
}

TEST(ElementTracking, AFailureEndsTrackingWithTheBeamAsFarAsItGot)
{
  auto e = worked_example();
  e->set_sc_engine(std::make_shared<RecordingEngine>());
  e->throw_at = {5, 6};
  Beam beam = beam_of({electron(1.0)}, 5.0);
  try {
    e->track_beam(beam);
    FAIL() << "no exception";
  } catch (HLV::EXCEPTION value) {
    EXPECT_EQ(value, HLV::EXCEPTION_INVALID);
  }
  EXPECT_DOUBLE_EQ(beam[0].S, 5.5);
  EXPECT_DOUBLE_EQ(beam[0].get_particle(0).x, 0.5);
}

// A second run of one element while a run is in it (as from two beam lines sharing the
// element, tracked by two threads) would share the run's working storage: refused.
TEST(ElementTracking, ASecondRunWhileOneIsInTheElementIsRefused)
{
  class Reentering : public StraightElement {
  public:
    using StraightElement::StraightElement;
    HLV_CONCRETE_ELEMENT(Reentering)
    void track0_initialize(Beam &beam, bool backward) override
    {
      Beam other = beam;
      try {
        track_beam(other, backward);
      } catch (HLV::EXCEPTION value) {
        refused = value == HLV::EXCEPTION_INVALID;
      }
    }
    bool refused = false;
  };
  auto e = std::make_shared<Reentering>(1.0, 2);
  Beam beam = beam_of({electron(1.0)}, 5.0);
  HLV::error(0);
  testing::internal::CaptureStderr();
  e->track_beam(beam);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: Element::track_beam(): the element is being tracked by another run.\n");
  EXPECT_TRUE(e->refused);
  EXPECT_EQ(e->steps, (Steps{{0, 2}}));   // the first run alone went through
  EXPECT_DOUBLE_EQ(beam[0].S, 6.0);
  e->refused = false;
  e->track_beam(beam);   // the element is free again after the run
  EXPECT_TRUE(e->refused);
}

TEST(ElementTracking, ExitApertureLosesParticlesOnItsBoundary)
{
  auto e = std::make_shared<StraightElement>(2.0);
  e->set_aperture(0.001);                                               // 1 mm
  Beam beam = beam_of({electron(0.25), electron(0.5), electron(0.0)});   // 0.5, 1 mm at the exit
  beam[0].get_particle(2).lost_at(0.7);
  e->track_beam(beam);
  EXPECT_TRUE(beam[0].get_particle(0).is_valid());
  EXPECT_EQ(beam[0].get_particle(1).S_lost, 2.0);
  EXPECT_EQ(beam[0].get_particle(2).S_lost, 0.7);
  Beam back = beam_of({electron(-0.5)});
  e->track_beam(back, true);
  EXPECT_EQ(back[0].get_particle(0).S_lost, 0.0);
}

// NaN rows for particle `which` once the kick passes `S` (the bunch's lab S [m] for the
// engine, the effect's S_mm for the effect).
class NanEngine : public SpaceCharge {
public:
  double S = 5.25;
  void compute_force(MatrixNd &F, const Bunch6d &b, const ParticleSelector &) override
  {
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
    if (b.S > S)
      F.row(0).setConstant(std::nan(""));
  }
  void compute_force(MatrixNd &F, const Bunch6dT &b, const ParticleSelector &) override
  {
    F = MatrixNd(Eigen::Index(b.size()), 3, 0.0);
  }
};

class NanEffect : public RecordingEffect {
public:
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<NanEffect>(*this); }
  using RecordingEffect::compute_force;
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector) override
  {
    RecordingEffect::compute_force(F, beam, S_mm, dS_mm, selector);
    if (S_mm > 500.0)
      F[0].row(1).setConstant(std::nan(""));
    return Beam();
  }
};

// Inside the element's frame every loss is at the element-local S, as the exit aperture's
// are: the kicks' (0.3 and 0.6 m into an element entered at S = 5 m), and that of a particle
// whose coordinates are not finite when the first kick meets it (the entrance).
TEST(ElementTracking, KicksLoseParticlesAtTheElementLocalS)
{
  auto e = std::make_shared<StraightElement>(1.0, 10);
  e->set_sc_nsteps(10);
  e->set_cfx_nsteps(5);
  e->set_sc_engine(std::make_shared<NanEngine>());
  e->add_collective_effect(std::make_shared<NanEffect>());
  Beam beam = beam_of({electron(), electron(), electron(), electron()}, 5.0);
  beam[0].get_particle(2).N = std::nan("");
  e->track_beam(beam);
  EXPECT_DOUBLE_EQ(beam[0].get_particle(0).S_lost, 0.3);
  EXPECT_DOUBLE_EQ(beam[0].get_particle(1).S_lost, 0.6);
  EXPECT_EQ(beam[0].get_particle(2).S_lost, 0.0);
  EXPECT_TRUE(beam[0].get_particle(3).is_valid());
  EXPECT_DOUBLE_EQ(beam[0].S, 6.0);
}

} // namespace

// The report of a run: "none lost" only from the stepwise tracking of a kind that vouches
// for its count, with no particle lost and no kick; anything else may have lost.
TEST(ElementTracking, ALossReportSaysNoneLostOnlyWhenThatIsKnown)
{
  auto with_aperture = [](std::shared_ptr<Element> e) {
    e->set_aperture(0.001, 0.001, "rectangular");
    return e;
  };
  auto with_effect = [](std::shared_ptr<Element> e) {
    e->set_cfx_nsteps(1);
    e->add_collective_effect(std::make_shared<RecordingEffect>());
    return e;
  };
  // A subclass of a reporting kind that loses particles after its base's run.
  class Trimming : public Drift {
  public:
    using Drift::Drift;
    HLV_CONCRETE_ELEMENT(Trimming)
    TransportTable track_beam(Beam &beam, bool backward) override
    {
      TransportTable table = Drift::track_beam(beam, backward);
      beam[0].get_particles()[0].lost_at(get_length());
      return table;
    }
  };
  struct Case {
    const char *what;
    std::shared_ptr<Element> element;
    double xp;   // mrad: 2 leaves a 1 mm aperture inside 1 m
    bool none_lost;
  } cases[] = {
    {"drift", std::make_shared<Drift>(1.0), 2.0, true},
    {"drift losing at its aperture", with_aperture(std::make_shared<Drift>(1.0)), 2.0, false},
    {"quadrupole losing inside", with_aperture(std::make_shared<Quadrupole>(1.0, 0.0)), 2.0, false},
    {"quadrupole", std::make_shared<Quadrupole>(1.0, 0.0), 0.5, true},
    {"sector bend", std::make_shared<SBend>(1.0, 0.01, 1000.0), 0.0, true},
    {"drift with an effect", with_effect(std::make_shared<Drift>(1.0)), 0.0, false},
    {"a kind that does not vouch", std::make_shared<StraightElement>(1.0), 0.0, false},
    {"a subclass of a drift", std::make_shared<Trimming>(1.0), 0.0, false},
  };
  for (auto &c : cases) {
    Beam beam = beam_of({electron(c.xp), electron()}, 0.0);
    Element::LossReport report;
    report.none_lost = !c.none_lost;   // a stale value is overwritten
    c.element->track_beam_reporting(beam, false, report);
    EXPECT_EQ(report.none_lost, c.none_lost) << c.what;
  }
}

// The direct particle loop of a kind runs only for that kind: a subclass's own track0 is
// the one called.
TEST(ElementTracking, ASubclassOfABulkKindIsTrackedByItsOwnTrack0)
{
  class Shifting : public Drift {
  public:
    using Drift::Drift;
    HLV_CONCRETE_ELEMENT(Shifting)
    void track0(Particle &p, int i0, int i1, int N, size_t thread) const override
    {
      Drift::track0(p, i0, i1, N, thread);
      p.x += 1.0;
    }
  };
  Beam beam = beam_of({electron(), electron()}, 0.0);
  Shifting(1.0).track_beam(beam);
  EXPECT_EQ(beam[0].get_particles()[0].x, 1.0);
  EXPECT_EQ(beam[0].get_particles()[1].x, 1.0);
}
