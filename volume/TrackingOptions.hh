#pragma once
// The settings of time-domain tracking through a Volume: integrator, time step and
// limits, the intervals of transport-table samples, kicks and snapshots, the emission
// phase and the snapshot files.  A plain value: a Volume is one (its second base), and a
// separate record can be handed to a volume's tracking calls for one run.  Nothing is
// checked when a field is set; tracking judges the values when it starts.  Times in mm/c.
#include <cstddef>
#include <limits>
#include <string>

struct TrackingOptions {
  std::string odeint_algorithm = "rk2";   // "analytic", "leapfrog", or an ODE solver's name
  // Tolerances of the adaptive drivers, absolute and relative to each value as GSL's
  // standard step control takes them.  Both 0, the default (no tolerance given): each
  // step's error is measured against the particle's own momentum and position, so that
  // particles of any energy are followed alike.
  double odeint_epsabs = 0.0;
  double odeint_epsrel = 0.0;
  bool backtrack_at_entrance = false;     // drift the particles back onto the entrance plane first
  int verbosity = 0;                      // > 0: progress line and information lines
  double dt_mm = std::numeric_limits<double>::infinity();        // step; negative: backwards in time
  double t_max_mm = std::numeric_limits<double>::infinity();     // forward tracking ends here
  double t_min_mm = -std::numeric_limits<double>::infinity();    // backward tracking ends here
  double tt_dt_mm = 0.0;                  // transport-table samples; 0: none
  std::string tt_select = "all";          // "all", "active", "all_in_volume", "active_in_volume"
  double sc_dt_mm = 0.0;                  // space-charge kicks; 0: none
  double cfx_dt_mm = 0.0;                 // collective-effect kicks; 0: none
  size_t emission_nsteps = 10;            // steps over the spread of the creation times
  double emission_range = 10.0;           // emission lasts this many spreads
  double wp_dt_mm = 0.0;                  // snapshot files; 0: none
  std::string wp_basename = "watch_beam"; // snapshot file names: base.NNNNNNNN.txt[.gz]
  bool wp_gzip = false;
};

#ifndef SWIG
#include <cstdint>

// What one run may produce at most: transport-table rows (samples times bunches) and
// snapshot files.  An interval that would give more stops its output there, with a
// warning naming the setting; the run itself goes on.
constexpr uint64_t MAX_RUN_TABLE_ROWS = 1000000;
constexpr uint64_t MAX_RUN_SNAPSHOT_FILES = 10000;

// Whether a run from bunch time t [mm/c] through a volume of length_mm can be carried out
// with these settings; if not, an error line names the setting: a NaN time, step or
// interval, an end time that the run can never reach (t_max_mm = -inf forwards, t_min_mm
// = +inf backwards), a step or interval too short for the time to advance by it, an
// integrator name holding a NUL character.
bool accepted_for_run(const TrackingOptions &options, double t, double length_mm);

// Gives a record's fields to `target` for a scope and puts the former ones back when the
// scope ends, also by an exception: a volume's one-run options, and the operations that
// track for their own purposes.
class TrackingOptionsScope {
public:
  TrackingOptionsScope(TrackingOptions &target, const TrackingOptions &options) : target(target), saved(target)
  {
    target = options;
  }
  explicit TrackingOptionsScope(TrackingOptions &target) : target(target), saved(target) {}
  ~TrackingOptionsScope() { target = saved; }
  TrackingOptionsScope(const TrackingOptionsScope &) = delete;
  TrackingOptionsScope &operator=(const TrackingOptionsScope &) = delete;

private:
  TrackingOptions &target;
  TrackingOptions saved;
};
#endif
