#include "volume/Volume.hh"

#include "beam/Statistics.hh"
#include "element/CollectiveEffect.hh"
#include "lattice/Lattice.hh"
#include "magnets/Bpm.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "magnets/Solenoid.hh"
#include "magnets/Screen.hh"
#include "support/test_support.hh"
#include "volume/ParticleSnapshot.hh"
#include "volume/volume_fixtures.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

using volume_test::UniformField;
constexpr double ELECTRON = 0.51099895;
constexpr double PROTON = 938.27208816;

ParticleT proton_at(double X, double Y, double Z, double Pz)
{
  ParticleT p;
  p.mass = PROTON;
  p.Q = 1;
  p.N = 1;
  p.X = X;
  p.Y = Y;
  p.Z = Z;
  p.Pz = Pz;
  return p;
}

std::shared_ptr<Volume> volume_with_drift(double L)
{
  auto v = std::make_shared<Volume>();
  v->add(std::make_shared<Drift>(L), 0, 0, 0);
  return v;
}

// Records the time steps it is called with; a force (1, 0, 0) in its element's frame on
// every particle it is given; on its first call it adds one particle at local (0, 0, 500).
class PushingEffect : public CollectiveEffect {
public:
  std::shared_ptr<std::vector<double>> steps = std::make_shared<std::vector<double>>();
  bool emit = false;

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<PushingEffect>(*this); }
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double, double, const ParticleSelector &) override
  {
    F = MatrixNd::Zero(Eigen::Index(b.size()), 3);
    return Bunch6d();
  }
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &b, double dt, const ParticleSelector &selector) override
  {
    steps->push_back(dt);
    F = MatrixNd::Zero(Eigen::Index(b.size()), 3);
    for (size_t i = 0; i < b.size(); ++i)
      if (selector(b.get_particle(i)))
        F(Eigen::Index(i), 0) = 1.0;
    Bunch6dT added;
    if (emit && steps->size() == 1) {
      ParticleT p = proton_at(0, 0, 500, 0);
      p.Px = -1000.0;   // lab +z once the element is turned
      added.append({p});
    }
    return added;
  }
};

// An electron of 10 MeV/c with xp 1 mrad through Drift(3) in a volume and in a lattice.
TEST(VolumeTrack, DriftAsInALattice)
{
  Particle e(0, 1, 0, 0, 0, 10);
  e.mass = ELECTRON;
  e.Q = -1;
  e.N = 1;
  Bunch6d in;
  in.append({e});
  in.S = 2.0;
  auto volume = volume_with_drift(3);
  const Bunch6d out = volume->track(in);
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Drift>(3));
  const Bunch6d ref = lattice->track(in);
  ASSERT_EQ(out.size(), 1u);
  const Particle &a = out.get_particle(0), &b = ref.get_particle(0);
  EXPECT_NEAR(a.x, 3.0, 1e-9 * 3);
  EXPECT_NEAR(a.x, b.x, 1e-9 * 3);
  EXPECT_NEAR(a.xp, b.xp, 1e-9);
  EXPECT_NEAR(a.t, b.t, 1e-9 * b.t);
  EXPECT_NEAR(a.Pc, 10.0, 1e-12);
  EXPECT_EQ(out.S, 5.0);
  EXPECT_EQ(in.get_particle(0).x, 0.0);   // the caller's bunch is untouched
}

// A particle crossing s1 in the middle of a cycle is recorded with its time on s1, and
// once only; with the default options the run goes on until the volume is empty.
TEST(VolumeTrack, ExitCrossingRefinedOntoThePlane)
{
  auto volume = volume_with_drift(1);
  volume->dt_mm = 7.0;
  ParticleT p = proton_at(0, 0, 0, 1000.0);
  const double beta = p.get_beta();
  Bunch6dT bunch;
  bunch.append({p});
  const Bunch6dT out = volume->track(bunch);
  const Beam &at_s1 = volume->get_beam_at_s1();
  ASSERT_EQ(at_s1.size(), 1u);
  ASSERT_EQ(at_s1[0].size(), 1u);
  EXPECT_NEAR(at_s1[0].get_particle(0).t, 1000.0 / beta, 1e-9);
  EXPECT_NEAR(at_s1[0].get_particle(0).x, 0.0, 1e-12);
  EXPECT_EQ(volume->get_beam_at_s0()[0].size(), 0u);
  EXPECT_GT(out.get_particle(0).Z, 1000.0);
}

// A screen with its reference time set (nothing to phase) at z [m] of the volume.
void add_timed_screen(Volume &volume, double z)
{
  auto screen = std::make_shared<Screen>();
  screen->set_t0(0.0);
  volume.add(screen, 0, 0, z);
}

// An electron at the origin with the momentum P [MeV/c].
ParticleT electron(double Px, double Py, double Pz)
{
  ParticleT e = proton_at(0, 0, 0, Pz);
  e.mass = ELECTRON;
  e.Q = -1;
  e.Px = Px;
  e.Py = Py;
  return e;
}

// The records of one particle's run at the exit plane and at the volume's screen; none
// unless it is recorded once at each.
std::vector<Particle> exit_and_screen_records(Volume &volume, const ParticleT &p)
{
  Bunch6dT bunch;
  bunch.append({p});
  volume.track(bunch);
  const Bunch6d exit = volume.get_bunch_at_s1(), at_screen = volume.get_screens()[0]->get_bunch();
  if (exit.size() != 1 || at_screen.size() != 1)
    return {};
  return {exit.get_particle(0), at_screen.get_particle(0)};
}

// An electron of 5 MeV/c with slopes of 2 and -1 mrad crosses a screen at 0.4 m and the
// exit plane of a 1 m drift on the planes, whatever the step and the length of the cycles
// (up to hundreds of steps past the plane when a cycle ends).
TEST(VolumeTrack, CrossingsOnThePlanesWhateverTheCycles)
{
  constexpr double INF = std::numeric_limits<double>::infinity();
  struct {
    const char *algorithm;
    double dt_mm, tt_dt_mm;
  } cases[] = {{"rk2", 1, 0},    {"leapfrog", 1, 0}, {"analytic", 1, 0}, {"rk4", 1, 500},
               {"rk2", 0.3, 0}, {"rk2", 7, 0},      {"rk2", INF, 0},     {"yoshida4", 2, 300}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " dt " + std::to_string(c.dt_mm) + " tt " + std::to_string(c.tt_dt_mm));
    auto volume = volume_with_drift(1);
    add_timed_screen(*volume, 0.4);
    volume->odeint_algorithm = c.algorithm;
    volume->dt_mm = c.dt_mm;
    volume->tt_dt_mm = c.tt_dt_mm;
    const double slope = std::sqrt(1.0 + 5e-6), Pz = 5.0 / slope;
    const ParticleT e = electron(0.002 * Pz, -0.001 * Pz, Pz);
    const double beta = e.get_beta();
    const std::vector<Particle> records = exit_and_screen_records(*volume, e);
    ASSERT_EQ(records.size(), 2u);
    for (const auto &[record, L] : {std::pair{records[0], 1000.0}, std::pair{records[1], 400.0}}) {
      EXPECT_NEAR(record.t, L * slope / beta, 1e-9);
      EXPECT_NEAR(record.x, 0.002 * L, 1e-9);
      EXPECT_NEAR(record.y, -0.001 * L, 1e-9);
      EXPECT_NEAR(record.xp, 2.0, 1e-9);
    }
  }
}

// An electron of 10 MeV/c in By = 0.1 T turns on a circle of radius r = 333.56 mm about
// (r, 0, 0): it crosses a screen at z = 100 mm and the exit plane at z = 200 mm where the
// circle meets them, at x = r - sqrt(r^2 - z^2) and the time r asin(z / r) / beta.
TEST(VolumeTrack, CrossingsOfACircleWhereItMeetsThePlanes)
{
  struct {
    const char *algorithm;
    double dt_mm, tt_dt_mm;
  } cases[] = {{"analytic", 1, 0}, {"analytic", 1, 150}, {"analytic", 0.7, 0}, {"rk8pd", 5, 0}, {"rk8pd", 0.5, 170}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + " dt " + std::to_string(c.dt_mm) + " tt " + std::to_string(c.tt_dt_mm));
    auto volume = std::make_shared<Volume>();
    volume->set_static_Bfield(0, 0.1, 0);
    volume->set_s0(0, 0, 0);
    volume->set_s1(0, 0, 0.2);
    add_timed_screen(*volume, 0.1);
    volume->odeint_algorithm = c.algorithm;
    volume->odeint_epsabs = 1e-12;
    volume->odeint_epsrel = 0.0;
    volume->dt_mm = c.dt_mm;
    volume->tt_dt_mm = c.tt_dt_mm;
    const ParticleT e = electron(0, 0, 10.0);
    const double r = 10.0 / 0.0299792458, beta = e.get_beta();
    const std::vector<Particle> records = exit_and_screen_records(*volume, e);
    ASSERT_EQ(records.size(), 2u);
    for (const auto &[record, z] : {std::pair{records[0], 200.0}, std::pair{records[1], 100.0}}) {
      EXPECT_NEAR(record.x, r - std::sqrt(r * r - z * z), 1e-9);
      EXPECT_NEAR(record.t, r * std::asin(z / r) / beta, 1e-9);
      EXPECT_NEAR(record.xp, 1000.0 * z / std::sqrt(r * r - z * z), 1e-9);
    }
  }
}

// With the default options an electron of 7 MeV/c leaves a quadrupole, a weak solenoid
// and a bend placed in a volume (between drifts that hold the solenoid's fringe field) as
// the lattice's maps move it, to 1e-4 of its offsets and slopes; of the slope it came in
// with (0.3 mrad in x) where the quadrupole turns it nearly parallel to the axis: 3e-8 rad,
// a few steps' worth of the drivers' 1e-8 of its momentum.  It crosses the bend without
// vertical slope: the bend's map does not lengthen the vertical drift of a path off the
// axis.
TEST(VolumeTrack, DefaultOptionsFollowTheMagnetMaps)
{
  constexpr double P = 7.0;
  struct {
    const char *name;
    std::shared_ptr<Element> magnet;
    double pad_m, yp;
  } cases[] = {{"quadrupole", std::make_shared<Quadrupole>(0.2, -P, 5.0), 0.1, -0.2},
               {"solenoid", std::make_shared<Solenoid>(0.5, 0.002, 0.005), 0.4, -0.2},
               {"bend", std::make_shared<SBend>(0.5, 0.2, -P), 0.1, 0.0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto line = std::make_shared<Lattice>();
    line->append(std::make_shared<Drift>(c.pad_m));
    line->append(c.magnet);
    line->append(std::make_shared<Drift>(c.pad_m));
    Particle e(0.2, 0.3, 0.1, c.yp, 0.0, P);
    e.mass = ELECTRON;
    e.Q = -1;
    e.N = 1;
    Bunch6d in;
    in.append({e});
    const Bunch6d ref = line->track(in);
    auto volume = std::make_shared<Volume>();
    volume->add(std::shared_ptr<const Lattice>(line), 0, 0, 0);
    const Bunch6d out = volume->track(in);
    ASSERT_EQ(out.size(), 1u);
    const Particle &a = out.get_particle(0), &b = ref.get_particle(0);
    EXPECT_NEAR(a.x, b.x, 1e-4 * std::fabs(b.x));
    EXPECT_NEAR(a.xp, b.xp, 1e-4 * std::max(std::fabs(b.xp), e.xp));
    EXPECT_NEAR(a.y, b.y, 1e-4 * std::fabs(b.y));
    EXPECT_NEAR(a.yp, b.yp, 1e-4 * std::max(std::fabs(b.yp), std::fabs(e.yp)));
  }
}

TEST(VolumeTrack, RefusedAndEmptyRuns)
{
  auto volume = volume_with_drift(1);
  Bunch6dT bunch;
  bunch.append({proton_at(0, 0, 0, 1000.0)});
  volume->track(bunch);
  ASSERT_FALSE(volume->get_beam_at_s1().empty());
  volume->dt_mm = 0.0;
  Bunch6dT out;
  const std::string errors = test_support::captured_errors([&] { out = volume->track(bunch); });
  EXPECT_NE(errors.find("dt_mm should be != 0. Tracking isn't performed."), std::string::npos) << errors;
  EXPECT_EQ(out.get_particle(0).Z, 0.0);
  EXPECT_TRUE(volume->get_beam_at_s1().empty());

  volume->dt_mm = 10.0;
  EXPECT_TRUE(volume->track(BeamT()).empty());
  EXPECT_TRUE(volume->track(Beam()).empty());
  EXPECT_TRUE(volume->get_beam_at_s1().empty());
}

// Options of one call, btrack's sign of dt_mm and the element list come back also when
// the field throws.
TEST(VolumeTrack, SettingsRestoredOnEveryExit)
{
  auto volume = volume_with_drift(1);
  auto failing = std::make_shared<UniformField>(StaticVector<3>(), StaticVector<3>());
  failing->throws = true;
  failing->length = 0.2;
  volume->add_ref(failing, 0, 0, 0);
  volume->add(std::make_shared<Screen>(), 0, 0, 0.2);
  volume->dt_mm = -5.0;
  TrackingOptions options;
  options.dt_mm = 3.0;
  options.t_max_mm = 100.0;
  options.odeint_algorithm = "rk4";
  Bunch6dT bunch;
  bunch.append({proton_at(0, 0, 0, 1000.0)});
  const size_t n = volume->size();
  EXPECT_THROW(volume->track(bunch, options), std::runtime_error);
  EXPECT_EQ(volume->dt_mm, -5.0);
  EXPECT_EQ(volume->odeint_algorithm, "rk2");
  EXPECT_EQ(volume->t_max_mm, std::numeric_limits<double>::infinity());
  EXPECT_EQ(volume->size(), n);
  EXPECT_EQ(volume->get_screens().size(), 1u);
  EXPECT_FALSE(volume->is_being_tracked());
  EXPECT_THROW(volume->btrack(bunch), std::runtime_error);
  EXPECT_EQ(volume->dt_mm, 5.0);
  failing->throws = false;
  volume->btrack(bunch, options);
  EXPECT_EQ(volume->dt_mm, 5.0);
  EXPECT_EQ(volume->get_screens().size(), 1u);
}

// From t = 0 with dt_mm 10, wp_dt_mm 100 and t_max_mm 500: six snapshot files.
TEST(VolumeTrack, SnapshotsAlongTheRun)
{
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("hlv_volume_wp_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto volume = volume_with_drift(10);
  volume->dt_mm = 10;
  volume->wp_dt_mm = 100;
  volume->t_max_mm = 500;
  volume->wp_basename = (dir / "watch beam").string();
  Bunch6dT bunch;
  bunch.append({proton_at(0, 0, 0, 1000.0)});
  volume->track(bunch);
  std::vector<std::string> names;
  for (const auto &f : fs::directory_iterator(dir))
    names.push_back(f.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i)
    expected.push_back(fs::path(snapshot_file_name("watch beam", i, false)).string());
  EXPECT_EQ(names, expected);
  fs::remove_all(dir);
}

// The first collective-effect kick is a half kick; kicks and steps follow the schedule;
// 3 particles on 8 threads record each exit crossing once.
TEST(VolumeTrack, KickScheduleAndCrossingsOnManyThreads)
{
  const test_support::ThreadCount threads(8);
  auto volume = volume_with_drift(1);
  volume->dt_mm = 10;
  volume->cfx_dt_mm = 30;
  volume->tt_dt_mm = 50;
  volume->set_length(1.0);
  PushingEffect effect;
  volume->add_collective_effect(std::make_shared<PushingEffect>(effect));
  Bunch6dT bunch;
  for (int i = 0; i < 3; ++i) {
    ParticleT p = proton_at(i, 0, 0, 1000.0 * (i + 1));
    p.set_id(i);
    bunch.append({p});
  }
  volume->track(bunch);
  const auto &steps = *effect.steps;
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front(), 15.0);
  EXPECT_EQ(steps[1], 30.0);
  const Bunch6d &exit = volume->get_beam_at_s1()[0];
  ASSERT_EQ(exit.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(exit.get_particle(size_t(i)).get_id(), i);
}

// A force (1, 0, 0) in an element whose x axis points along lab -z acts as (0, 0, -1);
// the particle an effect adds appears after the kick and crosses a screen as the others.
TEST(VolumeTrack, ElementForcesInTheLabFrame)
{
  auto volume = std::make_shared<Volume>();
  auto turned = std::make_shared<Drift>(1.0);   // along lab +x once turned
  PushingEffect effect;
  effect.emit = true;
  turned->add_collective_effect(std::make_shared<PushingEffect>(effect));
  volume->add(turned, 0, 0, 0, 0, 0, std::numbers::pi / 2);
  // A screen with its t0 leaves nothing to autophase: the effect sees this run's kicks only.
  auto timed_screen = std::make_shared<Screen>();
  timed_screen->set_t0(0.0);
  volume->add(timed_screen, 0, 0, 0.25);
  volume->set_s0(0, 0, -0.1);
  volume->set_s1(0, 0, 1);
  volume->dt_mm = 100;
  volume->cfx_dt_mm = 100;
  volume->t_max_mm = 400;
  Bunch6dT bunch;
  bunch.append({proton_at(500, 0, 0, 1000.0)});
  const Bunch6dT out = volume->track(bunch);
  ASSERT_EQ(out.size(), 2u);
  // Half kick, three full kicks, closing half kick over 100 mm/c each: -0.4 MeV/c in all.
  EXPECT_NEAR(out.get_particle(0).Pz, 1000.0 - 0.4, 1e-9);
  EXPECT_NEAR(out.get_particle(0).Px, 0.0, 1e-12);
  // The added particle missed the first (half) kick: created with Pz 1000 at X = 500.
  EXPECT_NEAR(out.get_particle(1).Pz, 1000.0 - 0.35, 1e-9);
  EXPECT_NEAR(out.get_particle(1).X, 500.0, 1e-9);
  const Bunch6d screen = volume->get_screens()[0]->get_bunch();
  EXPECT_EQ(screen.size(), 2u);
}

// A particle lost before the run and one lost at the aperture during it both leave the
// bunch for the lost list, in any bunch of a train and on any thread count; a bunch
// without losses keeps all of its particles.
TEST(VolumeTrack, LossesOfEveryOriginAreCollected)
{
  auto volume = volume_with_drift(1);
  volume->set_aperture(0.002, 0.002, "circular");
  volume->dt_mm = 50;
  volume->t_max_mm = 500;
  auto bunch_of = [](std::initializer_list<std::pair<double, int>> xs_ids) {
    Bunch6dT b;
    for (const auto &[X, id] : xs_ids) {
      ParticleT p = proton_at(X, 0, 0, 1000.0);
      p.set_id(id);
      b.append({p});
    }
    return b;
  };
  BeamT train;
  train.push_back(bunch_of({{0, 0}, {0.5, 1}}));
  train.push_back(bunch_of({{0, 2}, {3, 3}, {0.5, 4}, {0.2, 5}}));
  train.push_back(bunch_of({{0.1, 6}}));
  train[1].get_particle(2).lost_at(-1.0);
  for (size_t n : {size_t(1), size_t(3)}) {
    const test_support::ThreadCount threads(n);
    const BeamT out = volume->track(train);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].size(), 2u);
    ASSERT_EQ(out[1].size(), 2u);
    EXPECT_EQ(out[1].get_particle(0).get_id(), 2);
    EXPECT_EQ(out[1].get_particle(1).get_id(), 5);
    EXPECT_EQ(out[2].size(), 1u);
    const auto &lost = volume->get_lost_particles_list();
    std::vector<int> ids;
    for (const ParticleT &p : lost)
      ids.push_back(p.get_id());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{3, 4}));
  }
}

// A run without an end time goes on while a particle is inside or still to come, and
// records every particle once, in particle order, at the plane it leaves by: those
// moving on at the exit, those moving back at the entrance, one created late as well.
TEST(VolumeTrack, EveryParticleRecordedOnceWhereItLeaves)
{
  auto volume = volume_with_drift(1);
  volume->dt_mm = 40;
  Bunch6dT bunch;
  constexpr int N = 1001;
  for (int i = 0; i < N; ++i) {
    ParticleT p = proton_at(0.01 * (i % 13), 0, 1.0 + 0.99 * i, i % 3 == 0 ? -800.0 : 800.0 + i);
    p.set_id(i);
    bunch.append({p});
  }
  bunch.get_particle(N - 1).t0 = 2000.0;   // created long after the others have left
  for (size_t n : {size_t(1), HLV::max_number_of_threads}) {
    const test_support::ThreadCount threads(n);
    const Bunch6dT out = volume->track(bunch);
    EXPECT_GE(out.t, 2000.0);
    for (const auto &[recorded, backwards] : {std::pair{volume->get_bunch_at_s1(), false},
                                              std::pair{volume->get_bunch_at_s0(), true}}) {
      std::vector<int> expected;
      for (int i = 0; i < N; ++i)
        if ((i % 3 == 0) == backwards)
          expected.push_back(i);
      std::vector<int> ids;
      for (size_t k = 0; k < recorded.size(); ++k)
        ids.push_back(recorded.get_particle(k).get_id());
      EXPECT_EQ(ids, expected) << (backwards ? "entrance" : "exit") << ", " << n << " threads";
    }
  }
}

// The same run on 1, 3 and all threads gives the same bits.
TEST(VolumeTrack, BitIdenticalForAnyThreadCount)
{
  auto volume = volume_with_drift(0.5);
  auto field = std::make_shared<UniformField>(StaticVector<3>(1e5, 0, 2e6), StaticVector<3>(0.001, 0.01, 0.02));
  field->length = 0.5;
  volume->add(field, 0, 0, 0);
  volume->dt_mm = 20;
  volume->odeint_algorithm = "rkf45";
  volume->set_aperture(0.0015, 0.0015, "circular");
  Bunch6dT bunch;
  for (int i = 0; i < 97; ++i) {
    ParticleT p = proton_at(0.1 * (i % 10) - 0.5, 0.05 * (i % 7), 0.3 * i, 300.0 + i);
    p.Px = 0.5 * (i % 5) - 1;
    p.t0 = 2.0 * (i % 4);
    bunch.append({p});
  }
  std::vector<Bunch6dT> finals;
  std::vector<Bunch6d> exits;
  std::vector<size_t> losses;
  for (size_t n : {size_t(1), size_t(3), HLV::max_number_of_threads}) {
    const test_support::ThreadCount threads(n);
    finals.push_back(volume->track(bunch));
    exits.push_back(volume->get_bunch_at_s1());
    losses.push_back(volume->get_lost_particles_list().size());
  }
  ASSERT_GT(losses[0], 0u);
  ASSERT_LT(losses[0], 97u);
  ASSERT_GT(exits[0].size(), 0u);
  for (size_t k = 1; k < finals.size(); ++k) {
    EXPECT_EQ(losses[k], losses[0]);
    ASSERT_EQ(finals[k].size(), finals[0].size());
    for (size_t i = 0; i < finals[0].size(); ++i) {
      EXPECT_EQ(finals[k].get_particle(i).X, finals[0].get_particle(i).X);
      EXPECT_EQ(finals[k].get_particle(i).Pz, finals[0].get_particle(i).Pz);
    }
    ASSERT_EQ(exits[k].size(), exits[0].size());
    for (size_t i = 0; i < exits[0].size(); ++i) {
      EXPECT_EQ(exits[k].get_particle(i).x, exits[0].get_particle(i).x);
      EXPECT_EQ(exits[k].get_particle(i).t, exits[0].get_particle(i).t);
    }
  }
}

} // namespace

namespace {

Bunch6d one_proton(double xp, double S = 0.0)
{
  Particle p(0, xp, 0, 0, 0, 1000.0);
  p.mass = PROTON;
  p.Q = 1;
  p.N = 1;
  Bunch6d b;
  b.append({p});
  b.S = S;
  return b;
}

// A volume inside a lattice: the particle leaves it as it leaves the same drifts, and the
// bunches recorded by the volume carry the lattice's S.
TEST(VolumeTrack, VolumeInsideALattice)
{
  auto lattice = std::make_shared<Lattice>(), straight = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Drift>(1));
  lattice->append(volume_with_drift(2));
  lattice->append(std::make_shared<Drift>(1));
  straight->append(std::make_shared<Drift>(4));
  const Bunch6d in = one_proton(1.0);
  const Bunch6d a = lattice->track(in), b = straight->track(in);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_NEAR(a.get_particle(0).x, 4.0, 1e-9);
  EXPECT_NEAR(a.get_particle(0).t, b.get_particle(0).t, 1e-9 * b.get_particle(0).t);
  EXPECT_NEAR(a.S, 4.0, 1e-12);
  const auto volume = std::dynamic_pointer_cast<Volume>((*lattice)[1]);
  ASSERT_TRUE(volume);
  EXPECT_NEAR(volume->get_beam_at_s1()[0].S, 3.0, 1e-12);
  EXPECT_NEAR(volume->get_beam_at_s0()[0].S, 1.0, 1e-12);
  // Backwards through the same line: back where it started.
  const Bunch6d back = lattice->btrack(a);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NEAR(back.get_particle(0).x, 0.0, 1e-9);
  EXPECT_NEAR(back.get_particle(0).t, 0.0, 1e-6);
}

// A proton of 299.792458 MeV/c in a uniform By = 1 T of the volume turns on a circle of
// 1 m radius with every integrator.
TEST(VolumeTrack, CircleInTheVolumesStaticField)
{
  for (const char *algorithm : {"analytic", "rk4", "rk8pd"}) {
    SCOPED_TRACE(algorithm);
    auto volume = std::make_shared<Volume>();
    volume->set_static_Bfield(0, 1, 0);
    volume->set_s0(0, 0, -2);
    volume->set_s1(0, 0, 2);
    volume->odeint_algorithm = algorithm;
    volume->odeint_epsabs = 1e-9;
    ParticleT p = proton_at(0, 0, 0, 299.792458);
    const double T = std::numbers::pi * 1000.0 / p.get_beta();
    volume->dt_mm = T / 400;
    volume->t_max_mm = T;
    Bunch6dT bunch;
    bunch.append({p});
    const ParticleT q = volume->track(bunch).get_particle(0);
    EXPECT_NEAR(q.X, -2000.0, 1e-6);
    EXPECT_NEAR(q.Z, 0.0, 1e-6);
    EXPECT_NEAR(std::hypot(q.X + 1000.0, q.Z), 1000.0, 1e-7);
  }
}

// An electron of 10 MeV/c circling in Bz = 1 T of the volume for two turns, by the
// leapfrog in steps of a fiftieth of a turn: |P| stays, and the motion does not depend on
// the transport-table interval (which sets where the cycles end).
TEST(VolumeTrack, LeapfrogMotionWhateverTheSamplingInterval)
{
  const ParticleT e = electron(10.0, 0, 0);
  const double h = 2.0 * std::numbers::pi * 10.0 / 0.299792458 / e.get_beta() / 50;
  std::vector<ParticleT> ends;
  for (const double tt : {0.0, 2 * h, 5 * h, 25 * h}) {
    auto volume = std::make_shared<Volume>();
    volume->set_static_Bfield(0, 0, 1);
    volume->set_s0(0, 0, -1);
    volume->set_s1(0, 0, 1);
    volume->odeint_algorithm = "leapfrog";
    volume->dt_mm = h;
    volume->tt_dt_mm = tt;
    volume->t_max_mm = 100 * h;
    Bunch6dT bunch;
    bunch.append({e});
    ends.push_back(volume->track(bunch).get_particle(0));
    EXPECT_NEAR(ends.back().get_Pc(), 10.0, 1e-12) << tt;
  }
  for (size_t k = 1; k < ends.size(); ++k) {
    EXPECT_NEAR(ends[k].X, ends[0].X, 1e-10) << k;
    EXPECT_NEAR(ends[k].Y, ends[0].Y, 1e-10) << k;
    EXPECT_NEAR(ends[k].Px, ends[0].Px, 1e-11) << k;
    EXPECT_NEAR(ends[k].Py, ends[0].Py, 1e-11) << k;
  }
}

// Particles all before s0 are moved forward until the first reaches it.
TEST(VolumeTrack, BacktrackAtEntrance)
{
  auto volume = volume_with_drift(1);
  volume->backtrack_at_entrance = true;
  volume->t_max_mm = 0.0;   // no step: only the move onto the entrance
  Bunch6dT bunch;
  bunch.append({proton_at(0, 0, -100, 1000.0), proton_at(0, 0, -300, 1000.0)});
  const double beta = bunch.get_particle(0).get_beta();
  const Bunch6dT out = volume->track(bunch);
  EXPECT_NEAR(out.get_particle(0).Z, 0.0, 1e-9);
  EXPECT_NEAR(out.get_particle(1).Z, -200.0, 1e-9);
  EXPECT_NEAR(out.t, 100.0 / beta, 1e-9);
}

// A monitor reads the centre of the first bunch on its entrance plane.
TEST(VolumeTrack, MonitorReading)
{
  auto volume = volume_with_drift(1);
  volume->add(std::make_shared<Bpm>(0.1), 0, 0, 0.4);
  volume->dt_mm = 50;
  Bunch6dT bunch;
  bunch.append({proton_at(1, 2, 0, 1000.0), proton_at(3, 0, 0, 1000.0)});
  volume->track(bunch);
  const auto bpms = volume->get_bpms();
  ASSERT_EQ(bpms.size(), 1u);
  const StaticVector<3> r = bpms[0]->get_reading();
  EXPECT_NEAR(r[0], 2.0, 1e-9);
  EXPECT_NEAR(r[1], 1.0, 1e-9);
  EXPECT_NEAR(r[2], 400.0 / bunch.get_particle(0).get_beta(), 1e-9);
}

// Creation times spread over 20 mm/c with collective effects: an emission phase with
// steps of 2 mm/c up to t0min + 10 R, then the normal phase; the options read as before.
TEST(VolumeTrack, EmissionPhase)
{
  auto volume = volume_with_drift(1);
  volume->cfx_dt_mm = 30;
  volume->t_max_mm = 400;
  volume->verbosity = 1;
  PushingEffect effect;
  volume->add_collective_effect(std::make_shared<PushingEffect>(effect));
  Bunch6dT bunch;
  ParticleT a = proton_at(0, 0, 0, 1000.0), b = a;
  a.t0 = 0.0;
  b.t0 = 20.0;
  bunch.append({a, b});
  testing::internal::CaptureStdout();
  volume->track(bunch);
  const std::string out = testing::internal::GetCapturedStdout();
  const auto &steps = *effect.steps;
  ASSERT_GT(steps.size(), 3u);
  EXPECT_EQ(steps[0], 1.0);   // a half kick of dt_em = 2
  EXPECT_EQ(steps[1], 2.0);
  EXPECT_EQ(steps.back(), 15.0);   // the normal phase's closing half kick
  EXPECT_EQ(volume->cfx_dt_mm, 30.0);
  EXPECT_EQ(volume->t_max_mm, 400.0);
  EXPECT_NE(out.find("emission time = 20 mm/c"), std::string::npos) << out;
  // In the stream's own format: the progress lines before it leave that alone.
  EXPECT_NE(out.find("emission tracking completed at t = 200 mm/c"), std::string::npos) << out;
  // Captured, standard output is no terminal: the progress line is a plain line.
  EXPECT_NE(out.find("\ninfo: tracking in progress, t = "), std::string::npos) << out;
  EXPECT_EQ(out.find_first_of("\33\r"), std::string::npos) << out;
  EXPECT_NE(out.find("total number of integration steps = "), std::string::npos);
}

} // namespace

#include "element/SpaceCharge.hh"

namespace {

// A force of 1 MeV/m along z on every particle; counts its calls and the releases of its
// scratch.
class PushingEngine : public SpaceCharge {
public:
  int calls = 0;
  int released = 0;
  void release_scratch() override { ++released; }
  void compute_force(MatrixNd &F, const Bunch6d &b, const ParticleSelector &) override
  {
    F = MatrixNd::Zero(Eigen::Index(b.size()), 3);
  }
  void compute_force(MatrixNd &F, const Bunch6dT &b, const ParticleSelector &) override
  {
    ++calls;
    F = MatrixNd::Zero(Eigen::Index(b.size()), 3);
    F.col(2).setConstant(1.0);
  }
};

// sc_dt_mm 30, tt_dt_mm 50, dt_mm 10 over 150 mm/c: a half kick of 15 mm/c before the
// first step, kicks of 30 at the cycle ends after 3, 6, 9 and 12 steps and a closing half
// kick after 15; samples after 6, 12 and 15.  The volume's own engine is used.
TEST(VolumeTrack, SpaceChargeKickSchedule)
{
  auto volume = volume_with_drift(1);
  volume->dt_mm = 10;
  volume->sc_dt_mm = 30;
  volume->tt_dt_mm = 50;
  volume->t_max_mm = 150;
  auto engine = std::make_shared<PushingEngine>();
  volume->set_sc_engine(engine);
  Bunch6dT bunch;
  bunch.append({proton_at(0, 0, 0, 1000.0)});
  const Bunch6dT out = volume->track(bunch);
  EXPECT_EQ(volume->get_transport_table("%mean_Z")[0].rows(), 3);
  EXPECT_EQ(engine->calls, 6);
  EXPECT_NEAR(out.get_particle(0).Pz, 1000.0 + 0.15, 1e-12);
}

// A finished run keeps nothing of the beam's size: the engine is told to free its scratch
// once per run, also when the run ends at once (an end time already passed), and the
// statistics of its transport-table samples leave no scratch on the run's thread.
TEST(VolumeTrack, AFinishedRunHoldsNoScratchOfTheBeam)
{
  for (const double t_max : {150.0, -1.0}) {
    auto volume = volume_with_drift(1);
    volume->dt_mm = 10;
    volume->sc_dt_mm = 30;
    volume->tt_dt_mm = 50;
    volume->t_max_mm = t_max;
    auto engine = std::make_shared<PushingEngine>();
    volume->set_sc_engine(engine);
    Bunch6dT bunch;
    bunch.append({proton_at(0, 0, 0, 1000.0), proton_at(1, 0, 0, 1000.0)});
    volume->track(bunch);
    EXPECT_EQ(engine->released, 1) << t_max;
    if (t_max > 0.0) {   // the scratch was used
      EXPECT_GT(volume->get_transport_table().at(0).rows(), 0);
    }
    EXPECT_EQ(ExtentCollector::thread_scratch().capacity(), 0u) << t_max;
  }
}

} // namespace

namespace {

// The particles a sample takes: tt_select names them; any other text takes all.
TEST(VolumeTrack, TransportTableSelection)
{
  struct {
    const char *select;
    double N;
  } cases[] = {{"all", 3}, {"active", 2}, {"all_in_volume", 2}, {"active_in_volume", 1}, {"everything", 3}};
  for (const auto &c : cases) {
    auto volume = volume_with_drift(1);
    volume->set_tt_nsteps(1);   // the sample before the first step
    volume->tt_select = c.select;
    volume->t_max_mm = 1.0;
    ParticleT before = proton_at(0, 0, -500, 1000.0), later = proton_at(0, 0, 100, 1000.0),
              inside = proton_at(0, 0, 200, 1000.0);
    later.t0 = 50.0;
    Bunch6dT bunch;
    bunch.append({inside, before, later});
    volume->track(bunch);
    const auto table = volume->get_transport_table("%N");
    ASSERT_EQ(table.size(), 1u);
    ASSERT_GE(table[0].rows(), 1);
    EXPECT_EQ(table[0](0, 0), c.N) << c.select;
  }
}

} // namespace

namespace {

// A particle beyond the exit plane that does not move along its normal has not crossed
// it: no record, and the run ends (nothing is left inside).
TEST(VolumeTrack, NoCrossingWithoutMotionAcrossThePlane)
{
  auto volume = volume_with_drift(1);
  Bunch6dT bunch;
  ParticleT sideways = proton_at(0, 0, 1500, 0.0), resting = sideways;
  sideways.Px = 100.0;
  bunch.append({sideways, resting});
  volume->track(bunch);
  ASSERT_EQ(volume->get_beam_at_s1().size(), 1u);
  EXPECT_EQ(volume->get_beam_at_s1()[0].size(), 0u);
}

} // namespace
