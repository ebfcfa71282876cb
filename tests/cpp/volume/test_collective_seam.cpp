// The collective kicks of every kind of run go through one seam: its run hooks, its shape
// check and its placement of a volume's element-frame forces, seen from an element run
// along S, a lattice's own effects and a volume run in time.
#include "element/CollectiveEffect.hh"
#include "lattice/Lattice.hh"
#include "magnets/Drift.hh"
#include "support/test_support.hh"
#include "volume/Volume.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr double PROTON = 938.27208816;

// Counts its run hooks (shared by its clones) and pushes every particle handed to it
// with `force` [MeV/m] along x; throws at the call numbered `throw_at` (0: never).
class HookEffect : public CollectiveEffect {
public:
  struct Log {
    int begun = 0, ended = 0, calls = 0;
    std::vector<CollectiveRun> runs;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  double force = 0.0;
  int throw_at = 0;
  size_t rows_short = 0;   // rows left out of every force matrix

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<HookEffect>(*this); }
  void begin_run(const CollectiveRun &run) override
  {
    ++log->begun;
    log->runs.push_back(run);
  }
  void end_run(const CollectiveRun &) noexcept override { ++log->ended; }
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double, double, const ParticleSelector &sel) override
  {
    fill(F, b, sel);
    return Bunch6d();
  }
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &b, double, const ParticleSelector &sel) override
  {
    fill(F, b, sel);
    return Bunch6dT();
  }

private:
  template <class BUNCH>
  void fill(MatrixNd &F, const BUNCH &b, const ParticleSelector &sel)
  {
    if (++log->calls == throw_at)
      throw std::runtime_error("the effect failed");
    F = MatrixNd::Zero(Eigen::Index(b.size() - std::min(rows_short, b.size())), 3);
    for (size_t i = 0; i < size_t(F.rows()); ++i)
      if (sel(b.get_particles()[i]))
        F(Eigen::Index(i), 0) = force;
  }
};

ParticleT proton_t(double Pz)
{
  ParticleT p;
  p.mass = PROTON, p.Q = 1, p.N = 1, p.Pz = Pz;
  return p;
}

Beam beam_of_one(double Pc)
{
  return Beam(bunch_test::bunch_of({bunch_test::particle(0, 0, 0, 0, 0, Pc)}));
}

std::shared_ptr<Volume> drift_volume(const HookEffect &effect, double dt_mm)
{
  auto drift = std::make_shared<Drift>(1.0);
  drift->add_collective_effect(std::make_shared<HookEffect>(effect));
  auto volume = std::make_shared<Volume>();
  volume->add(drift, 0, 0, 0);
  volume->dt_mm = dt_mm;
  volume->cfx_dt_mm = dt_mm;
  return volume;
}

BeamT train_of_one(double Pz)
{
  Bunch6dT bunch;
  bunch.append({proton_t(Pz)});
  return BeamT(bunch);
}

// Which kind of run tracks the effect, and whether the effect fails at its second call.
struct RunCase {
  const char *kind;
  bool fails;
};

} // namespace

TEST(CollectiveSeam, EveryRunCallsItsEffectsHooksOnceEachAlsoWhenItFails)
{
  const test_support::ThreadCount threads(3);
  for (const RunCase c : {RunCase{"element", false}, RunCase{"element", true}, RunCase{"lattice", false},
                          RunCase{"lattice", true}, RunCase{"volume", false}, RunCase{"volume", true}}) {
    HookEffect effect;
    effect.throw_at = c.fails ? 2 : 0;
    const std::string kind = c.kind;
    test_support::captured_errors([&] {
      if (kind == "element") {
        auto drift = std::make_shared<Drift>(2.0);
        drift->set_cfx_nsteps(4);
        drift->add_collective_effect(std::make_shared<HookEffect>(effect));
        Beam beam = beam_of_one(1000.0);
        try {
          drift->track_beam(beam);
        } catch (...) {
        }
      } else if (kind == "lattice") {
        auto lattice = std::make_shared<Lattice>();
        lattice->append(std::make_shared<Drift>(1.0));
        lattice->append(std::make_shared<Drift>(1.0));
        lattice->set_cfx_nsteps(2);
        lattice->add_collective_effect(std::make_shared<HookEffect>(effect));
        lattice->track(beam_of_one(1000.0));
      } else {
        auto volume = drift_volume(effect, 100.0);
        try {
          volume->track(train_of_one(1000.0));
        } catch (...) {
        }
      }
    });
    SCOPED_TRACE(std::string(c.kind) + (c.fails ? ", failing" : ""));
    EXPECT_GE(effect.log->calls, c.fails ? 2 : 1);
    EXPECT_EQ(effect.log->begun, 1);
    EXPECT_EQ(effect.log->ended, 1);
    ASSERT_EQ(effect.log->runs.size(), 1u);
    const CollectiveRun &run = effect.log->runs[0];
    EXPECT_EQ(run.domain, kind == "volume" ? CollectiveRun::IN_TIME : CollectiveRun::ALONG_S);
    EXPECT_EQ(run.nthreads, 3u);
    EXPECT_DOUBLE_EQ(run.length, kind == "volume" ? 1.0 : 2.0);
  }
}

// A force matrix with a row missing would be read beyond its end: both domains refuse it
// with the same error line.
TEST(CollectiveSeam, AForceMatrixOfTheWrongShapeIsAnErrorInBothDomains)
{
  HookEffect effect;
  effect.force = 1.0;
  effect.rows_short = 1;
  const char *line = "a collective effect returned forces of the wrong shape";

  auto drift = std::make_shared<Drift>(1.0);
  drift->set_cfx_nsteps(1);
  drift->add_collective_effect(std::make_shared<HookEffect>(effect));
  Beam beam = beam_of_one(1000.0);
  std::string along_s = test_support::captured_errors([&] { EXPECT_THROW(drift->track_beam(beam), HLV::EXCEPTION); });
  EXPECT_NE(along_s.find(line), std::string::npos) << along_s;

  auto volume = drift_volume(effect, 100.0);
  std::string in_time =
    test_support::captured_errors([&] { EXPECT_THROW(volume->track(train_of_one(1000.0)), HLV::EXCEPTION); });
  EXPECT_NE(in_time.find(line), std::string::npos) << in_time;
}

// A constant force F along x over the 1 m drift gives Px = F L / v, the flight time
// times the force, whatever the time step: the kicks at the steps where the particle
// stands on the entrance or exit plane count for the share of their interval spent
// inside.  At beta = 0.8 and dt = 10 mm/c the flight is exactly 125 steps; counting
// the exit step whole gave 125.5 steps' worth.
TEST(CollectiveSeam, AConstantForceInAVolumeGivesTheFlightTimeTimesTheForceForAnyStep)
{
  const double beta = 0.8, F = 0.1, P = PROTON * beta / std::sqrt(1.0 - beta * beta);
  const double expected = F * 1.0 / beta;   // MeV/c
  for (const double dt : {10.0, 7.0, 3.3, 25.0, 1.0}) {
    HookEffect effect;
    effect.force = F;
    auto volume = drift_volume(effect, dt);
    const BeamT out = volume->track(train_of_one(P));
    ASSERT_EQ(volume->get_beam_at_s1()[0].size(), 1u);
    const ParticleT &q = out[0].get_particles()[0];
    // The force changes the speed by a part in 10^9 over the flight.
    EXPECT_NEAR(q.Px / expected, 1.0, 2e-9) << "dt_mm = " << dt;
  }
}
