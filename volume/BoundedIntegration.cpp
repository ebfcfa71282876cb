#include "volume/BoundedIntegration.hh"

#include "element/Interruption.hh"
#include "element/Parallel_ODE_Solver.hh"

#include <gsl/gsl_errno.h>

#include <algorithm>
#include <cmath>

namespace {

// Driver steps between two looks for an interruption: a few milliseconds of work.
constexpr unsigned long SLICE = 10000;

// The budget for the run steps of h in [t, t1]: MAX_INTEGRATION_STEPS, or 1000 driver
// steps per run step in a longer stretch (a cycle that runs to a far end time in one go).
double budget_of(double t, double t1, double h)
{
  const double steps = std::ceil(std::fabs((t1 - t) / h));
  return std::max(static_cast<double>(MAX_INTEGRATION_STEPS), 1000.0 * steps);
}

void look_for_interruption(std::atomic<bool> &interrupted)
{
  try {
    HLV::check_for_interruption();
  } catch (...) {
    interrupted.store(true, std::memory_order_relaxed);
    throw;
  }
}

} // namespace

void look_for_interruption(std::atomic<bool> *interrupted)
{
  std::atomic<bool> none{false};
  std::atomic<bool> &flag = interrupted ? *interrupted : none;
  if (flag.load(std::memory_order_relaxed))
    throw TrackingInterrupted();
  look_for_interruption(flag);
}

int integrate_bounded(int algorithm, gsl_odeiv2_driver *driver, double *t, double t1, double h, double y[],
                      std::atomic<bool> &interrupted)
{
  // A fixed-step method takes one step of |h| per run step, within the budget; it goes in
  // slices too, each taking up where the last one stopped.
  const bool fixed = Parallel_ODE_Solver::takes_fixed_steps(algorithm);
  const double budget = budget_of(*t, t1, h);
  double spent = 0.0;
  gsl_odeiv2_driver_set_nmax(driver, SLICE);
  // No step of an adaptive driver is longer than the run's: grown in a stretch without
  // field, it would pass the next field between two samples of it (FieldStep.hh).  Set
  // directly: GSL's setter refuses a bound below the step left from the last particle.
  if (!fixed)
    driver->hmax = std::fabs(h);
  int status = Parallel_ODE_Solver::integrate(algorithm, driver, t, t1, h, y);
  for (;;) {
    spent += static_cast<double>(driver->n);
    if (status != GSL_EMAXITER || spent >= budget || interrupted.load(std::memory_order_relaxed))
      break;
    look_for_interruption(interrupted);
    status = fixed ? Parallel_ODE_Solver::integrate(algorithm, driver, t, t1, h, y)
                   : gsl_odeiv2_driver_apply(driver, t, t1, y);
  }
  gsl_odeiv2_driver_set_nmax(driver, 0);
  return status;
}
