#include "element/Parallel_ODE_Solver.hh"

#include "core/Messages.hh"
#include "core/Settings.hh"
#include "src-numtools/OdeSteps.hh"

#include <cstring>
#include <string>

namespace {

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
  free_gsl_drivers();
  if (!uses_gsl_drivers())
    return;
  const gsl_odeiv2_step_type *type = step_type(algorithm);
  drivers.reserve(systems.size());
  for (const auto &system : systems) {
    gsl_odeiv2_driver *d = gsl_odeiv2_driver_alloc_y_new(&system, type, 1.0, epsabs, epsrel);
    if (!d) {
      free_gsl_drivers();
      HLV::error() << "cannot allocate gsl ODE integrator\n";
      throw HLV::EXCEPTION_NUMERICAL;
    }
    drivers.push_back(d);
  }
}

void Parallel_ODE_Solver::init_gsl_drivers(const std::vector<gsl_odeiv2_system> &systems, double abs, double rel)
{
  if (!set_tolerances(abs, rel, "init_gsl_drivers"))
    throw HLV::EXCEPTION_INVALID;
  init_gsl_drivers(systems);
}

bool Parallel_ODE_Solver::set_tolerances(double abs, double rel, const char *what)
{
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
  drivers.clear();
}
