#pragma once
// The settings of time-domain tracking through a Volume: integrator, time step and
// limits, the intervals of transport-table samples, kicks and snapshots, the emission
// phase and the snapshot files.  A plain value: a Volume is one (its second base), and a
// separate record can be handed to a volume's tracking calls for one run.  Nothing is
// checked when a field is set; tracking judges the values when it starts, refusing what
// it cannot carry out with an error line naming the setting.  Times in mm/c.  A run goes
// on until its last particle has come into being (forward at its t0, backward at its
// t1): where its step could not advance the time (below 2^-40 of it), the run is refused.
#include <cstddef>
#include <limits>
#include <string>

struct TrackingOptions {
  // The integrator of the particle motion: "analytic" (an exact push in the field taken
  // as uniform over each step), "leapfrog" (a Boris kick-drift-kick of second order), or
  // the name of one of GSL's: "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams" (adaptive
  // steps within each step of the run), "implicit_midpoint", "yoshida4" (the step as it
  // is).  Another name refuses the run with an error line; so does one holding a NUL.
  std::string odeint_algorithm = "rk2";
  // Tolerances of the adaptive drivers, absolute (in the state's units: mm, MeV/c, mm/c)
  // and relative to each value (no unit) as GSL's standard step control takes them.
  // Both 0, the default (no tolerance given): each step's error is measured against the
  // particle's own momentum and position, so that particles of any energy are followed
  // alike.  A negative one raises RuntimeError.
  double odeint_epsabs = 0.0;
  double odeint_epsrel = 0.0;   // relative tolerance, no unit; see odeint_epsabs
  // Before the run, drift the particles that exist at the bunch time back (or forward)
  // along straight lines, and the bunch time with them, until the first of them to have
  // crossed the entrance plane lies on it.
  bool backtrack_at_entrance = false;
  // Above 0: a progress line (time reached, particles in the volume, seconds) at most
  // once a second, and information lines: the emission time and the end of an emission
  // phase that runs (backwards the start of an absorption phase), the step count.
  int verbosity = 0;
  // mm/c, the integration step; its sign sets the direction (negative: backwards in
  // time; btrack makes it so for its call).  The step taken is the smallest of |dt_mm|,
  // the volume's length (1000 L mm/c, L in m) and the intervals below that are not 0;
  // no step of an adaptive driver is longer.  +inf, the default: the placed fields bound
  // it too, so that none is passed between two samples of it: half the shortest placed
  // element with a field (along its axis) for the adaptive integrators, 1/100 of it and
  // of the shortest RF period for the others.  A dt_mm longer than that element gives a
  // warning naming it.  0 refuses the run ("dt_mm should be != 0"); NaN, or a step below
  // 2^-40 of the bunch time or of the volume's length (the time could not advance by
  // it), refuses it with an error line naming dt_mm.
  double dt_mm = std::numeric_limits<double>::infinity();
  // mm/c: a run's time never goes beyond it.  A forward run ends there; +inf: once no
  // particle is left between the planes and none is still to be created.  At or before
  // the beam's time a forward run takes no step and says so on an error line; -inf or
  // NaN refuses it.  A backward run refuses a t_max_mm before the beam's time (-inf
  // included): its first step would carry the beam there at once, however far and
  // whatever the field; one at or after the beam's time changes nothing.
  double t_max_mm = std::numeric_limits<double>::infinity();
  // mm/c: a run's time never goes below it.  A backward run ends there; -inf: once no
  // particle is left between the planes and none is still to come (t above its t1).  At
  // or after the beam's time a backward run takes no step and says so on an error line;
  // +inf or NaN refuses it.  A forward run refuses a t_min_mm after the beam's time (+inf
  // included): its first step would carry the beam there at once, however far and
  // whatever the field; one at or before the beam's time changes nothing.
  double t_min_mm = -std::numeric_limits<double>::infinity();
  // mm/c between two transport-table samples; 0: none during the run (a volume whose
  // tt_nsteps is not 0 takes one at the start).  At most 10^6 rows per run, then a
  // warning.  NaN, or an interval below 2^-40 of the bunch time or of the volume's
  // length, refuses the run.
  double tt_dt_mm = 0.0;
  // The particles a sample takes: "all", "active" (existing at the time),
  // "all_in_volume" (between the planes), "active_in_volume"; any other text: "all".
  std::string tt_select = "all";
  // mm/c between two space-charge kicks; 0: none.  The first and the last kick of a
  // phase are half kicks.  NaN, or an interval below 2^-40 of the bunch time or of the
  // volume's length, refuses the run.
  double sc_dt_mm = 0.0;
  // mm/c between two kicks of the collective effects of the volume and its elements; 0:
  // none.  As sc_dt_mm otherwise.
  double cfx_dt_mm = 0.0;
  // During an emission (or absorption) phase the kicks and samples come at least every
  // (t0max - t0min) / emission_nsteps mm/c, t0max - t0min the spread of the alive
  // particles' creation times (intervals of one's own that are finer stay; 0 keeps them).
  size_t emission_nsteps = 10;
  // No unit: a multiple of the spread R = t0max - t0min of the creation times.  With R
  // finite and not 0, and sc_dt_mm or cfx_dt_mm not 0, a forward run starts with an
  // emission phase of fine steps up to t0min + emission_range R (never past t_max_mm); an
  // emission_range that puts this at or before the run's start (0 or less, NaN) leaves
  // the phase out.  The phase ends sooner once no particle is left between the planes and
  // none is still to be created, and the run with it unless t_max_mm lies further on.  A
  // backward run steps with its own intervals down to t0min + emission_range R (never
  // below t_min_mm; ending sooner in the same way), and finely from there on (absorption
  // phase).
  double emission_range = 10.0;
  // mm/c between two snapshot files; 0: none (otherwise a first one at the start).  At
  // most 10,000 files per run, then a warning.  NaN, or an interval below 2^-40 of the
  // bunch time or of the volume's length, refuses the run.
  double wp_dt_mm = 0.0;
  std::string wp_basename = "watch_beam"; // snapshot file names: base.NNNNNNNN.txt[.gz]
  bool wp_gzip = false;                   // snapshot files through gzip (.txt.gz)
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
