// A pass through an electron cooler against the motion integrated here: the proton's
// momentum, position and time along the cooler under the cooler's own friction force (at
// each point, for the electrons there) and the Lorentz force of the guiding field, by RK4
// in z with steps far finer than any rate.  The cooler's tracking, at any step count, must
// come out where that motion does: its steps push, or cut stiff friction into parts, and
// both must follow the damping, its turn with the gyration and the time it takes.
#include "plasma/ElectronCooler.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using bunch_test::proton;

constexpr double beta_e = 0.1, radius = 0.014;   // c, m
const double gamma_e = 1.0 / std::sqrt(1.0 - beta_e * beta_e);
const double P_e = proton * beta_e * gamma_e;   // MeV/c, a proton moving with the electrons
// The electron beam of examples/electron_cooling.py: 0.5 A of 0.1 c electrons, 14 mm.
const double example_density = 0.5 / (1.602176634e-19 * beta_e * 299792458.0 * M_PI * radius * radius);

std::string quietly(const std::function<void()> &f)
{
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

ElectronCooler cooler_of(double length, double B, double T_l, double density = example_density)
{
  ElectronCooler c(length, radius, radius, density, beta_e);
  c.set_static_Bfield(0.0, 0.0, B);
  c.set_temperature(0.04, T_l);
  quietly([&] { c.compute_cooling_force(20000); });
  return c;
}

// The state the motion integrates: x, y [mm], P [MeV/c], t [mm/c].
struct State {
  double x, y;
  StaticVector<3> P;
  double t;

  State operator+(const State &o) const { return {x + o.x, y + o.y, P + o.P, t + o.t}; }
  State operator*(double a) const { return {x * a, y * a, P * a, t * a}; }
};

State state_of(const Particle &p)
{
  const double n = hypot3(p.xp, p.yp, 1000.0);
  return {p.x, p.y, StaticVector<3>(p.xp, p.yp, 1000.0) * (p.Pc / n), p.t};
}

Particle particle_of(const State &s)
{
  return bunch_test::particle(s.x, 1000.0 * s.P[0] / s.P[2], s.y, 1000.0 * s.P[1] / s.P[2], s.t, norm(s.P));
}

// d(state)/dz at z [mm]: the friction F [MeV/m] of the electrons there and q v x B c.
State rate(const ElectronCooler &cooler, const ElectronCooler::StepConstants &k, const State &s, double z)
{
  const Particle p = particle_of(s);
  const StaticVector<3> F = cooler.cooling_force_on(p, cooler.get_state(s.x, s.y, z), k).total();
  const double E = std::hypot(proton, norm(s.P));
  const StaticVector<3> beta = s.P / E;
  const StaticVector<3> Bc = cooler.get_static_Bfield() * (299792458.0 / 1e9);
  const StaticVector<3> lorentz(beta[1] * Bc[2] - beta[2] * Bc[1], beta[2] * Bc[0] - beta[0] * Bc[2],
                                beta[0] * Bc[1] - beta[1] * Bc[0]);
  const StaticVector<3> dP_dt = F / 1000.0 + lorentz;
  return {beta[0] / beta[2], beta[1] / beta[2], dP_dt / beta[2], 1.0 / beta[2]};
}

// The proton p after the cooler, integrated in `steps` RK4 steps.
Particle integrated(const ElectronCooler &cooler, const Particle &p, int steps)
{
  const ElectronCooler::StepConstants k = cooler.step_constants();
  const double h = 1000.0 * cooler.get_length() / steps;
  State s = state_of(p);
  for (int i = 0; i < steps; ++i) {
    const double z = i * h;
    const State k1 = rate(cooler, k, s, z), k2 = rate(cooler, k, s + k1 * (h / 2), z + h / 2),
                k3 = rate(cooler, k, s + k2 * (h / 2), z + h / 2), k4 = rate(cooler, k, s + k3 * h, z + h);
    s = s + (k1 + k2 * 2.0 + k3 * 2.0 + k4) * (h / 6);
  }
  return particle_of(s);
}

Particle tracked(ElectronCooler cooler, const Particle &p, int steps)
{
  cooler.set_nsteps(steps);
  Beam beam(bunch_test::bunch_of({p}));
  quietly([&] { cooler.track_beam(beam); });
  return beam.front().get_particles()[0];
}

// The proton's velocity offset from the electrons [c], in the laboratory.
StaticVector<3> offset(const Particle &p)
{
  const double n = hypot3(p.xp, p.yp, 1000.0);
  return StaticVector<3>(p.xp, p.yp, 1000.0) * (p.get_beta() / n) - StaticVector<3>(0.0, 0.0, beta_e);
}

// A proton on the axis offset along the beam by dP/P and across it by an angle [rad].
Particle offset_proton(double dP, double angle)
{
  return bunch_test::particle(0.0, 1000.0 * angle, 0.0, 0.0, 0.0, P_e * (1.0 + dP));
}

} // namespace

// (B [T], T_l [eV], L [m], dP/P, angle [rad]) through the example's electron beam: along
// the beam, across it and both at once, at the default temperatures and colder, without
// a field and up to 3 T, where a pass damps by a per mille up to all but 1e-10 of the
// offset (both at once, cold electrons: the transverse offset holds the longitudinal
// friction back until both collapse together near the exit, so that a step that lags
// anywhere is found far off there).  At 1 T a gyration takes 2 m; over 100 m at 0.075 T
// a proton turns 24 rad.
struct PassCase {
  double B, T_l, length, dP, angle;
};

std::ostream &operator<<(std::ostream &out, const PassCase &c)
{
  return out << c.B << " T, T_l " << c.T_l << " eV, " << c.length << " m, dP/P " << c.dP << ", angle " << c.angle;
}

std::vector<PassCase> example_beam_cases()
{
  std::vector<PassCase> cases;
  for (double B : {0.0, 0.075, 1.0, 3.0})
    for (double T_l : {1.7e-4, 1e-5, 1e-6})
      for (auto [dP, angle] : {std::pair{1e-4, 0.0}, std::pair{0.0, 1e-4}, std::pair{1e-4, 1e-4}, std::pair{1e-5, 1e-3}})
        cases.push_back({B, T_l, 2.5, dP, angle});
  return cases;
}

class CoolerPass : public testing::TestWithParam<PassCase> {};

TEST_P(CoolerPass, EveryStepCountComesOutWhereTheMotionDoes)
{
  // At every step count a pass leaves the offset no larger than it found it, within 1 %
  // of it of the motion; where the motion damps it by less than 10 %, with a damping
  // within 10 % of the motion's.
  const PassCase c = GetParam();
  const ElectronCooler cooler = cooler_of(c.length, c.B, c.T_l);
  const Particle p = offset_proton(c.dP, c.angle);
  const double before = norm(offset(p));
  const StaticVector<3> motion = offset(integrated(cooler, p, 20000));
  const double damping = 1.0 - norm(motion) / before;
  for (int steps : {1, 2, 3, 4, 5, 7, 10, 16, 24, 38, 59, 100}) {
    const StaticVector<3> pass = offset(tracked(cooler, p, steps));
    EXPECT_LE(norm(pass), before) << steps << " steps";
    EXPECT_LE(norm(pass - motion), 0.01 * before) << steps << " steps: " << norm(pass) / before << " of the offset, "
                                                  << "the motion " << norm(motion) / before;
    if (damping < 0.1)
      EXPECT_NEAR((1.0 - norm(pass) / before) / damping, 1.0, 0.1) << steps << " steps";
  }
}

INSTANTIATE_TEST_SUITE_P(ExampleBeam, CoolerPass, testing::ValuesIn(example_beam_cases()));
INSTANTIATE_TEST_SUITE_P(LongCooler, CoolerPass,
                         testing::Values(PassCase{0.075, 1.7e-4, 100.0, 0.0, 1e-4}, PassCase{0.5, 1.7e-4, 2.5, 0.0, 1e-3},
                                         PassCase{0.075, 1.7e-4, 100.0, 1e-4, 1e-4}));

TEST(CoolerPass, TimeOfFlightIsThatOfTheMotion)
{
  // A 170 m cooler without a field whose friction takes a proton's momentum offset to
  // the electrons' velocity: its time beyond that of the electrons, t - L/beta_e, is the
  // integral of (1/beta_z - 1/beta_e) dz along the motion, within 2 % of the time the
  // cooling takes off a drift at the entry velocity (a step whose damping came before or
  // after its whole drift would miss by far more).
  for (const double density : {1e17, 1e18}) {
    const ElectronCooler cooler = cooler_of(170.0, 0.0, 1.7e-4, density);
    const Particle p = offset_proton(1e-3, 0.0);
    const double L = 170e3, electrons = L / beta_e;   // mm, mm/c
    const Particle motion = integrated(cooler, p, 20000);
    const double drift = L / p.get_beta(), cooled_by = motion.t - drift;
    ASSERT_GT(std::fabs(cooled_by), 0.3 * std::fabs(drift - electrons)) << density;   // a cooling worth timing
    for (int steps : {1, 10}) {
      const Particle q = tracked(cooler, p, steps);
      EXPECT_NEAR(q.t - electrons, motion.t - electrons, 5e-4 * std::fabs(cooled_by)) << density << ", " << steps;
    }
  }
}

TEST(CoolerPass, OneStepThatDampsByAFewPercentDampsAsTheMotion)
{
  // Short coolers whose pass damps an offset by 4-6 %, in one step: a push with the force
  // at its start would miss by half the square of its e-folds (1.2e-3 of the offset at
  // 5 %), and the step is cut into parts that come out within 2e-4 of it of the motion.
  for (const PassCase &c : {PassCase{0.075, 1.7e-4, 0.8, 1e-4, 0.0}, PassCase{0.075, 1.7e-4, 0.45, 0.0, 1e-4},
                            PassCase{1.0, 1e-5, 0.11, 0.0, 1e-4}, PassCase{0.0, 1.7e-4, 0.45, 1e-5, 0.0}}) {
    const ElectronCooler cooler = cooler_of(c.length, c.B, c.T_l, c.B == 0.0 ? 1e17 : example_density);
    const Particle p = offset_proton(c.dP, c.angle);
    const double before = norm(offset(p));
    const StaticVector<3> motion = offset(integrated(cooler, p, 20000));
    ASSERT_TRUE(norm(motion) > 0.94 * before && norm(motion) < 0.96 * before) << c;
    const StaticVector<3> pass = offset(tracked(cooler, p, 1));
    EXPECT_LE(norm(pass - motion), 2e-4 * before) << c;
  }
}
