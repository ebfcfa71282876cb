#pragma once
// The phases of a time-domain run and the step plan of each: pure arithmetic on the
// tracking options, the volume length and the bunch time (no beam), so that the schedule
// can be checked on its own.
//
// A run has one or two phases.  Forward: an emission phase E while the particles are being
// created (fine kicks and samples), then the normal phase N.  Backward: the backtracking
// phase B, then an absorption phase A while the particles cease to exist.  E and A exist
// only when the creation times spread over a finite, non-zero range and space-charge or
// collective-effect kicks are asked for; their kicks and samples come at most
// (t0max - t0min) / emission_nsteps apart.  Each phase puts its own values into five option
// fields (PhaseSettings); the run puts the saved values back when it ends.  No phase reaches
// beyond the run's own end time, and a fine phase that would end before the run starts
// takes no step: the run goes on with the phase after it.
//
// Within a phase the bunch time advances in cycles of `chunk` steps of length h; events of
// every kind (kicks, samples, snapshots) happen at the end of the cycle that passes a
// multiple of their step count.  Times in mm/c.
//
// A fine phase ends early where the run without an end time would: once no particle is
// left between the planes and none is still to come, the end it would step on to (up to
// t0min + emission_range (t0max - t0min)) only lets time pass in an empty volume.  The run
// then ends there too, unless the run's own end time lies further on.
#include <cstddef>
#include <cstdint>
#include <limits>

// A step of time below this fraction of the run's scale (its bunch time, or the volume's
// length) would take more steps than any run can count, or leave the time where it is.
constexpr double TIME_RESOLUTION = 0x1p-40;
// mm/c, the step when neither the volume's length nor the settings give one.
constexpr double NO_LENGTH_STEP = 1.0;

// The option fields that a phase changes.
struct PhaseSettings {
  double t_max_mm, t_min_mm, tt_dt_mm, sc_dt_mm, cfx_dt_mm;
  bool operator==(const PhaseSettings &) const = default;
};

// What one phase does: its signed step, the step counts of its events and its cycle.
struct StepPlan {
  bool takes_no_step = false;   // the end time already lies behind the bunch time
  double h = 1.0;               // mm/c, negative backwards
  uint64_t n_sc = 0, n_cfx = 0, n_tt = 0, n_wp = 0;   // steps between events (0: none)
  uint64_t n_rem = 0;           // steps to the end time (0: no end time)
  uint64_t chunk = 1;           // steps per cycle
  bool until_empty = false;     // with an end time, ends also once no particle is left

  // Whether a phase that has taken phase_steps steps goes on.  Without an end time (or
  // before it, `until_empty`) the caller's `particles_left` decides: whether a particle
  // is still to come or lies between the planes.
  bool continues(uint64_t phase_steps, bool particles_left) const
  {
    if (n_rem == 0)
      return particles_left;
    return phase_steps < n_rem && (particles_left || !until_empty);
  }
  // Whether the cycle that brought the run's total to `total` passed a multiple of n.
  bool passes(uint64_t total, uint64_t n) const { return n != 0 && total / n != (total - chunk) / n; }
};

// h: the smallest of the volume length [mm], |dt_mm| and the non-zero intervals, and,
// when dt_mm is infinite (none given), of field_step [mm/c], the step the placed fields
// ask for (FieldStep.hh); 1 when that is 0 or not finite.  A length (or field step) of at
// most TIME_RESOLUTION of max(1, |t|) counts as 0: such a volume is crossed as one
// without length.  T (the phase's end time) infinite means "until nothing is left".  A T
// that equals the bunch time takes no step either: the time could not advance.
StepPlan plan_phase(double length_mm, double dt_mm, double wp_dt_mm, const PhaseSettings &settings,
                    bool backward, double t, double field_step = std::numeric_limits<double>::infinity());
// The step h of that plan (positive), whatever the end time.
double phase_step(double length_mm, double dt_mm, double wp_dt_mm, const PhaseSettings &settings, double t,
                  double field_step = std::numeric_limits<double>::infinity());

// Whether the end time T (t_max_mm forward, t_min_mm backward) lies at or behind the bunch
// time t, so that no step can be taken towards it.  An infinite T ahead (+inf forward,
// -inf backward: no end) never does; one behind always does.
bool end_time_passed(double T, bool backward, double t);

class TrackingPhases {
public:
  enum Phase : int { EMISSION = 0, NORMAL = 1, BACKTRACKING = 2, ABSORPTION = 3, DONE = 4 };

  // t0min, t0max: the extreme creation times of the alive particles (infinite when there
  // is none).  `saved`: the option values at the start of the run.
  TrackingPhases(bool backward, double t0min, double t0max, double emission_range, size_t emission_nsteps,
                 const PhaseSettings &saved);

  bool has_emission() const { return emission; }
  double spread() const { return R; }          // t0max - t0min
  double emission_end() const { return t_em; }
  double emission_interval() const { return dt_em; }

  Phase first() const;
  Phase next(Phase p) const;
  // The phase after p, which ended with `nothing_left` (no particle between the planes
  // and none still to come): then only a phase with an end time of its own still runs
  // (one without would end after its first cycle, having moved nothing through the volume).
  Phase after(Phase p, bool nothing_left) const;
  // Whether p ends also once nothing is left: a fine phase whose end (t_em) comes before
  // the run's own.
  bool ends_when_empty(Phase p) const;
  // Whether the run's own end time (the saved t_max_mm forward, t_min_mm backward) lies at
  // or behind the bunch time t: then the run takes no step at all.  A fine phase whose end
  // lies there takes no step either, but the run goes on with the phase after it.
  bool run_ends_before(double t) const;
  // The name and the value of the run's own end time.
  const char *end_name() const { return backward ? "t_min_mm" : "t_max_mm"; }
  double end_time() const { return backward ? saved.t_min_mm : saved.t_max_mm; }
  // Whether the limit on the other side (t_min_mm forward, t_max_mm backward) lies ahead
  // of the bunch time t: the run's time would be taken there by its first step, however
  // far, and no integrator follows a field over a step of any length.  Such a run is
  // refused; a limit at or behind t changes nothing.
  bool start_limit_ahead(double t) const;
  const char *start_limit_name() const { return backward ? "t_max_mm" : "t_min_mm"; }
  double start_limit() const { return backward ? saved.t_max_mm : saved.t_min_mm; }
  // The option values in force while the phase runs; the saved ones for DONE.
  PhaseSettings settings(Phase p) const;
  // The word of the progress line ("tracking", "backtracking", ...).
  static const char *progress_text(Phase p);

private:
  bool backward, emission = false;
  double R, t_em, dt_em;
  PhaseSettings saved;
};
