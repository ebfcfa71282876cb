#include "volume/TrackingPhases.hh"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace {

constexpr double COUNT_LIMIT = 0x1p62;   // a count beyond any run; keeps the conversion defined

// Steps per interval x: ceil(|x/h|); 0 for an interval of 0 (or one that is not finite:
// such an event never comes).
uint64_t steps_per(double x, double h)
{
  if (x == 0.0 || !std::isfinite(x))
    return 0;
  const double n = std::ceil(std::fabs(x / h));
  return n < COUNT_LIMIT ? static_cast<uint64_t>(n) : static_cast<uint64_t>(COUNT_LIMIT);
}

// A volume so short that a step of its length would not advance the run's time (t, or the
// step of a volume without length) is crossed as one without length: bounding the step by
// it would take more steps than any run can count, or leave the time where it is.
double crossed_length(double length_mm, double t)
{
  return length_mm <= std::max(NO_LENGTH_STEP, std::fabs(t)) * TIME_RESOLUTION ? 0.0 : length_mm;
}

// Takes |x| as the new smallest when it is smaller; a NaN never is.
void take_smaller(double &h, double x, bool only_nonzero)
{
  if (only_nonzero && x == 0.0)
    return;
  if (std::fabs(x) < h)
    h = std::fabs(x);
}

} // namespace

double phase_step(double length_mm, double dt_mm, double wp_dt_mm, const PhaseSettings &s, double t,
                  double field_step)
{
  double h = std::numeric_limits<double>::infinity();
  take_smaller(h, crossed_length(length_mm, t), false);
  take_smaller(h, dt_mm, false);
  // Without a step of the user's, the placed fields set it; one too short to advance the
  // time belongs to an element crossed as one without length.
  if (std::isinf(dt_mm))
    take_smaller(h, crossed_length(field_step, t), true);
  take_smaller(h, s.cfx_dt_mm, true);
  take_smaller(h, s.sc_dt_mm, true);
  take_smaller(h, wp_dt_mm, true);
  take_smaller(h, s.tt_dt_mm, true);
  return h == 0.0 || !std::isfinite(h) ? NO_LENGTH_STEP : h;
}

StepPlan plan_phase(double length_mm, double dt_mm, double wp_dt_mm, const PhaseSettings &s, bool backward,
                    double t, double field_step)
{
  StepPlan plan;
  const double T = backward ? s.t_min_mm : s.t_max_mm;
  const double rem = T - t;
  if (end_time_passed(T, backward, t)) {
    plan.takes_no_step = true;
    return plan;
  }

  const double length = crossed_length(length_mm, t);
  const double h = phase_step(length_mm, dt_mm, wp_dt_mm, s, t, field_step);
  plan.h = backward ? -h : h;

  plan.n_cfx = steps_per(s.cfx_dt_mm, h);
  plan.n_sc = steps_per(s.sc_dt_mm, h);
  plan.n_tt = steps_per(s.tt_dt_mm, h);
  plan.n_wp = steps_per(wp_dt_mm, h);
  plan.n_rem = std::isfinite(T) ? steps_per(rem, h) : 0;

  uint64_t chunk = 0;
  for (uint64_t n : {plan.n_sc, plan.n_cfx, plan.n_wp, plan.n_tt})
    if (n != 0 && (chunk == 0 || n < chunk))
      chunk = n;
  if (chunk == 0)
    chunk = plan.n_rem;
  if (chunk == 0) {
    // About a tenth of the volume's length per cycle.
    const double tenth = std::ceil(std::fabs(length / h) / 10.0);
    chunk = tenth >= 100.0 ? 100 : tenth >= 1.0 ? static_cast<uint64_t>(tenth) : 1;
  }
  plan.chunk = chunk;
  return plan;
}

// Written so that a NaN end (a fine phase's, from a NaN emission_range) counts as passed:
// the phase is then left out rather than run without an end.
bool end_time_passed(double T, bool backward, double t)
{
  constexpr double INF = std::numeric_limits<double>::infinity();
  return backward ? T != -INF && !(T < t) : T != INF && !(T > t);
}

TrackingPhases::TrackingPhases(bool backward_, double t0min, double t0max, double emission_range,
                               size_t emission_nsteps, const PhaseSettings &saved_)
  : backward(backward_), R(t0max - t0min), saved(saved_)
{
  emission = std::isfinite(R) && R != 0.0 && (saved.sc_dt_mm != 0.0 || saved.cfx_dt_mm != 0.0);
  t_em = t0min + emission_range * R;
  dt_em = R / static_cast<double>(emission_nsteps);
}

TrackingPhases::Phase TrackingPhases::first() const
{
  if (backward)
    return BACKTRACKING;
  return emission ? EMISSION : NORMAL;
}

bool TrackingPhases::run_ends_before(double t) const { return end_time_passed(end_time(), backward, t); }

TrackingPhases::Phase TrackingPhases::next(Phase p) const
{
  if (p == EMISSION)
    return NORMAL;
  if (p == BACKTRACKING && emission)
    return ABSORPTION;
  return DONE;
}

TrackingPhases::Phase TrackingPhases::after(Phase p, bool nothing_left) const
{
  const Phase n = next(p);
  if (!nothing_left || n == DONE)
    return n;
  const PhaseSettings s = settings(n);
  return std::isfinite(backward ? s.t_min_mm : s.t_max_mm) ? n : DONE;
}

// NaN-safe: a NaN fine end (from a NaN emission_range) differs from the run's, and such a
// phase takes no step anyway.
bool TrackingPhases::ends_when_empty(Phase p) const
{
  const PhaseSettings s = settings(p);
  return backward ? s.t_min_mm != saved.t_min_mm : s.t_max_mm != saved.t_max_mm;
}

bool TrackingPhases::start_limit_ahead(double t) const
{
  return backward ? saved.t_max_mm < t : saved.t_min_mm > t;
}

PhaseSettings TrackingPhases::settings(Phase p) const
{
  PhaseSettings s = saved;
  // The fine phases exist to be fine: an interval of the user's that is already finer
  // than dt_em stays (a train's creation times spread far wider than its kicks need).
  auto fine = [&](double &interval) {
    if (interval != 0.0 && !(std::fabs(interval) <= dt_em))
      interval = dt_em;
  };
  switch (p) {
  case EMISSION:
    // The run's own end comes first: the emission phase stops there too.
    s.t_max_mm = std::min(t_em, saved.t_max_mm);
    fine(s.tt_dt_mm);
    fine(s.sc_dt_mm);
    fine(s.cfx_dt_mm);
    break;
  case BACKTRACKING:
    if (emission)
      s.t_min_mm = std::max(t_em, saved.t_min_mm);
    break;
  case ABSORPTION:
    fine(s.tt_dt_mm);
    fine(s.sc_dt_mm);
    fine(s.cfx_dt_mm);
    break;
  default: break;
  }
  return s;
}

const char *TrackingPhases::progress_text(Phase p)
{
  switch (p) {
  case EMISSION: return "emission tracking";
  case BACKTRACKING: return "backtracking";
  case ABSORPTION: return "absorption tracking";
  default: return "tracking";
  }
}
