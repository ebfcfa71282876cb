#include "volume/TrackingPhases.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

PhaseSettings settings(double t_max, double t_min, double tt, double sc, double cfx)
{
  return PhaseSettings{t_max, t_min, tt, sc, cfx};
}

struct PlanCase {
  const char *what;
  double length_mm, dt_mm, wp_dt_mm;
  PhaseSettings s;
  bool backward;
  double t;
  double h;
  uint64_t n_sc, n_cfx, n_tt, n_wp, n_rem, chunk;
};

TEST(TrackingPhases, StepPlanTable)
{
  const PlanCase cases[] = {
    {"defaults: step from the length, one step per cycle", 1000, INF, 0, settings(INF, -INF, 0, 0, 0), false, 0,
     1000, 0, 0, 0, 0, 0, 1},
    {"kicks and samples", 1000, 10, 0, settings(INF, -INF, 50, 30, 0), false, 0, 10, 3, 0, 5, 0, 0, 3},
    {"zero length, no step given", 0, INF, 0, settings(INF, -INF, 0, 0, 0), false, 0, 1, 0, 0, 0, 0, 0, 1},
    {"finite end: the whole way in one cycle", 1000, 10, 0, settings(95, -INF, 0, 0, 0), false, 0, 10, 0, 0, 0, 0,
     10, 10},
    {"no end: cycles of a tenth of the length", 1000, 10, 0, settings(INF, -INF, 0, 0, 0), false, 0, 10, 0, 0, 0, 0,
     0, 10},
    {"a tenth is at most 100 steps", 1e6, 1, 0, settings(INF, -INF, 0, 0, 0), false, 0, 1, 0, 0, 0, 0, 0, 100},
    {"snapshots count like the others", 1000, 10, 100, settings(500, -INF, 0, 0, 0), false, 0, 10, 0, 0, 0, 10, 50,
     10},
    {"backward: negative step, end below", 1000, -10, 0, settings(INF, -40, 0, 0, 0), true, 0, -10, 0, 0, 0, 0, 4, 4},
    {"NaN step is passed over", 1000, std::nan(""), 0, settings(INF, -INF, 0, 0, 25), false, 0, 25, 0, 1, 0, 0, 0, 1},
    {"an infinite interval never comes", 1000, 10, 0, settings(INF, -INF, INF, 0, 0), false, 0, 10, 0, 0, 0, 0, 0,
     10},
    {"a length the time cannot resolve counts as none", 1e-297, INF, 0, settings(INF, -INF, 0, 0, 10), false, 0, 1,
     0, 10, 0, 0, 0, 10},
    {"nor one below the bunch time's resolution", 1e-3, INF, 0, settings(INF, -INF, 0, 0, 0), false, 1e12, 1, 0, 0,
     0, 0, 0, 1},
    {"a short length the time resolves bounds the step", 1e-6, INF, 0, settings(INF, -INF, 0, 0, 0), false, 0, 1e-6,
     0, 0, 0, 0, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const StepPlan p = plan_phase(c.length_mm, c.dt_mm, c.wp_dt_mm, c.s, c.backward, c.t);
    EXPECT_FALSE(p.takes_no_step);
    EXPECT_EQ(p.h, c.h);
    EXPECT_EQ(p.n_sc, c.n_sc);
    EXPECT_EQ(p.n_cfx, c.n_cfx);
    EXPECT_EQ(p.n_tt, c.n_tt);
    EXPECT_EQ(p.n_wp, c.n_wp);
    EXPECT_EQ(p.n_rem, c.n_rem);
    EXPECT_EQ(p.chunk, c.chunk);
  }
}

// The step the placed fields ask for bounds the step only where dt_mm gives none.
TEST(TrackingPhases, FieldStepBoundsTheDefaultStepOnly)
{
  struct {
    const char *what;
    double dt_mm, tt_dt_mm, field_step, t;
    bool backward;
    double h;
    uint64_t chunk;
  } cases[] = {
    {"the fields' step", INF, 0, 100, 0, false, 100, 1},
    {"cycles of a tenth of the length", INF, 0, 2, 0, false, 2, 50},
    {"an interval finer still", INF, 1, 2, 0, false, 1, 1},
    {"the user's step stands", 50, 0, 2, 0, false, 50, 2},
    {"backward", -INF, 0, 2, 0, true, -2, 50},
    {"no field", INF, 0, INF, 0, false, 1000, 1},
    {"a NaN field step is passed over", INF, 0, std::nan(""), 0, false, 1000, 1},
    {"one the time cannot resolve counts as none", INF, 0, 1e-3, 1e12, false, 1000, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const StepPlan p =
      plan_phase(1000, c.dt_mm, 0, settings(INF, -INF, c.tt_dt_mm, 0, 0), c.backward, c.t, c.field_step);
    EXPECT_EQ(p.h, c.h);
    EXPECT_EQ(p.chunk, c.chunk);
  }
}

TEST(TrackingPhases, EndTimeBehindTheBunchTakesNoStep)
{
  struct {
    double t_max, t_min;
    bool backward;
    double t;
    bool none;
  } cases[] = {
    {5, -INF, false, 10, true}, {10, -INF, false, 10, true}, {11, -INF, false, 10, false},
    {INF, 20, true, 10, true},  {INF, 10, true, 10, true},   {INF, 9, true, 10, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(plan_phase(1000, 10, 0, settings(c.t_max, c.t_min, 0, 0, 0), c.backward, c.t).takes_no_step, c.none)
      << c.t_max << " " << c.t_min << " " << c.backward;
}

// Cycles end after 3, 6, 9, 12, 15 steps: kicks every cycle, samples after 6, 12, 15.
TEST(TrackingPhases, EventsFallOnTheFirstCycleEndAfterEachMultiple)
{
  const StepPlan p = plan_phase(1000, 10, 0, settings(INF, -INF, 50, 30, 0), false, 0);
  std::vector<uint64_t> kicks, samples;
  for (uint64_t total = p.chunk; total <= 15; total += p.chunk) {
    if (p.passes(total, p.n_sc))
      kicks.push_back(total);
    if (p.passes(total, p.n_tt))
      samples.push_back(total);
  }
  EXPECT_EQ(kicks, (std::vector<uint64_t>{3, 6, 9, 12, 15}));
  EXPECT_EQ(samples, (std::vector<uint64_t>{6, 12, 15}));
  EXPECT_FALSE(p.passes(15, 0));
  EXPECT_TRUE(p.continues(3, false) == false);   // no end time: the particles decide
  const StepPlan bounded = plan_phase(1000, 10, 0, settings(95, -INF, 0, 0, 0), false, 0);
  EXPECT_TRUE(bounded.continues(9, false));
  EXPECT_FALSE(bounded.continues(10, true));
}

TEST(TrackingPhases, EmissionAndAbsorptionPhases)
{
  const PhaseSettings saved = settings(500, -300, 50, 30, 0);
  // Forward, creation times spread over 20 mm/c, space charge on.
  const TrackingPhases fwd(false, 100, 120, 10.0, 10, saved);
  ASSERT_TRUE(fwd.has_emission());
  EXPECT_EQ(fwd.first(), TrackingPhases::EMISSION);
  EXPECT_EQ(fwd.settings(TrackingPhases::EMISSION), settings(300, -300, 2, 2, 0));
  EXPECT_EQ(fwd.next(TrackingPhases::EMISSION), TrackingPhases::NORMAL);
  EXPECT_EQ(fwd.settings(TrackingPhases::NORMAL), saved);
  EXPECT_EQ(fwd.next(TrackingPhases::NORMAL), TrackingPhases::DONE);
  EXPECT_EQ(fwd.settings(TrackingPhases::DONE), saved);

  // Backward with the same spread: B down to t_em with the saved intervals, then A.
  const TrackingPhases bwd(true, 100, 120, 10.0, 10, saved);
  EXPECT_EQ(bwd.first(), TrackingPhases::BACKTRACKING);
  EXPECT_EQ(bwd.settings(TrackingPhases::BACKTRACKING), settings(500, 300, 50, 30, 0));
  EXPECT_EQ(bwd.next(TrackingPhases::BACKTRACKING), TrackingPhases::ABSORPTION);
  EXPECT_EQ(bwd.settings(TrackingPhases::ABSORPTION), settings(500, -300, 2, 2, 0));
  EXPECT_EQ(bwd.next(TrackingPhases::ABSORPTION), TrackingPhases::DONE);
  EXPECT_STREQ(TrackingPhases::progress_text(TrackingPhases::ABSORPTION), "absorption tracking");
}

// The fine phases never make an interval coarser: a train of creation times over 1900 mm/c
// in 10 steps gives 190 mm/c, which a 500 mm/c sample interval takes and 0.5 mm/c kicks
// do not.
TEST(TrackingPhases, FinePhasesKeepTheFinerIntervals)
{
  const PhaseSettings saved = settings(INF, -INF, 500, 0, 0.5);
  const TrackingPhases fwd(false, 0, 1900, 1.0, 10, saved);
  EXPECT_EQ(fwd.settings(TrackingPhases::EMISSION), settings(1900, -INF, 190, 0, 0.5));
  const TrackingPhases bwd(true, 0, 1900, 1.0, 10, saved);
  EXPECT_EQ(bwd.settings(TrackingPhases::ABSORPTION), settings(INF, -INF, 190, 0, 0.5));
}

TEST(TrackingPhases, NoEmissionPhaseTable)
{
  struct {
    const char *what;
    double t0min, t0max, sc, cfx;
  } cases[] = {
    {"equal creation times", 5, 5, 30, 0},
    {"no kicks", 0, 20, 0, 0},
    {"no alive particle", INF, -INF, 30, 30},
    {"an infinite spread", -INF, 20, 30, 0},
  };
  for (const auto &c : cases) {
    const TrackingPhases p(false, c.t0min, c.t0max, 10.0, 10, settings(INF, -INF, 0, c.sc, c.cfx));
    EXPECT_FALSE(p.has_emission()) << c.what;
    EXPECT_EQ(p.first(), TrackingPhases::NORMAL) << c.what;
    EXPECT_EQ(p.next(TrackingPhases::NORMAL), TrackingPhases::DONE) << c.what;
  }
  const TrackingPhases b(true, 0, 0, 10.0, 10, settings(INF, -INF, 0, 1, 0));
  EXPECT_EQ(b.next(b.first()), TrackingPhases::DONE);
  EXPECT_EQ(b.settings(TrackingPhases::BACKTRACKING).t_min_mm, -INF);
}

// The run ends before its first step only by its own end time.  A fine phase ends no later
// than the run (t_em beyond t_max_mm, or below t_min_mm backwards, stops at the run's end),
// and one whose end lies at or behind the bunch time, or is not a number, is passed over.
TEST(TrackingPhases, RunEndAndFinePhaseEnds)
{
  const double NaN = std::nan("");
  struct {
    const char *what;
    bool backward;
    double t0min, t0max, range, t_max, t_min, t;
    bool run_ends;
    double fine_end;   // the fine phase's end: E's t_max_mm, or B's t_min_mm backwards
    bool fine_passed;
  } cases[] = {
    {"t_em within the run", false, 0, 200, 10, INF, -INF, 0, false, 2000, false},
    {"t_em beyond t_max_mm stops there", false, 0, 200, 10, 50, -INF, 0, false, 50, false},
    {"emission_range 0: t_em at the start", false, 0, 200, 0, INF, -INF, 0, false, 0, true},
    {"a negative emission_range", false, 0, 200, -1, INF, -INF, 0, false, -200, true},
    {"an emission_range of -inf", false, 0, 200, -INF, INF, -INF, 0, false, -INF, true},
    {"a NaN emission_range", false, 0, 200, NaN, INF, -INF, 0, false, NaN, true},
    {"t_max_mm at the bunch time", false, 0, 200, 10, 0, -INF, 0, true, 0, true},
    {"t_max_mm behind it", false, 0, 200, 10, -1, -INF, 250, true, -1, true},
    {"backward: t_em above the bunch time", true, 0, 200, 10, INF, -INF, 1000, false, 2000, true},
    {"backward: t_em within the run", true, 0, 200, 10, INF, -INF, 3000, false, 2000, false},
    {"backward: t_em below t_min_mm stops there", true, 0, 200, 10, INF, 2500, 3000, false, 2500, false},
    {"backward: t_min_mm at the bunch time", true, 0, 200, 10, INF, 3000, 3000, true, 3000, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const TrackingPhases p(c.backward, c.t0min, c.t0max, c.range, 10, settings(c.t_max, c.t_min, 0, 0, 0.5));
    ASSERT_TRUE(p.has_emission());
    EXPECT_EQ(p.run_ends_before(c.t), c.run_ends);
    EXPECT_STREQ(p.end_name(), c.backward ? "t_min_mm" : "t_max_mm");
    const auto fine = p.first();
    const PhaseSettings s = p.settings(fine);
    const double end = c.backward ? s.t_min_mm : s.t_max_mm;
    if (std::isnan(c.fine_end))
      EXPECT_TRUE(std::isnan(end));
    else
      EXPECT_EQ(end, c.fine_end);
    EXPECT_EQ(plan_phase(1000, 0.5, 0, s, c.backward, c.t).takes_no_step, c.fine_passed);
    // The phase after it runs to the run's own end.
    const PhaseSettings after = p.settings(p.next(fine));
    EXPECT_EQ(c.backward ? after.t_min_mm : after.t_max_mm, c.backward ? c.t_min : c.t_max);
  }
}

// A fine phase ends once nothing is left when its end (t_em) comes before the run's own;
// the run then stops unless the phase after it has an end time of its own.  Creation
// times 0 to 200 mm/c, emission_range 10: t_em = 2000 (forward) or the start of the
// absorption phase (backward).
TEST(TrackingPhases, AFinePhaseEndsOnceNothingIsLeft)
{
  struct {
    const char *what;
    bool backward;
    double range, t_max, t_min;
    bool until_empty;
    TrackingPhases::Phase after_empty;
  } cases[] = {
    {"no end of the run's own", false, 10, INF, -INF, true, TrackingPhases::DONE},
    {"t_max_mm beyond t_em", false, 10, 5000, -INF, true, TrackingPhases::NORMAL},
    {"t_max_mm at t_em: the run's end", false, 10, 2000, -INF, false, TrackingPhases::NORMAL},
    {"t_max_mm before t_em: the run's end", false, 10, 50, -INF, false, TrackingPhases::NORMAL},
    {"an emission_range of 1e300", false, 1e300, INF, -INF, true, TrackingPhases::DONE},
    {"backward, no end of the run's own", true, 10, INF, -INF, true, TrackingPhases::DONE},
    {"backward, t_min_mm below t_em", true, -1e300, INF, -3e302, true, TrackingPhases::ABSORPTION},
    {"backward, t_min_mm above t_em: the run's end", true, 10, INF, 2500, false, TrackingPhases::ABSORPTION},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const TrackingPhases p(c.backward, 0, 200, c.range, 10, settings(c.t_max, c.t_min, 0, 0, 0.5));
    const auto fine = p.first();
    EXPECT_EQ(p.ends_when_empty(fine), c.until_empty);
    EXPECT_EQ(p.after(fine, true), c.after_empty);
    EXPECT_EQ(p.after(fine, false), p.next(fine));
    // The phases that run to the run's own end never stop sooner than the rule without
    // an end time makes them.
    EXPECT_FALSE(p.ends_when_empty(p.next(fine)));
    EXPECT_EQ(p.after(p.next(fine), true), TrackingPhases::DONE);
  }
}

TEST(TrackingPhases, APhaseThatEndsWhenEmptyStopsBeforeItsEnd)
{
  StepPlan p = plan_phase(1000, 10, 0, settings(95, -INF, 0, 0, 0), false, 0);
  ASSERT_EQ(p.n_rem, 10u);
  const struct {
    bool until_empty, left;
    uint64_t steps;
    bool goes_on;
  } cases[] = {
    {false, false, 3, true}, {false, true, 10, false}, {true, true, 3, true}, {true, false, 3, false},
    {true, true, 10, false},
  };
  for (const auto &c : cases) {
    p.until_empty = c.until_empty;
    EXPECT_EQ(p.continues(c.steps, c.left), c.goes_on) << c.until_empty << c.left << c.steps;
  }
}

// The limit on the other side of the run (t_min_mm forward, t_max_mm backward) ahead of the
// bunch time refuses the run; at or behind it, it changes nothing.
TEST(TrackingPhases, ALimitOnTheOtherSideAheadOfTheBunch)
{
  const double NaN = std::nan("");
  struct {
    bool backward;
    double t_max, t_min, t;
    bool ahead;
  } cases[] = {
    {false, INF, -INF, 0, false}, {false, INF, 0, 0, false},  {false, INF, -5, 0, false},
    {false, INF, 1e-9, 0, true},  {false, INF, 1e300, 0, true}, {false, INF, INF, 0, true},
    {false, INF, NaN, 0, false},  {true, INF, -INF, 0, false},  {true, 0, -INF, 0, false},
    {true, -1, -INF, 0, true},    {true, -INF, -INF, 0, true},  {true, 10, -INF, 0, false},
  };
  for (const auto &c : cases) {
    const TrackingPhases p(c.backward, 0, 0, 10, 10, settings(c.t_max, c.t_min, 0, 0, 0));
    EXPECT_EQ(p.start_limit_ahead(c.t), c.ahead) << c.backward << " " << c.t_max << " " << c.t_min;
    EXPECT_STREQ(p.start_limit_name(), c.backward ? "t_max_mm" : "t_min_mm");
  }
}

} // namespace
