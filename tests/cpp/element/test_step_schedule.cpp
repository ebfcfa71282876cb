/*
 * Checks how a schedule spreads several kinds of events over the N steps of an element and what
 * length each event's kick covers. The helpers walk a schedule from step 0 to N through next_step,
 * ask events_at for the events there, and gather the steps and kick lengths of one kind. A count m
 * gives m + 1 events, event i at step N * i / m rounded down, and the two end kicks are weighted
 * so that the lengths add up to the element's length.
 */
#include "element/StepSchedule.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The two vectors run in parallel: lengths[i] belongs to the event at steps[i].
struct Kicks {
  std::vector<int64_t> steps;
  std::vector<double> lengths;   // m, kick lengths (weight x interval)
};

// The steps that hold events, 0 and N among them, as a run visits them.
std::vector<int64_t> steps_of(const StepSchedule &schedule)
{
  // The walk ends only if next_step returns a later step each time and stops at N, so an element
  // without events still yields 0 and N.
  std::vector<int64_t> steps{0};
  while (steps.back() < schedule.get_N())
    steps.push_back(schedule.next_step(steps.back()));
  return steps;
}

std::vector<StepEvent> events_of(const StepSchedule &schedule, int64_t k)
{
  std::vector<StepEvent> events;
  schedule.events_at(k, events);
  return events;
}

// Markers and other kinds that share a step are filtered out, so a kind added with a count of zero
// gives empty vectors.
Kicks kicks_of(const StepSchedule &schedule, StepEvent::Kind kind)
{
  Kicks k;
  for (int64_t step : steps_of(schedule))
    for (const StepEvent &e : events_of(schedule, step))
      if (e.kind == kind) {
        k.steps.push_back(step);
        k.lengths.push_back(e.kick_length());
      }
  return k;
}

TEST(Fraction, SimplifiesToLowestTermsWithPositiveDenominator)
{
  struct Case {
    int64_t n, d, n_expected, d_expected;
  };
  // The signs move to the numerator, zero becomes 0/1, and a zero denominator is kept as 1/0
  // rather than divided by.
  const Case cases[] = {
    {6, 4, 3, 2},   {-6, -4, 3, 2}, {6, -4, -3, 2}, {0, 5, 0, 1},   {5, 0, 1, 0},
    {7, 7, 1, 1},   {-7, 7, -1, 1}, {3, 5, 3, 5},
    {50000LL * 49999, 50000LL * 50000, 49999, 50000},   // beyond 32 bits
  };
  for (const Case &c : cases) {
    const Fraction f = Fraction{c.n, c.d}.simplified();
    EXPECT_EQ(f.numerator, c.n_expected) << c.n << "/" << c.d;
    EXPECT_EQ(f.denominator, c.d_expected) << c.n << "/" << c.d;
  }
}

TEST(StepSchedule, NumberOfStepsIsTheLargestCountAndAtLeastOne)
{
  EXPECT_EQ(StepSchedule::number_of_steps(0, 0, 0, 0), 1);
  EXPECT_EQ(StepSchedule::number_of_steps(10, 3, 0, 2), 10);
  EXPECT_EQ(StepSchedule::number_of_steps(1, 0, 50000, 50000), 50000);
}

TEST(StepSchedule, KicksAndSamplesOfTheWorkedExamples)
{
  // L = 1 m, N = 10.  m = 3: U = 3, D = 6, F0 = F1 = 1/2; steps 0, 3, 6, 10 with intervals
  // 3, 3, 4, 3.  m = 4: U = 2, D = 5, F0 = 2/5, F1 = 3/5; intervals 2, 3, 2, 3, 2.
  struct Case {
    int64_t m;
    std::vector<int64_t> steps;
    std::vector<double> lengths;
  };
  // A length is weight * interval * L / N. For m = 4 the entrance kick is 2/5 * 2 / 10 = 0.08 and
  // the exit kick 3/5 * 2 / 10 = 0.12; with 0.3, 0.2 and 0.3 between them they add up to 1.
  const Case cases[] = {
    {3, {0, 3, 6, 10}, {0.15, 0.3, 0.4, 0.15}},
    {4, {0, 2, 5, 7, 10}, {0.08, 0.3, 0.2, 0.3, 0.12}},
    {2, {0, 5, 10}, {0.25, 0.5, 0.25}},
    {1, {0, 10}, {0.5, 0.5}},
    {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0.05, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.05}},
  };
  for (const Case &c : cases) {
    StepSchedule schedule(10, 1.0, false);
    schedule.add(StepEvent::SPACE_CHARGE, c.m);
    const Kicks k = kicks_of(schedule, StepEvent::SPACE_CHARGE);
    EXPECT_EQ(k.steps, c.steps) << "m = " << c.m;
    ASSERT_EQ(k.lengths.size(), c.lengths.size()) << "m = " << c.m;
    for (size_t i = 0; i < k.lengths.size(); ++i)
      EXPECT_DOUBLE_EQ(k.lengths[i], c.lengths[i]) << "m = " << c.m << ", kick " << i;
  }
}

TEST(StepSchedule, EventsOfAStepStandInKindOrderAfterTheMarker)
{
  StepSchedule schedule(10, 1.0, false);
  schedule.add(StepEvent::TABLE, 2);
  schedule.add(StepEvent::SPACE_CHARGE, 3);
  std::vector<StepEvent::Kind> at_exit;
  for (const StepEvent &e : events_of(schedule, 10))
    at_exit.push_back(e.kind);
  EXPECT_EQ(at_exit, (std::vector<StepEvent::Kind>{StepEvent::MARKER, StepEvent::TABLE, StepEvent::SPACE_CHARGE}));
  // The union of 0, 5, 10 from the table and 0, 3, 6, 10 from space charge; the shared ends appear
  // once, and step 4 holds nothing.
  EXPECT_EQ(steps_of(schedule), (std::vector<int64_t>{0, 3, 5, 6, 10}));
  EXPECT_TRUE(events_of(schedule, 4).empty());
}

TEST(StepSchedule, BackwardsTheStepsStayAndTheLengthsTurnNegative)
{
  StepSchedule schedule(10, 1.0, true);
  schedule.add(StepEvent::EFFECT, 3);
  const Kicks k = kicks_of(schedule, StepEvent::EFFECT);
  // Steps still count upwards from 0 as in the forward case; only the sign of the kick lengths
  // tells the direction.
  EXPECT_EQ(k.steps, (std::vector<int64_t>{0, 3, 6, 10}));
  const std::vector<double> expected{-0.15, -0.3, -0.4, -0.15};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_DOUBLE_EQ(k.lengths[i], expected[i]);
}

TEST(StepSchedule, KicksOfOneKindAddUpToTheLengthForAnyCounts)
{
  // N * i reaches 2.5e9 for N = m = 50000: beyond 32-bit arithmetic.
  const int64_t Ns[] = {1, 7, 10, 4999, 50000};
  for (int64_t N : Ns)
    for (int64_t m : {int64_t(1), int64_t(2), int64_t(3), int64_t(7), N}) {
      // With more events than steps, several would round down to the same step, and the check for
      // m + 1 distinct steps would not apply.
      if (m > N)
        continue;
      StepSchedule schedule(N, 2.5, false);
      schedule.add(StepEvent::SPACE_CHARGE, m);
      const Kicks k = kicks_of(schedule, StepEvent::SPACE_CHARGE);
      ASSERT_EQ(k.steps.size(), size_t(m + 1)) << N << " " << m;
      EXPECT_EQ(k.steps.front(), 0);
      EXPECT_EQ(k.steps.back(), N);
      double sum = 0.0;
      for (double l : k.lengths)
        sum += l;
      EXPECT_NEAR(sum, 2.5, 1e-9) << "N = " << N << ", m = " << m;
    }
}

TEST(StepSchedule, EveryStepOfFiftyThousand)
{
  StepSchedule schedule(50000, 1.0, false);
  schedule.add(StepEvent::TABLE, 50000);
  const Kicks k = kicks_of(schedule, StepEvent::TABLE);
  ASSERT_EQ(k.steps.size(), 50001u);
  for (int64_t i = 0; i <= 50000; ++i)
    ASSERT_EQ(k.steps[size_t(i)], i);
  // An inner kick with m = N spans a single step at full weight; only the first and last are
  // halved.
  EXPECT_DOUBLE_EQ(k.lengths[1], 1.0 / 50000);
  EXPECT_DOUBLE_EQ(schedule.position(49999), 0.99998);
}

TEST(StepSchedule, NoEventsForACountOfZero)
{
  StepSchedule schedule(1, 1.0, false);
  schedule.add(StepEvent::TABLE, 0);
  EXPECT_EQ(steps_of(schedule), (std::vector<int64_t>{0, 1}));   // the markers at 0 and 1
  EXPECT_EQ(events_of(schedule, 1).size(), 1u);
}

// The largest counts an element takes: N * i near 2^62, and each step worked out alone.
TEST(StepSchedule, CountsNearTwoToThe31LandWhereTheFormulaPutsThem)
{
  // Walking 2^31 steps with the helpers would take far too long, so single steps are queried
  // directly.
  const int64_t N = (int64_t(1) << 31) - 1;
  StepSchedule schedule(N, 1.0, false);
  schedule.add(StepEvent::EFFECT, N);
  schedule.add(StepEvent::SPACE_CHARGE, 3);
  EXPECT_EQ(schedule.next_step(0), 1);
  EXPECT_EQ(schedule.next_step(N - 1), N);
  std::vector<StepEvent::Kind> third;
  for (const StepEvent &e : events_of(schedule, N / 3))
    third.push_back(e.kind);
  EXPECT_EQ(third, (std::vector<StepEvent::Kind>{StepEvent::EFFECT, StepEvent::SPACE_CHARGE}));
  EXPECT_EQ(events_of(schedule, 2 * N / 3).size(), 2u);
  // N leaves remainder 1 when divided by 3, so the second space-charge event rounds down to 2N/3;
  // the step after it holds only the effect that falls on every step.
  EXPECT_EQ(events_of(schedule, 2 * N / 3 + 1).size(), 1u);
  const std::vector<StepEvent> exit = events_of(schedule, N);
  ASSERT_EQ(exit.size(), 3u);
  // Index 0 is the marker at the exit, so the effect and the space charge follow at 1 and 2, each
  // with an end weight of one half.
  EXPECT_DOUBLE_EQ(exit[1].kick_length(), 0.5 / double(N));
  EXPECT_DOUBLE_EQ(exit[2].kick_length(), double(N / 3) / double(N) / 2.0);   // interval 4N/3 - N
}

} // namespace
