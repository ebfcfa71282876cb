/*
 * Selects an integration algorithm by name, keeps one GSL driver per system handed in, and
 * advances a state from t to t1 with such a driver. Making drivers first frees the old set, then
 * builds each for the current algorithm and tolerances, so a later change of either reaches them
 * only when they are made again. The integration itself either leaves the step size to GSL's error
 * control or walks in fixed steps. The object owns its drivers, and copies share none of them.
 */
#include "element/Parallel_ODE_Solver.hh"

#include "core/Messages.hh"
#include "core/Settings.hh"
#include "src-numtools/OdeSteps.hh"

#include <gsl/gsl_errno.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Indexed by the algorithm code, so the order here must follow the codes up to YOSHIDA4.
constexpr const char *ALGORITHM_NAMES[] = {"analytic", "leapfrog", "rk2",     "rk4",               "rkf45",
                                           "rkck",     "rk8pd",    "msadams", "implicit_midpoint", "yoshida4"};

const gsl_odeiv2_step_type *step_type(int code)
{
  switch (code) {
  case Parallel_ODE_Solver::RK2: return my_odeiv2_step_rk2;
  case Parallel_ODE_Solver::RK4: return gsl_odeiv2_step_rk4;
  case Parallel_ODE_Solver::RKF45: return gsl_odeiv2_step_rkf45;
  case Parallel_ODE_Solver::RKCK: return gsl_odeiv2_step_rkck;
  case Parallel_ODE_Solver::RK8PD: return gsl_odeiv2_step_rk8pd;
  case Parallel_ODE_Solver::MSADAMS: return gsl_odeiv2_step_msadams;
  case Parallel_ODE_Solver::IMPLICIT_MIDPOINT: return gsl_odeiv2_step_implicit_midpoint;
  default: return gsl_odeiv2_step_yoshida4;
  }
}

} // namespace

// Only the settings are copied: the drivers are owned raw pointers, and sharing them would free
// them twice.
Parallel_ODE_Solver::Parallel_ODE_Solver(const Parallel_ODE_Solver &other)
  : algorithm(other.algorithm), epsabs(other.epsabs), epsrel(other.epsrel)
{
}

Parallel_ODE_Solver &Parallel_ODE_Solver::operator=(const Parallel_ODE_Solver &other)
{
  algorithm = other.algorithm;
  epsabs = other.epsabs;
  epsrel = other.epsrel;
  return *this;
}

// A run interrupted before its drivers were freed leaves them here.
Parallel_ODE_Solver::~Parallel_ODE_Solver() { free_gsl_drivers(); }

bool Parallel_ODE_Solver::set_odeint_algorithm(const char *name)
{
  for (int code = 0; code <= YOSHIDA4; ++code)
    if (name && std::strcmp(name, ALGORITHM_NAMES[code]) == 0) {
      algorithm = code;
      return true;
    }
  HLV::error() << "unknown ODE integration algorithm '" << (name ? name : "") << "'\n";
  return false;
}

const char *Parallel_ODE_Solver::get_odeint_algorithm() const
{
  return ALGORITHM_NAMES[algorithm > YOSHIDA4 ? YOSHIDA4 : algorithm];
}

void Parallel_ODE_Solver::init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems)
{
  make_drivers(systems, nullptr, 0.0);
}

void Parallel_ODE_Solver::init_scaled_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems, double eps)
{
  make_drivers(systems, tracking_state_control, eps);
}

// GSL's standard control on the values, replaced by `control` at eps when one is given.
void Parallel_ODE_Solver::make_drivers(const std::vector<gsl_odeiv2_system> &systems,
                                       const gsl_odeiv2_control_type *control, double eps)
{
  // Goes before the early return, so switching to an algorithm without drivers also releases the
  // old ones.
  free_gsl_drivers();
  if (!uses_gsl_drivers())
    return;
  const gsl_odeiv2_step_type *type = step_type(algorithm);
  drivers.reserve(systems.size());
  for (const auto &system : systems) {
    // The driver keeps the address of the system, so the caller's vector must stay in place and
    // unresized while the drivers are in use. The start step 1.0 is provisional: integrate sets
    // its own.
    gsl_odeiv2_driver *d = gsl_odeiv2_driver_alloc_y_new(&system, type, 1.0, epsabs, epsrel);
    if (d && control) {
      gsl_odeiv2_control *c = gsl_odeiv2_control_alloc(control);
      if (c && gsl_odeiv2_control_init(c, 0.0, eps, 1.0, 1.0) == GSL_SUCCESS) {
        // The standard control is released only once its replacement is ready; from then on
        // freeing the driver frees the new one too.
        gsl_odeiv2_control_free(d->c);
        d->c = c;
        gsl_odeiv2_control_set_driver(c, d);
      } else {
        if (c)
          gsl_odeiv2_control_free(c);
        // The failed control was never attached, so it and the driver are freed separately.
        gsl_odeiv2_driver_free(d);
        d = nullptr;
      }
    }
    if (!d) {
      // Drops the drivers already made for earlier systems, so a failure leaves no partial set.
      free_gsl_drivers();
      HLV::error() << "cannot allocate gsl ODE integrator\n";
      throw HLV::EXCEPTION_NUMERICAL;
    }
    drivers.push_back(d);
  }
}

int Parallel_ODE_Solver::integrate(int code, gsl_odeiv2_driver *d, double *t, double t1, double h, double y[])
{
  if (!takes_fixed_steps(code)) {
    // The driver refuses a start below its minimum step: the minimum goes first.
    gsl_odeiv2_driver_set_hmin(d, 0.0);
    // The real minimum follows the start step because GSL refuses a minimum larger than the
    // driver's current step.
    gsl_odeiv2_driver_reset_hstart(d, h);
    gsl_odeiv2_driver_set_hmin(d, std::fabs(h) * MIN_STEP_FRACTION);
    return gsl_odeiv2_driver_apply(d, t, t1, y);
  }
  const double step = std::fabs(h);
  // With an infinite or NaN time the loop below could not reach t1.
  if (!std::isfinite(t1 - *t))
    return GSL_EINVAL;
  // Restarts the count, so nmax limits each call and not the driver's whole life.
  d->n = 0;
  while (*t != t1) {
    if (d->nmax != 0 && d->n >= d->nmax)
      return GSL_EMAXITER;
    const double left = t1 - *t;
    // A remainder longer than the step by up to one part in 2^30 is taken whole, which avoids a
    // sliver step after rounding. From 0 to 1 with h = 0.3 the steps are 0.3, 0.3, 0.3 and 0.1.
    // The direction comes from t1, not from the sign of h.
    const bool last = std::fabs(left) <= step * (1.0 + 0x1p-30);
    // The step that takes the time to the next one it can hold: the steps add up to the
    // time passed (a step rounded to a late time's spacing would otherwise go astray).
    const double next = last ? t1 : *t + std::copysign(step, left);
    // Stops when the step vanishes in rounding: at t = 1e16 a step of 0.5 gives back the same t,
    // and the loop would not end.
    if (!last && !(next != *t))
      return GSL_ENOPROG;
    // On failure t still holds the start of the failed step. The error estimate goes to yerr but
    // does not alter the step.
    if (const int status = gsl_odeiv2_step_apply(d->s, *t, next - *t, y, d->e->yerr, nullptr, nullptr, d->sys))
      return status;
    *t = next;
    ++d->n;
  }
  return GSL_SUCCESS;
}

void Parallel_ODE_Solver::init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems, double abs, double rel)
{
  // Refused tolerances throw before any driver is touched.
  if (!set_tolerances(abs, rel, "init_gsl_drivers"))
    throw HLV::EXCEPTION_INVALID;
  init_gsl_drivers(systems);
}

bool Parallel_ODE_Solver::set_tolerances(double abs, double rel, const char *what)
{
  // Written as a negated condition so that NaN is refused as well; (0, 1e-6) passes, (0, 0) does
  // not.
  if (!(abs >= 0.0 && rel >= 0.0 && (abs > 0.0 || rel > 0.0))) {
    HLV::error() << "Parallel_ODE_Solver::" << what
                 << "(): the tolerances must be >= 0 and not both 0 (absolute " << abs << ", relative " << rel
                 << ").\n";
    return false;
  }
  epsabs = abs;
  epsrel = rel;
  return true;
}

void Parallel_ODE_Solver::free_gsl_drivers()
{
  for (auto *d : drivers)
    gsl_odeiv2_driver_free(d);
  // Emptying the list makes a second call, such as the destructor's, harmless.
  drivers.clear();
}
