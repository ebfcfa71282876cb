// The crossing of a plane by a particle moving along a straight line (no field): found
// back along the cycle, or ahead of a particle that has not reached the plane yet, at the
// time the straight line gives, at every time scale and step; no record of a crossing
// that does not happen in the run.
#include "volume/VolumeCrossings.hh"

#include "element/Parallel_ODE_Solver.hh"
#include "volume/volume_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double PROTON = 938.27208816;
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double PLANE_Z = 1000.0;   // mm
constexpr uint64_t CHUNK = 10;

// The refinement of a run with the named integrator, through a volume without field.
struct Refiner {
  volume_test::UniformField field{{0, 0, 0}, {0, 0, 0}};
  MotionParams par;
  Parallel_ODE_Solver solver;
  std::vector<gsl_odeiv2_system> systems;   // outlive the drivers
  const Frame plane{StaticVector<3>(0.0, 0.0, PLANE_Z)};

  explicit Refiner(const char *algorithm)
  {
    par.volume = &field;
    solver.set_odeint_algorithm(algorithm);
    systems.push_back(gsl_odeiv2_system{volume_equations_of_motion, nullptr, MOTION_STATE_SIZE, &par});
    init_motion_drivers(solver, systems, 0.0, 0.0);
  }
  bool refine(const ParticleT &p, const MotionCycle &cycle, Particle &record)
  {
    return refine_onto_plane(p, cycle, plane, solver.get_algorithm_code(), solver.driver(0), par, record) ==
           Crossing::RECORDED;
  }
};

// A 1 GeV/c proton along z at Z, moving along +z (-z with `reverse`).
ParticleT proton_at(double Z, bool reverse = false)
{
  ParticleT p(0.0, 0.0, 0.0, 0.0, Z, 1000.0);
  p.mass = PROTON;
  p.Q = 1.0;
  p.N = 1.0;
  if (reverse)
    p.Pz = -p.Pz;
  return p;
}

double speed(const ParticleT &p) { return std::fabs(p.Pz) / std::hypot(p.mass, p.Pz); }

// The time of the plane on the straight line of p, which stands at Z at time t.
double crossing_time(const ParticleT &p, double t)
{
  return t + (PLANE_Z - p.Z) / (p.Pz > 0.0 ? speed(p) : -speed(p));
}

// What the motion of a run gives the time: its spacing of doubles at t, times a few
// (the drivers step the time and the position apart), and a tolerance far below the step.
double tolerance(double t, double h) { return 16.0 * (std::nextafter(std::fabs(t), INF) - std::fabs(t)) + 1e-9 * h; }

// A cycle of CHUNK steps of h from T, in which the proton crossed the plane 37 % of the way
// through: at every time scale a run accepts (its step above 2^-40 of its time) and every
// step, forward and backward, the record lies on the plane at the straight line's time.
// Late times and short steps made the search spin for ever where no step changed the time.
TEST(PlaneCrossings, FoundWhereTheStraightLineCrossesAtEveryTimeScaleAndStep)
{
  for (const char *algorithm : {"rk2", "rk4", "rk8pd", "yoshida4"})
    for (const double T : {0.0, 1.0, 5e5, 6e5, 1e6, 3e6, 1e7, 1e9, 1e11})
      for (const double h : {0.05, 0.06, 1.0, 3.7, 1000.0})
        for (const bool backward : {false, true}) {
          if (!(h > std::fabs(T) * 0x1p-40))
            continue;
          SCOPED_TRACE(testing::Message() << algorithm << " T " << T << " h " << h << " backward " << backward);
          const MotionCycle cycle{T, backward ? -h : h, CHUNK, -INF, INF, backward};
          const double t = cycle.end(), crossed = T + (backward ? -0.37 : 0.37) * double(CHUNK) * h;
          ParticleT p = proton_at(0.0);
          p.Z = PLANE_Z + speed(p) * (t - crossed);
          Refiner refiner(algorithm);
          Particle record;
          ASSERT_TRUE(refiner.refine(p, cycle, record));
          EXPECT_NEAR(record.t, crossing_time(p, t), tolerance(t, h));
          EXPECT_EQ(record.x, 0.0);
          EXPECT_EQ(record.xp, 0.0);
          EXPECT_NEAR(record.Pc, 1000.0, 1e-9);
        }
}

// Whether a crossing is recorded, and when, for particles that spent the whole cycle on
// one side of the plane, or stopped in it: only a crossing that happens while the particle
// exists in the run, at its own time.
TEST(PlaneCrossings, OnlyACrossingThatHappensInTheRunIsRecorded)
{
  const double h = 1.0;
  for (const double T : {0.0, 6e5, 1e9}) {
    SCOPED_TRACE(T);
    const MotionCycle cycle{T, h, CHUNK, -INF, INF, false};
    const double t = cycle.end();
    Refiner refiner("rk2");
    Particle record;
    struct {
      const char *what;
      ParticleT p;
      bool recorded;   // at the straight line's time
    } cases[] = {
      // Placed beyond the plane and moving away: its straight line crossed before the run.
      {"beyond, moving away", proton_at(PLANE_Z + 500.0), false},
      // Placed beyond, coming back: it crosses ahead, beyond the search's reach of 64 steps.
      {"beyond, coming back out of reach", proton_at(PLANE_Z + 100.0, true), false},
      // Coming back within reach: recorded at the crossing ahead.
      {"beyond, coming back within reach", proton_at(PLANE_Z + 30.0, true), true},
      // Behind the plane, heading for it within reach; out of reach, not yet.
      {"behind, within reach", proton_at(PLANE_Z - 30.0), true},
      {"behind, out of reach", proton_at(PLANE_Z - 100.0), false},
    };
    for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(refiner.refine(c.p, cycle, record), c.recorded);
      if (c.recorded) {
        EXPECT_NEAR(record.t, crossing_time(c.p, t), tolerance(t, h));
      }
    }

    // Heading for the plane within reach, but lost, or ceasing to exist, or the run ending
    // before it gets there: no crossing.
    ParticleT lost = proton_at(PLANE_Z - 10.0);
    lost.lost_at(t - 1.0);
    EXPECT_FALSE(refiner.refine(lost, cycle, record));
    ParticleT ceasing = proton_at(PLANE_Z - 10.0);
    ceasing.t1 = t + 5.0;
    EXPECT_FALSE(refiner.refine(ceasing, cycle, record));
    const MotionCycle ending{T, h, CHUNK, -INF, t + 5.0, false};
    EXPECT_FALSE(refiner.refine(proton_at(PLANE_Z - 10.0), ending, record));

    // Ceased inside the cycle after crossing: its state stands at its t1, and the
    // crossing is found back from there.
    ParticleT stopped = proton_at(0.0);
    stopped.t1 = T + 7.0;
    stopped.Z = PLANE_Z + 2.0 * speed(stopped);
    ASSERT_TRUE(refiner.refine(stopped, cycle, record));
    EXPECT_NEAR(record.t, crossing_time(stopped, stopped.t1), tolerance(t, h));

    // Ceased before the cycle: not looked at.
    ParticleT gone = stopped;
    gone.t1 = T - 1.0;
    EXPECT_FALSE(refiner.refine(gone, cycle, record));
  }
}

} // namespace
