/*
 * Checks the rk2, implicit midpoint and yoshida4 steppers against solutions known in closed form.
 * The right-hand sides fill the derivatives of a ten-component state, and Step owns one GSL
 * stepper and advances that state by a step of given size, without step-size control. The tests
 * then read back the state, the error estimate and the status code, or compare the errors at two
 * step sizes to measure the order.
 */
#include "src-numtools/OdeSteps.hh"

#include <gsl/gsl_errno.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr size_t DIM = 10;

// y0' = t: every other component stays.
int rhs_t(double t, const double[], double f[], void *)
{
  // f may hold leftovers on entry, so the components that stay constant need an explicit zero
  // derivative.
  std::fill(f, f + DIM, 0.0);
  f[0] = t;
  return GSL_SUCCESS;
}

// A harmonic oscillator in the position (0) and momentum (3) slots of the tracking state.
int rhs_oscillator(double, const double y[], double f[], void *)
{
  std::fill(f, f + DIM, 0.0);
  f[0] = y[3];
  f[3] = -y[0];
  return GSL_SUCCESS;
}

int rhs_fails(double, const double[], double[], void *) { return GSL_EBADFUNC; }

struct Step {
  // The deleter is a function pointer, so the constructor has to pass gsl_odeiv2_step_free along
  // with the new stepper.
  std::unique_ptr<gsl_odeiv2_step, void (*)(gsl_odeiv2_step *)> s;
  Step(const gsl_odeiv2_step_type *type, size_t dim) : s(gsl_odeiv2_step_alloc(type, dim), gsl_odeiv2_step_free) {}
  int apply(double t, double h, double *y, double *yerr, const gsl_odeiv2_system &sys)
  {
    // The two null pointers mean that no start derivative is supplied, so the stepper must
    // evaluate its own, and that no end derivative is handed back.
    return gsl_odeiv2_step_apply(s.get(), t, h, y, yerr, nullptr, nullptr, &sys);
  }
};

// Oscillator from (1, 0) to t = 1 in n equal steps: the position error.
double oscillator_error(const gsl_odeiv2_step_type *type, int n)
{
  gsl_odeiv2_system sys{rhs_oscillator, nullptr, DIM, nullptr};
  Step step(type, DIM);
  double y[DIM] = {1.0}, yerr[DIM];
  const double h = 1.0 / n;
  for (int i = 0; i < n; ++i)
    step.apply(i * h, h, y, yerr, sys);
  // The oscillator started at (1, 0) has the position cos t.
  return std::fabs(y[0] - std::cos(1.0));
}

TEST(OdeSteps, RecordsCarryTheirNamesAndOrders)
{
  const std::vector<std::pair<const gsl_odeiv2_step_type *, std::pair<const char *, unsigned>>> cases = {
    {my_odeiv2_step_rk2, {"rk2", 2}},
    {gsl_odeiv2_step_implicit_midpoint, {"implicit_midpoint", 2}},
    {gsl_odeiv2_step_yoshida4, {"yoshida4", 4}}};
  for (const auto &[type, expected] : cases) {
    Step step(type, DIM);
    ASSERT_NE(step.s, nullptr);
    EXPECT_STREQ(gsl_odeiv2_step_name(step.s.get()), expected.first);
    EXPECT_EQ(gsl_odeiv2_step_order(step.s.get()), expected.second);
  }
}

TEST(OdeSteps, Rk2IntegratesLinearTimeExactlyWithZeroErrorEstimate)
{
  gsl_odeiv2_system sys{rhs_t, nullptr, DIM, nullptr};
  Step step(my_odeiv2_step_rk2, DIM);
  double y[DIM] = {}, yerr[DIM];
  ASSERT_EQ(step.apply(0.5, 0.75, y, yerr, sys), GSL_SUCCESS);
  // The integral of t from 0.5 to 1.25 is (1.5625 - 0.25) / 2 = 0.65625.
  EXPECT_NEAR(y[0], (1.25 * 1.25 - 0.5 * 0.5) / 2.0, 1e-15);
  for (double e : yerr)
    EXPECT_EQ(e, 0.0);
}

TEST(OdeSteps, FailingRightHandSideLeavesTheStateUnchanged)
{
  gsl_odeiv2_system sys{rhs_fails, nullptr, DIM, nullptr};
  for (auto type : {my_odeiv2_step_rk2, gsl_odeiv2_step_implicit_midpoint}) {
    Step step(type, DIM);
    // Ten distinct values, so that a write to any slot shows.
    double y[DIM] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, yerr[DIM];
    EXPECT_EQ(step.apply(0.0, 0.1, y, yerr, sys), GSL_EBADFUNC);
    for (size_t i = 0; i < DIM; ++i)
      EXPECT_EQ(y[i], double(i + 1));
  }
}

TEST(OdeSteps, ImplicitMidpointKeepsTheOscillatorEnergyAndFrozenComponents)
{
  gsl_odeiv2_system sys{rhs_oscillator, nullptr, DIM, nullptr};
  Step step(gsl_odeiv2_step_implicit_midpoint, DIM);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // 0.8 and 0.6 give y0² + y3² = 1. The infinity and the NaN sit in slots with zero derivative and
  // must pass through the implicit solve without upsetting the other components.
  double y[DIM] = {0.8, 0, 0, 0.6, 0, 0, inf, nan, 0, 0}, yerr[DIM];
  const double h = 0.3;
  // One step is the Cayley transform of the linear map.
  const double y0 = y[0], p0 = y[3], a = h / 2;
  ASSERT_EQ(step.apply(0.0, h, y, yerr, sys), GSL_SUCCESS);
  // With a = 0.15 this is (0.9775 * 0.8 + 0.3 * 0.6) / 1.0225, about 0.9408.
  EXPECT_NEAR(y[0], ((1 - a * a) * y0 + 2 * a * p0) / (1 + a * a), 1e-14);
  EXPECT_NEAR(y[3], ((1 - a * a) * p0 - 2 * a * y0) / (1 + a * a), 1e-14);
  for (int i = 1; i < 1000; ++i)
    ASSERT_EQ(step.apply(i * h, h, y, yerr, sys), GSL_SUCCESS);
  // The Cayley transform of this map is a rotation, so the sum of squares may drift by rounding
  // alone over the 1000 steps.
  EXPECT_NEAR(y[0] * y[0] + y[3] * y[3], 1.0, 1e-12);
  EXPECT_EQ(y[6], inf);
  EXPECT_TRUE(std::isnan(y[7]));
  for (double e : yerr)
    EXPECT_EQ(e, 0.0);
}

TEST(OdeSteps, ImplicitMidpointRefusesAMismatchedDimension)
{
  gsl_odeiv2_system sys{rhs_oscillator, nullptr, DIM, nullptr};
  // The stepper is one component short of the system, while the arrays keep the full DIM entries.
  Step step(gsl_odeiv2_step_implicit_midpoint, DIM - 1);
  double y[DIM] = {1.0}, yerr[DIM];
  EXPECT_EQ(step.apply(0.0, 0.1, y, yerr, sys), GSL_EBADLEN);
  EXPECT_EQ(y[0], 1.0);
}

TEST(OdeSteps, OrdersShowWhenTheStepHalves)
{
  // error(h) / error(h/2) is 2^order.
  const std::vector<std::pair<const gsl_odeiv2_step_type *, double>> cases = {
    {my_odeiv2_step_rk2, 8.0},   // the third-order solution is the one returned
    {gsl_odeiv2_step_implicit_midpoint, 4.0},
    {gsl_odeiv2_step_yoshida4, 16.0}};
  for (const auto &[type, ratio] : cases) {
    // Halving the step from 0.05 to 0.025 divides a second-order error by about 4; the 10%
    // tolerance leaves room for the higher-order terms.
    const double r = oscillator_error(type, 20) / oscillator_error(type, 40);
    EXPECT_NEAR(r, ratio, 0.1 * ratio) << gsl_odeiv2_step_name(Step(type, DIM).s.get());
  }
}

TEST(OdeSteps, Yoshida4GivesAZeroErrorEstimateAndTheExactEndDerivative)
{
  gsl_odeiv2_system sys{rhs_oscillator, nullptr, DIM, nullptr};
  Step step(gsl_odeiv2_step_yoshida4, DIM);
  double y[DIM] = {1.0, 0, 0, 0.5}, yerr[DIM], out[DIM];
  // Start from ones, so that the zeros found below must have been written by the stepper.
  std::fill(yerr, yerr + DIM, 1.0);
  // Called directly because Step::apply does not ask for the end derivative.
  ASSERT_EQ(gsl_odeiv2_step_apply(step.s.get(), 0.0, 0.1, y, yerr, nullptr, out, &sys), GSL_SUCCESS);
  for (double e : yerr)
    EXPECT_EQ(e, 0.0);
  EXPECT_EQ(out[0], y[3]);
  EXPECT_EQ(out[3], -y[0]);
}

} // namespace
