#pragma once
// The choice of integration algorithm for field-integration tracking, and the GSL ODE
// drivers (one per worker thread) that the algorithms above "leapfrog" run through while
// a tracking run lasts.  "analytic" and "leapfrog" are carried out by the caller.
// "implicit_midpoint" and "yoshida4" estimate no error: a driver's step control would
// widen their step to the whole interval asked for, so they take the caller's step.
#include <gsl/gsl_odeiv2.h>

#include <vector>

class Parallel_ODE_Solver {
public:
  enum Algorithm : int {
    ANALYTIC = 0,
    LEAPFROG = 1,
    RK2 = 2,
    RK4 = 3,
    RKF45 = 4,
    RKCK = 5,
    RK8PD = 6,
    MSADAMS = 7,
    IMPLICIT_MIDPOINT = 8,
    YOSHIDA4 = 9
  };

  Parallel_ODE_Solver() = default;
  // Copies take the algorithm and the tolerances; drivers are never shared.
  Parallel_ODE_Solver(const Parallel_ODE_Solver &other);
  Parallel_ODE_Solver &operator=(const Parallel_ODE_Solver &other);
  ~Parallel_ODE_Solver();

  // Exact, case-sensitive names; an unknown name writes an error line, returns false and
  // keeps the algorithm.
  bool set_odeint_algorithm(const char *name);
  const char *get_odeint_algorithm() const;
  // Tolerances are >= 0 and not both 0 (an integration to no error at all never ends):
  // anything else writes an error line and keeps the tolerances.
  void set_odeint_epsabs(double e) { set_tolerances(e, epsrel, "set_odeint_epsabs"); }
  void set_odeint_epsrel(double e) { set_tolerances(epsabs, e, "set_odeint_epsrel"); }
  double get_odeint_epsabs() const { return epsabs; }
  double get_odeint_epsrel() const { return epsrel; }

  // One driver per system (none for "analytic" and "leapfrog"); the systems must outlive
  // the drivers.  A driver that cannot be made writes an error line and throws
  // HLV::EXCEPTION_NUMERICAL, leaving no drivers.
  void init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems);
  void init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems, double epsabs, double epsrel);
  // Drivers for the ten-component state of tracking in time whose steps are controlled at
  // the relative accuracy eps (> 0) against each particle's own scales
  // (tracking_state_control of src-numtools/OdeSteps.hh); the tolerances are not used.
  void init_scaled_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems, double eps);
  void free_gsl_drivers();

  static bool takes_fixed_steps(int code) { return code == IMPLICIT_MIDPOINT || code == YOSHIDA4; }
  // Integrates y from *t to t1 with the driver d of the algorithm `code`, as a new
  // particle: the adaptive algorithms from the trial step h (signed) under the driver's
  // step control, giving up (GSL_ENOPROG) when it asks for a step below
  // MIN_STEP_FRACTION |h|; the fixed-step ones in steps of |h|, the last ending on t1 (a
  // remainder within 2^-30 of a step taken with that step; GSL_ENOPROG for a step too
  // short to move t), each as long as the time it moves t (|h| rounded to t's spacing).  *t is where the integration got to; the status is the first
  // failure's.  A right-hand side that fails with another code than GSL_EBADFUNC makes the
  // adaptive drivers retry with shorter steps.  The fixed-step ones, too, stop with
  // GSL_EMAXITER after the driver's nmax steps (when not 0), counted in its n: a call again
  // goes on from there as if there had been no stop.
  static constexpr double MIN_STEP_FRACTION = 0x1p-40;
  static int integrate(int code, gsl_odeiv2_driver *d, double *t, double t1, double h, double y[]);

  int get_algorithm_code() const { return algorithm; }
  bool uses_gsl_drivers() const { return algorithm > LEAPFROG; }
  gsl_odeiv2_driver *driver(size_t i) const { return drivers[i]; }

protected:
  bool set_tolerances(double abs, double rel, const char *what);
  void make_drivers(const std::vector<gsl_odeiv2_system> &systems, const gsl_odeiv2_control_type *control,
                    double eps);

  int algorithm = RK2;
  std::vector<gsl_odeiv2_driver *> drivers;
  double epsabs = 0.001;
  double epsrel = 0.0;
};
