/*
 * Judges a run's settings before it starts and stops at the first one refused, with one error
 * line: the integrator name, then NaN values, unreachable end times, and steps too short.
 */
#include "volume/TrackingOptions.hh"

#include "core/Messages.hh"
#include "volume/TrackingPhases.hh"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace {

// Returns false in every case, so a check can report and refuse in one return statement.
bool refuse(const char *name, double value, const char *why)
{
  HLV::error() << name << " = " << value << " mm/c " << why << ". Tracking isn't performed.\n";
  return false;
}

} // namespace

bool accepted_for_run(const TrackingOptions &o, double t, double length_mm)
{
  if (o.odeint_algorithm.find('\0') != std::string::npos) {
    HLV::error() << "odeint_algorithm: the name holds a NUL character. Tracking isn't performed.\n";
    return false;
  }
  const bool backward = o.dt_mm < 0.0;
  const std::pair<const char *, double> times[] = {{"dt_mm", o.dt_mm},       {"t_max_mm", o.t_max_mm},
                                                   {"t_min_mm", o.t_min_mm}, {"tt_dt_mm", o.tt_dt_mm},
                                                   {"sc_dt_mm", o.sc_dt_mm}, {"cfx_dt_mm", o.cfx_dt_mm},
                                                   {"wp_dt_mm", o.wp_dt_mm}};
  // Must precede the checks below: a NaN t_max_mm would pass the comparison with infinity, and a
  // NaN step would be reported as too short.
  for (const auto &[name, value] : times)
    if (std::isnan(value))
      return refuse(name, value, "is not a number");
  if (!backward && o.t_max_mm == -INFINITY)
    return refuse("t_max_mm", o.t_max_mm, "ends a forward run before it starts");
  if (backward && o.t_min_mm == INFINITY)
    return refuse("t_min_mm", o.t_min_mm, "ends a backward run before it starts");
  const double scale = std::max(std::fabs(t), length_mm);
  // Picks dt_mm and the four intervals by position in the array, leaving out the end times; 0
  // passes here, and a value exactly at the limit is refused.
  for (const auto &[name, value] : {times[0], times[3], times[4], times[5], times[6]})
    if (value != 0.0 && !(std::fabs(value) > scale * TIME_RESOLUTION))
      return refuse(name, value, "is too short a step for the run's time to advance by it");
  return true;
}
