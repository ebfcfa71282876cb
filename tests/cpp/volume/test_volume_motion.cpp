#include "volume/VolumeMotion.hh"

#include "element/Parallel_ODE_Solver.hh"
#include "volume/volume_fixtures.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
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
  // The leapfrog's explicit kicks let |P| grow by dtheta^2 / 2 per step (0.6 % here).
  struct {
    const char *algorithm;
    double tolerance_mm, tolerance_Pc;
  } cases[] = {{"analytic", 1e-9, 1e-9}, {"leapfrog", 3.0, 2.0}, {"rk2", 1e-3, 1e-6}, {"rk4", 1e-3, 1e-6},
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
