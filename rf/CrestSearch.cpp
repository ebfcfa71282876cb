/*
 * Finds the t0 that minimises a caller's function over one period, first by a coarse scan and then
 * by GSL's Brent minimiser around the best scan point. The minimiser works on an offset from that
 * point, and Refinement carries the function, the point and any exception through GSL's untyped
 * parameter.
 */
#include "rf/CrestSearch.hh"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_min.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr int SCAN_POINTS = 37;
constexpr int MAX_REFINEMENTS = 100;

struct Refinement {
  const std::function<double(double)> *minus_Pc;
  double best_t0;
  std::exception_ptr failure;   // kept until the minimiser has returned
};

double refinement_objective(double x, void *params)
{
  auto &r = *static_cast<Refinement *>(params);
  try {
    return (*r.minus_Pc)(r.best_t0 + x);
  } catch (...) {
    // Later trials may throw too; only the first exception is kept.
    if (!r.failure)
      r.failure = std::current_exception();
    return NaN;
  }
}

} // namespace

CrestSearch search_crest(double T, const std::function<double(double)> &minus_Pc)
{
  double best_value = std::numeric_limits<double>::infinity(), best_t0 = NaN;
  double trial_t0 = 0.0;
  for (int h = 0; h < SCAN_POINTS; ++h) {
    // T = 370 gives trials at 0, 10, ..., 360; the end of the period is left out.
    trial_t0 = h * T / SCAN_POINTS;
    double value = NaN;
    try {
      value = minus_Pc(trial_t0);
    } catch (...) {
      continue;
    }
    // False for a NaN value, so a particle that does not arrive is never chosen; of equal values
    // the earliest stays.
    if (best_value > value) {
      best_value = value;
      best_t0 = trial_t0;
    }
  }
  if (!std::isfinite(best_t0))
    return {trial_t0, false, nullptr};

  Refinement r{&minus_Pc, best_t0, nullptr};
  gsl_function F{&refinement_objective, &r};
  std::unique_ptr<gsl_min_fminimizer, decltype(&gsl_min_fminimizer_free)> minimiser(
      gsl_min_fminimizer_alloc(gsl_min_fminimizer_brent), gsl_min_fminimizer_free);
  double x_min = 0.0;
  // The best scan point stands when the minimiser cannot start: no memory, or a minimum
  // that the points next to it do not bracket (a flat or noisy scan).
  if (minimiser && gsl_min_fminimizer_set(minimiser.get(), &F, 0.0, -T / SCAN_POINTS, T / SCAN_POINTS) == GSL_SUCCESS) {
    for (int i = 0; i < MAX_REFINEMENTS; ++i) {
      if (gsl_min_fminimizer_iterate(minimiser.get()) != GSL_SUCCESS)
        break;
      // Updated only after a successful iteration, so a failed one leaves the last good offset.
      x_min = gsl_min_fminimizer_x_minimum(minimiser.get());
      const double a = gsl_min_fminimizer_x_lower(minimiser.get()), b = gsl_min_fminimizer_x_upper(minimiser.get());
      if (gsl_min_test_interval(a, b, T / 1000.0, 0.0) != GSL_CONTINUE)
        break;
    }
  }
  // Not wrapped into the period: with the best scan point at 0 the result can be slightly
  // negative. A failure can accompany a found t0.
  return {best_t0 + x_min, true, r.failure};
}
