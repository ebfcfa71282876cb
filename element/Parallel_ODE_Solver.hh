#pragma once
// The choice of integration algorithm for field-integration tracking, and the GSL ODE
// drivers (one per worker thread) that the algorithms above "leapfrog" run through while
// a tracking run lasts.  "analytic" and "leapfrog" are carried out by the caller.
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
  void free_gsl_drivers();

  int get_algorithm_code() const { return algorithm; }
  bool uses_gsl_drivers() const { return algorithm > LEAPFROG; }
  gsl_odeiv2_driver *driver(size_t i) const { return drivers[i]; }

protected:
  bool set_tolerances(double abs, double rel, const char *what);

  int algorithm = RK2;
  std::vector<gsl_odeiv2_driver *> drivers;
  double epsabs = 0.001;
  double epsrel = 0.0;
};
