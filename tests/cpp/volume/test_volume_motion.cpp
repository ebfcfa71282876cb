#include "volume/VolumeMotion.hh"

#include "element/Parallel_ODE_Solver.hh"
#include "magnets/Solenoid.hh"
#include "volume/Volume.hh"
#include "volume/BoundedIntegration.hh"
#include "volume/volume_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using volume_test::UniformField;

constexpr double PROTON = 938.27208816;
constexpr double INF = std::numeric_limits<double>::infinity();

ParticleT proton_along_z(double Pc)
{
  ParticleT p(0, 0, 0, 0, 0, Pc);
  p.mass = PROTON;
  p.Q = 1;
  p.N = 1;
  return p;
}

// One particle moved through `field` by the named integrator over one cycle.
struct Mover {
  MotionParams par;
  Parallel_ODE_Solver solver;
  std::atomic<bool> error{false};
  std::vector<gsl_odeiv2_system> systems;   // outlive the drivers

  Mover(const Element &field, const char *algorithm, double epsabs = 1e-9)
  {
    par.volume = &field;
    solver.set_odeint_algorithm(algorithm);
    systems.push_back(gsl_odeiv2_system{volume_equations_of_motion, nullptr, MOTION_STATE_SIZE, &par});
    solver.init_gsl_drivers(systems, epsabs, 0.0);
  }
  void run(ParticleT &p, double t, double h, uint64_t chunk, double t_max = INF)
  {
    const MotionCycle cycle{t, h, chunk, -INF, t_max, h < 0};
    gsl_odeiv2_driver *d = solver.uses_gsl_drivers() ? solver.driver(0) : nullptr;
    advance_volume_particles(&p, 1, cycle, solver.get_algorithm_code(), d, par, error);
  }
};

const char *const ALL[] = {"analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd"};

// A proton of 299.792458 MeV/c in By = 1 T turns on a circle of 1 m radius about
// (-1000, 0, 0) mm: a quarter turn ends at (-1000, 0, 1000).
TEST(VolumeMotion, CircleInUniformMagneticField)
{
  const UniformField field({0, 0, 0}, {0, 1, 0});
  struct {
    const char *algorithm;
    double tolerance_mm, tolerance_Pc;
  } cases[] = {{"analytic", 1e-9, 1e-9}, {"leapfrog", 0.02, 1e-9}, {"rk2", 1e-3, 1e-6}, {"rk4", 1e-3, 1e-6},
               {"rkf45", 1e-3, 1e-6},    {"rkck", 1e-3, 1e-6},   {"rk8pd", 1e-3, 1e-6}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.algorithm);
    ParticleT p = proton_along_z(299.792458);
    const double beta = p.get_beta();
    const double T = std::numbers::pi / 2 * 1000.0 / beta;
    Mover m(field, c.algorithm);
    m.run(p, 0.0, T / 200, 200);
    ASSERT_TRUE(p.is_valid());
    EXPECT_FALSE(m.error);
    EXPECT_NEAR(std::hypot(p.X + 1000.0, p.Z), 1000.0, c.tolerance_mm);
    EXPECT_NEAR(p.X, -1000.0, 20 * c.tolerance_mm);
    EXPECT_NEAR(p.Z, 1000.0, 20 * c.tolerance_mm);
    EXPECT_NEAR(p.get_Pc(), 299.792458, c.tolerance_Pc);
  }
}

// A particle created inside the cycle starts moving at its t0; one whose t1 falls inside
// stops there without being lost.
TEST(VolumeMotion, ExistenceWindowInsideTheCycle)
{
  const UniformField field({0, 0, 0}, {0, 0, 0});
  for (const char *algorithm : ALL) {
    SCOPED_TRACE(algorithm);
    ParticleT born = proton_along_z(1000.0), ending = born;
    born.t0 = 15.0;
    ending.t1 = 12.0;
    const double beta = born.get_beta();
    Mover m(field, algorithm);
    m.run(born, 0.0, 10.0, 3);
    m.run(ending, 0.0, 10.0, 3);
    EXPECT_TRUE(born.is_valid());
    EXPECT_TRUE(ending.is_valid());
    EXPECT_NEAR(born.Z, beta * 15.0, 1e-9);
    EXPECT_NEAR(ending.Z, beta * 12.0, 1e-9);
  }
}

TEST(VolumeMotion, TimeLimitStopsTheDrivers)
{
  const UniformField field({0, 0, 0}, {0, 0, 0});
  ParticleT p = proton_along_z(1000.0);
  Mover m(field, "rk4");
  m.run(p, 0.0, 10.0, 3, 25.0);
  EXPECT_NEAR(p.Z, p.get_beta() * 25.0, 1e-9);
}

// A time limit that a cycle passes before its last steps stops every integrator there,
// forwards and backwards: the steps beyond it are not taken (they took the leapfrog and
// the exact push back from where they began to the limit).
TEST(VolumeMotion, TimeLimitInsideTheCycleStopsEveryIntegrator)
{
  const UniformField field({0, 0, 0}, {0, 0, 0});
  for (const char *algorithm : {"analytic", "leapfrog", "rk2", "rk4", "implicit_midpoint", "yoshida4"})
    for (const double h : {10.0, -10.0}) {
      SCOPED_TRACE(testing::Message() << algorithm << " h " << h);
      ParticleT p = proton_along_z(1000.0);
      Mover m(field, algorithm);
      const MotionCycle cycle{0.0, h, 5, h < 0 ? -25.0 : -INF, h < 0 ? INF : 25.0, h < 0};
      advance_volume_particles(&p, 1, cycle, m.solver.get_algorithm_code(),
                               m.solver.uses_gsl_drivers() ? m.solver.driver(0) : nullptr, m.par, m.error);
      EXPECT_NEAR(p.Z, std::copysign(p.get_beta() * 25.0, h), 1e-9);
      EXPECT_EQ(cycle.end(), std::copysign(25.0, h));
    }
}

// The steps of a cycle at a late time add up to the cycle's length, whose end is the
// bunch time after it: a free particle moves by its speed times that length.  Each step
// taken as its own start plus h, rounded to the time's spacing (1.2e-7 mm/c at 1e9 mm/c),
// was 0.01 mm/c less by a part in 10^6, lost at every step.
TEST(VolumeMotion, FixedStepsOfALateCycleAddUpToItsLength)
{
  const UniformField field({0, 0, 0}, {0, 0, 0});
  for (const char *algorithm : {"analytic", "leapfrog", "implicit_midpoint", "yoshida4"})
    for (const double h : {0.01, -0.01}) {
      SCOPED_TRACE(testing::Message() << algorithm << " h " << h);
      ParticleT p = proton_along_z(1000.0);
      Mover m(field, algorithm);
      const MotionCycle cycle{1e9, h, 10000, -INF, INF, h < 0};
      advance_volume_particles(&p, 1, cycle, m.solver.get_algorithm_code(),
                               m.solver.uses_gsl_drivers() ? m.solver.driver(0) : nullptr, m.par, m.error);
      EXPECT_NEAR(p.Z, p.get_beta() * (cycle.end() - 1e9), 1e-9);
    }
}

// Lost where the field is not finite, outside the aperture between the planes; never
// tested against the aperture outside the planes.
TEST(VolumeMotion, LossesTable)
{
  for (const char *algorithm : ALL) {
    SCOPED_TRACE(algorithm);
    UniformField nan_field({0, 0, 0}, {0, 0, 0});
    nan_field.nan_beyond_z = 100.0;
    ParticleT p = proton_along_z(1000.0);
    Mover m(nan_field, algorithm);
    m.run(p, 0.0, 50.0, 10);
    EXPECT_FALSE(p.is_valid());
    EXPECT_LE(p.t_lost, 500.0);
    EXPECT_LE(p.Z, 100.0 + 50.0);

    UniformField walled({0, 0, 0}, {0, 0, 0});
    walled.set_aperture(0.001, 0.001, "rectangular");   // 1 mm half sizes
    Mover w(walled, algorithm);
    w.par.s1 = Frame(StaticVector<3>(0, 0, 1000));
    ParticleT off = proton_along_z(1000.0);
    off.X = 2.0;
    w.run(off, 0.0, 10.0, 3);
    EXPECT_FALSE(off.is_valid());
    EXPECT_EQ(off.t_lost, 0.0);
    ParticleT upstream = proton_along_z(1000.0);
    upstream.X = 2.0;
    upstream.Z = -500.0;
    w.run(upstream, 0.0, 10.0, 3);
    EXPECT_TRUE(upstream.is_valid());
  }
}

TEST(VolumeMotion, ProperTime)
{
  const UniformField field({0, 0, 0}, {0, 0, 0});
  for (const char *algorithm : ALL) {
    SCOPED_TRACE(algorithm);
    ParticleT p = proton_along_z(1000.0);
    p.lifetime = 10.0;
    const double gamma = p.get_gamma();
    Mover m(field, algorithm);
    m.run(p, 0.0, 5.0, 2);
    EXPECT_NEAR(p.lifetime, 10.0 - 10.0 / gamma, 1e-9);
    m.run(p, 10.0, 10.0, 10);
    EXPECT_FALSE(p.is_valid());
  }
}

// With a = 0 and E = 0 the spin turns about B at the rate of the momentum.
TEST(VolumeMotion, SpinFollowsMomentumInMagneticField)
{
  const UniformField field({0, 0, 0}, {0, 1, 0});
  for (const char *algorithm : {"rk4", "rk8pd", "leapfrog"}) {
    SCOPED_TRACE(algorithm);
    ParticleT p = proton_along_z(299.792458), unpolarised = p;
    p.anomalous_magnetic_moment = 0.0;
    p.Sz = 1.0;
    unpolarised.Sz = 1.0;
    Mover m(field, algorithm);
    const double T = 0.3 * 1000.0 / p.get_beta();
    m.run(p, 0.0, T / 100, 100);
    m.run(unpolarised, 0.0, T / 100, 100);
    const double P = p.get_Pc();
    EXPECT_NEAR(p.Sx, p.Px / P, 1e-3);
    EXPECT_NEAR(p.Sz, p.Pz / P, 1e-3);
    EXPECT_EQ(unpolarised.Sz, 1.0);
    EXPECT_EQ(unpolarised.Sx, 0.0);
  }
}

// A 10 MeV/c electron in uniform fields, and the time of one turn in 1 T.
constexpr double ELECTRON = 0.51099895;

ParticleT electron_along_x(double Pc)
{
  ParticleT p;
  p.Px = Pc;
  p.mass = ELECTRON;
  p.Q = -1;
  p.N = 1;
  return p;
}

double turn_time(const ParticleT &p, double B)
{
  return 2.0 * std::numbers::pi * p.get_Pc() / (0.299792458 * B) / p.get_beta();
}

double distance(const ParticleT &a, const ParticleT &b)
{
  return std::hypot(a.X - b.X, a.Y - b.Y, a.Z - b.Z);
}

// The exact motion over the time T: one push in the field taken as uniform, which is
// exact for a uniform field.
ParticleT exact_after(const Element &field, ParticleT p, double T)
{
  Mover m(field, "analytic");
  m.run(p, 0.0, T, 1);
  return p;
}

struct FieldCase {
  const char *name;
  StaticVector<3> E, B;
};
const FieldCase UNIFORM_FIELDS[] = {{"magnetic", {0, 0, 0}, {0, 0, 1}},
                                    {"electric", {0, 2e7, 0}, {0, 0, 0}},
                                    {"crossed", {0, 0, 1e7}, {0.2, 0.5, 0.8}}};

// The leapfrog is of second order: half the step, a quarter of the error, in each kind
// of uniform field against the exact motion.
TEST(VolumeMotion, LeapfrogIsOfSecondOrder)
{
  for (const auto &c : UNIFORM_FIELDS) {
    SCOPED_TRACE(c.name);
    const UniformField field(c.E, c.B);
    const ParticleT start = electron_along_x(10.0);
    const double T = turn_time(start, 1.0);
    const ParticleT exact = exact_after(field, start, T);
    double error[2];
    for (int k = 0; k < 2; ++k) {
      const uint64_t n = 100u << k;
      ParticleT p = start;
      Mover(field, "leapfrog").run(p, 0.0, T / double(n), n);
      error[k] = distance(p, exact);
    }
    EXPECT_NEAR(error[0] / error[1], 4.0, 0.3) << error[0] << " " << error[1];
  }
}

// A pure magnetic field keeps |P| exactly.  The spin turns with the momentum, and
// beyond it by a gamma times its angle (two turns in Bz = 1 T: 4 pi a gamma about +z from
// the start), to second order in the step; without anomalous moment it stays along the
// momentum.
TEST(VolumeMotion, LeapfrogKeepsTheMomentumAndTurnsTheSpin)
{
  const UniformField field({0, 0, 0}, {0, 0, 1});
  ParticleT start = electron_along_x(10.0);
  start.anomalous_magnetic_moment = 0.00115965;
  start.Sx = 1.0;
  ParticleT without = start;
  without.anomalous_magnetic_moment = 0.0;
  const double T = turn_time(start, 1.0);
  const double angle = 4.0 * std::numbers::pi * 0.00115965 * start.get_gamma();
  double spin_error[2];
  for (int k = 0; k < 2; ++k) {
    const uint64_t n = 50u << k;
    ParticleT p = start, q = without;
    Mover m(field, "leapfrog");
    m.run(p, 0.0, T / double(n), 2 * n);
    m.run(q, 0.0, T / double(n), 2 * n);
    EXPECT_NEAR(p.get_Pc(), 10.0, 1e-12);
    spin_error[k] = std::hypot(p.Sx - std::cos(angle), p.Sy - std::sin(angle), p.Sz);
    EXPECT_NEAR(std::hypot(p.Sx, p.Sy, p.Sz), 1.0, 1e-12);
    const double P = q.get_Pc();
    EXPECT_NEAR(std::hypot(q.Sx - q.Px / P, q.Sy - q.Py / P, q.Sz - q.Pz / P), 0.0, 1e-12);
  }
  EXPECT_NEAR(spin_error[0] / spin_error[1], 4.0, 0.3) << spin_error[0] << " " << spin_error[1];
}

// Forward and back by the same steps: the leapfrog is time-reversible, in position,
// momentum, proper time and spin.
TEST(VolumeMotion, LeapfrogRunsBackToItsStart)
{
  for (const auto &c : UNIFORM_FIELDS) {
    SCOPED_TRACE(c.name);
    const UniformField field(c.E, c.B);
    ParticleT start = electron_along_x(10.0);
    start.lifetime = 1e6;
    start.anomalous_magnetic_moment = 0.00115965;
    start.Sy = 1.0;
    const double T = turn_time(start, 1.0) / 2, h = T / 60;
    ParticleT p = start;
    Mover m(field, "leapfrog");
    m.run(p, 0.0, h, 60);
    ASSERT_GT(distance(p, start), 1.0);
    m.run(p, T, -h, 60);
    EXPECT_NEAR(distance(p, start), 0.0, 1e-10);
    EXPECT_NEAR(p.Px, start.Px, 1e-12 * 10);
    EXPECT_NEAR(p.Py, start.Py, 1e-12 * 10);
    EXPECT_NEAR(p.Pz, start.Pz, 1e-12 * 10);
    EXPECT_NEAR(p.lifetime, start.lifetime, 1e-9);
    EXPECT_NEAR(p.Sy, 1.0, 1e-12);
    EXPECT_NEAR(p.Sx, 0.0, 1e-12);
  }
}

// The same steps in one cycle or split into cycles of any length give the same motion:
// the half kicks at the ends of the cycles join into the full kicks of one long cycle,
// with a spin and without (then the kicks inside a cycle are whole Boris rotations).
TEST(VolumeMotion, LeapfrogDoesNotDependOnTheCycles)
{
  const UniformField field({0, 3e6, 0}, {0.1, 0.2, 1.0});
  for (const double moment : {0.00115965, std::nan("")}) {
    SCOPED_TRACE(moment);
    ParticleT start = electron_along_x(10.0);
    start.lifetime = 1e6;
    start.anomalous_magnetic_moment = moment;
    start.Sz = 1.0;
    const double h = turn_time(start, 1.0) / 50;
    const std::vector<std::vector<uint64_t>> splits = {{100}, {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, {37, 63},
                                                       std::vector<uint64_t>(100, 1)};
    std::vector<ParticleT> ends;
    for (const auto &split : splits) {
      ParticleT p = start;
      Mover m(field, "leapfrog");
      uint64_t done = 0;
      for (uint64_t chunk : split) {
        m.run(p, double(done) * h, h, chunk);
        done += chunk;
      }
      ends.push_back(p);
    }
    for (size_t k = 1; k < ends.size(); ++k) {
      SCOPED_TRACE(k);
      const ParticleT &a = ends[0], &b = ends[k];
      EXPECT_NEAR(distance(a, b), 0.0, 1e-10);
      EXPECT_NEAR(a.Px, b.Px, 1e-12 * 10);
      EXPECT_NEAR(a.Py, b.Py, 1e-12 * 10);
      EXPECT_NEAR(a.Pz, b.Pz, 1e-12 * 10);
      EXPECT_NEAR(a.lifetime, b.lifetime, 1e-9);
      EXPECT_NEAR(a.Sx, b.Sx, 1e-12);
      EXPECT_NEAR(a.Sy, b.Sy, 1e-12);
    }
  }
}

// A particle whose t1 falls half-way through a step of the cycle stops there with the
// kick of that half step: as if the run had ended at t1.
TEST(VolumeMotion, LeapfrogStopsWithTheParticle)
{
  const UniformField field({0, 3e6, 0}, {0.1, 0.2, 1.0});
  ParticleT start = electron_along_x(10.0);
  const double h = turn_time(start, 1.0) / 50;
  start.t1 = 2.5 * h;
  ParticleT stopped = start, ended = start;
  Mover m(field, "leapfrog");
  m.run(stopped, 0.0, h, 5);
  m.run(ended, 0.0, h, 2);
  m.run(ended, 2 * h, 0.5 * h, 1);
  EXPECT_TRUE(stopped.is_valid());
  EXPECT_NEAR(distance(stopped, ended), 0.0, 1e-12);
  EXPECT_NEAR(stopped.Px, ended.Px, 1e-12);
  EXPECT_NEAR(stopped.Py, ended.Py, 1e-12);
  EXPECT_NEAR(stopped.Pz, ended.Pz, 1e-12);
}

// The fixed-step methods take the step of the run, however long the cycle: ten turns in
// one cycle of 500 steps end where 500 cycles of one step do, near the exact circle, with
// |P| kept.
TEST(VolumeMotion, FixedStepMethodsTakeTheStepOfTheRun)
{
  const UniformField field({0, 0, 0}, {0, 0, 1});
  struct {
    const char *algorithm;
    double tolerance_mm;   // after ten turns of radius 33 mm, 50 steps a turn
  } cases[] = {{"implicit_midpoint", 2.0}, {"yoshida4", 0.01}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.algorithm);
    const ParticleT start = electron_along_x(10.0);
    const double h = turn_time(start, 1.0) / 50;
    ParticleT one_cycle = start, short_cycles = start;
    Mover m(field, c.algorithm);
    m.run(one_cycle, 0.0, h, 500);
    for (int j = 0; j < 500; ++j)
      m.run(short_cycles, j * h, h, 1);
    EXPECT_FALSE(m.error);
    EXPECT_NEAR(distance(one_cycle, short_cycles), 0.0, 1e-9);
    EXPECT_NEAR(distance(one_cycle, exact_after(field, start, 500 * h)), 0.0, c.tolerance_mm);
    EXPECT_NEAR(one_cycle.get_Pc(), 10.0, 1e-3);
  }
}

// The leapfrog moves a bunch's particles together in blocks: each must end exactly as it
// does moved on its own, whatever its neighbours do (lost at the aperture, to their
// lifetime or to a field that is no longer finite, created during the cycle, turning a
// spin, of another species, already lost) and wherever its block begins.
TEST(VolumeMotion, LeapfrogParticleDoesNotDependOnItsNeighbours)
{
  auto volume = std::make_shared<Volume>();
  auto solenoid = std::make_shared<Solenoid>(0.3, 0.5, 0.04);
  solenoid->set_aperture(0.003);
  volume->add_ref(solenoid, 0, 0, 0);
  auto gap = std::make_shared<volume_test::UniformField>(StaticVector<3>(0, 1e5, 4e6), StaticVector<3>(0.02, 0, 0));
  gap->length = 0.3;
  gap->nan_beyond_z = 290.0;   // beyond it the field is no longer finite
  volume->add_ref(gap, 0.0005, 0, 0.3);
  volume->set_length(0.6);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> mm(0.0, 1.5), mrad(0.0, 2.0);
  std::uniform_real_distribution<double> z0(0.0, 60.0);   // the later half reaches the gap's end
  std::vector<ParticleT> bunch;
  for (size_t i = 0; i < 150; ++i) {
    ParticleT p(mm(rng), mrad(rng), mm(rng), mrad(rng), z0(rng), i % 7 == 0 ? 1000.0 : 5.0);
    p.mass = i % 7 == 0 ? PROTON : 0.51099895;
    p.Q = i % 7 == 0 ? 1 : -1;
    p.N = 1;
    if (i % 11 == 0)
      p.lifetime = 20.0 + double(i);   // runs out during the cycle for some
    if (i % 13 == 0)
      p.t0 = 100.0 + double(i);        // created during the cycle
    if (i % 17 == 0)
      p.anomalous_magnetic_moment = 0.00115965, p.Sz = 1.0;
    if (i % 19 == 0)
      p.lost_at(-1.0);
    bunch.push_back(p);
  }
  MotionParams par;
  par.volume = volume.get();
  par.s0 = volume->get_s0();
  par.s1 = volume->get_s1();
  std::atomic<bool> error{false};
  const MotionCycle cycle{0.0, 7.0, 80, -INF, INF, false};
  const auto advance = [&](ParticleT *p, size_t n) {
    advance_volume_particles(p, n, cycle, Parallel_ODE_Solver::LEAPFROG, nullptr, par, error);
  };
  std::vector<ParticleT> together = bunch, shifted = bunch;
  advance(together.data(), together.size());
  advance(shifted.data(), 5);
  advance(shifted.data() + 5, shifted.size() - 5);
  size_t lost = 0;
  for (size_t i = 0; i < bunch.size(); ++i) {
    ParticleT alone = bunch[i];
    advance(&alone, 1);
    for (const ParticleT *q : {&together[i], &shifted[i]}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(q->X, alone.X);
      EXPECT_EQ(q->Y, alone.Y);
      EXPECT_EQ(q->Z, alone.Z);
      EXPECT_EQ(q->Px, alone.Px);
      EXPECT_EQ(q->Py, alone.Py);
      EXPECT_EQ(q->Pz, alone.Pz);
      EXPECT_EQ(q->Sx, alone.Sx);
      EXPECT_EQ(q->lifetime, alone.lifetime);
      EXPECT_EQ(std::isnan(q->t_lost), std::isnan(alone.t_lost));
      if (!std::isnan(alone.t_lost)) {
        EXPECT_EQ(q->t_lost, alone.t_lost);
      }
    }
    lost += alone.is_valid() ? 0 : 1;
  }
  // The bunch shows every kind of neighbour: lost ones and moving ones.
  EXPECT_GT(lost, 30u);
  EXPECT_LT(lost, 120u);
  EXPECT_FALSE(error);
}

TEST(VolumeMotion, FieldExceptionPassesOut)
{
  UniformField field({0, 0, 0}, {0, 0, 0});
  field.throws = true;
  for (const char *algorithm : ALL) {
    ParticleT p = proton_along_z(1000.0);
    Mover m(field, algorithm);
    EXPECT_THROW(m.run(p, 0.0, 10.0, 3), std::runtime_error) << algorithm;
  }
}

TEST(VolumeMotion, Hypot4)
{
  EXPECT_EQ(hypot4(0, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(hypot4(1, 2, 2, 4), 5.0);
  EXPECT_DOUBLE_EQ(hypot4(1e200, 1e200, 0, 0), std::sqrt(2.0) * 1e200);
  EXPECT_DOUBLE_EQ(hypot4(3e-200, 4e-200, 0, 0), 5e-200);
}

TEST(VolumeMotion, RadiativePolarization)
{
  const UniformField field({0, 0, 0}, {0, 1, 0});
  ParticleT e;
  e.mass = 0.51099895;
  e.Q = -1;
  e.Pz = 3000.0;
  e.anomalous_magnetic_moment = 0.00115965;
  ParticleT at_rest = e, no_spin = e;
  at_rest.Pz = 0.0;
  no_spin.anomalous_magnetic_moment = std::nan("");
  std::vector<ParticleT> ps{e, at_rest, no_spin};
  radiative_polarization_step(ps.data(), ps.size(), field, 0.0, 1e12);
  // n = beta x F_perp lies along the field: the spin relaxes towards -P_ST along it.
  const double Sy = ps[0].Sy;
  EXPECT_LT(std::fabs(Sy), 0.9237604307034013);
  EXPECT_NE(Sy, 0.0);
  EXPECT_EQ(ps[1].Sy, 0.0);
  EXPECT_EQ(ps[2].Sy, 0.0);
}

} // namespace

namespace {

// Ex = E0 sin(k z): a field whose ripples the adaptive drivers must resolve one by one.
class RippledField : public Element {
public:
  RippledField(double E0_, double k_) : E0(E0_), k(k_) {}
  HLV_CONCRETE_ELEMENT(RippledField)
  Field get_field(double, double, double z, double) const override
  {
    return Field(StaticVector<3>(E0 * std::sin(k * z), 0.0, 0.0), StaticVector<3>(0.0, 0.0, 0.0));
  }
  double E0, k;
};

} // namespace

// Millions of ripples in one step: the driver gives up after its budget and the particle
// is lost where it got to, with the work bounded, instead of being followed for ever.
TEST(VolumeMotion, DriverWorkIsBoundedPerParticleAndCycle)
{
  const RippledField field(1e6, 1e6);
  Mover m(field, "rk2", 1e-12);
  ParticleT p = proton_along_z(1000.0);
  m.run(p, 0.0, 10.0, 1);
  EXPECT_FALSE(p.is_valid());
  EXPECT_EQ(m.par.gave_up, 1u);
  EXPECT_FALSE(m.error.load());
  EXPECT_GT(p.t_lost, 0.0);
  EXPECT_LT(p.t_lost, 10.0);
  EXPECT_LE(m.par.field_evaluations, 20 * MAX_INTEGRATION_STEPS);
}

// A push that overflows leaves a state that is not finite: the particle is lost at the
// cycle's start with the state it had there, by every integrator.
TEST(VolumeMotion, StateThatIsNoLongerFiniteIsLostWhereTheCycleTookIt)
{
  const UniformField huge_E({1e308, 1e308, 0}, {0, 0, 0});   // the exact push overflows
  const UniformField huge_B({0, 0, 0}, {1e308, 0, 0});        // c B overflows
  for (const char *algorithm : ALL) {
    SCOPED_TRACE(algorithm);
    Mover m(std::string(algorithm) == "analytic" ? huge_E : huge_B, algorithm);
    ParticleT p = proton_along_z(1000.0);
    m.run(p, 5.0, 10.0, 3);
    EXPECT_FALSE(p.is_valid());
    EXPECT_EQ(p.t_lost, 5.0);
    EXPECT_EQ(p.X, 0.0);
    EXPECT_EQ(p.Px, 0.0);
    EXPECT_EQ(p.Pz, 1000.0);
  }
}
