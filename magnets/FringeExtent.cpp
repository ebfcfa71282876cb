#include "magnets/FringeExtent.hh"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_roots.h>

#include <cmath>
#include <memory>

namespace {

// The bracket of Brent's method is refined to this relative width, in at most so many
// iterations.
constexpr double root_relative_tolerance = 1e-6;
constexpr int root_max_iterations = 1000;

double call_g(double x, void *params) { return (*static_cast<const std::function<double(double)> *>(params))(x); }

} // namespace

double fringe_extent(const std::function<double(double)> &g, double step)
{
  // A g that is not positive at the magnet (zero length, NaN settings) has no extent, and a
  // step that cannot move the bracket would never end the search.
  if (!(g(0.0) > 0.0) || !(step > 0.0) || !std::isfinite(step))
    return 0.0;
  double x_lo = 0.0;
  while (g(x_lo) > 0.0) {
    x_lo -= step;
    if (!std::isfinite(x_lo))
      return 0.0;
  }
  if (std::isnan(g(x_lo)))
    return 0.0;
  std::unique_ptr<gsl_root_fsolver, void (*)(gsl_root_fsolver *)> solver(
    gsl_root_fsolver_alloc(gsl_root_fsolver_brent), gsl_root_fsolver_free);
  if (!solver)
    return 0.0;
  gsl_function f{&call_g, const_cast<std::function<double(double)> *>(&g)};
  if (gsl_root_fsolver_set(solver.get(), &f, x_lo, 0.0) != GSL_SUCCESS)
    return 0.0;
  double root = 0.0;
  int status = GSL_CONTINUE;
  for (int iter = 0; status == GSL_CONTINUE && iter < root_max_iterations; ++iter) {
    if (gsl_root_fsolver_iterate(solver.get()) != GSL_SUCCESS)
      return 0.0;
    root = gsl_root_fsolver_root(solver.get());
    status = gsl_root_test_interval(gsl_root_fsolver_x_lower(solver.get()),
                                    gsl_root_fsolver_x_upper(solver.get()), 0.0, root_relative_tolerance);
  }
  return status == GSL_SUCCESS ? -root : 0.0;
}
