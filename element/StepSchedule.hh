#pragma once
// Where the kicks and transport-table samples of a tracking run fall: on the steps of an
// element (StepSchedule), or at the ends of the elements of a beam line
// (BoundarySchedule).  Both are applied through element/CollectiveKicks.hh.
//
// StepSchedule: where the steps of an element's tracking fall and what happens on each:
// transport-table samples, space-charge kicks and collective-effect kicks.  Pure integer arithmetic on the
// step counts (no beam), in 64 bits, so that events of every kind land on common steps
// whatever their counts and the kicks of one kind add up to the element's length.
//
// Of N equal steps, a kind scheduled m times has m + 1 events, at steps N*i/m (integer
// division).  Event i kicks over the interval to the next event's step, the first and
// the last only over a share (F0 and F1) that together make one interval.  Worked
// example, L = 1 m, N = 10, m = 3: steps 0, 3, 6, 10; intervals 0.3, 0.3, 0.4, 0.3 m;
// weights 1/2, 1, 1, 1/2; kicks 0.15, 0.3, 0.4, 0.15 m.
#include <cstdint>
#include <span>
#include <vector>

// An exact fraction; simplify() brings it to lowest terms with a positive denominator
// (a zero denominator keeps 1/0, a zero numerator gives 0/1).
struct Fraction {
  int64_t numerator = 0;
  int64_t denominator = 1;

  Fraction simplified() const;
  // (x * numerator) / denominator: exactly x for 1/1.
  double of(double x) const { return x * double(numerator) / double(denominator); }
};

struct StepEvent {
  enum Kind : int { TABLE = 0, SPACE_CHARGE = 1, EFFECT = 2, MARKER = 3 };
  Kind kind;
  Fraction weight;   // the share of `length` that a kick applies
  double length;     // m, of the kick interval; negative when tracking backwards

  double kick_length() const { return weight.of(length); }
};

class StepSchedule {
public:
  // N = the largest count, at least 1.
  static int64_t number_of_steps(int64_t nsteps, int64_t cfx_nsteps, int64_t sc_nsteps, int64_t tt_nsteps);

  // Markers at steps 0 and N, nothing else yet.  L is the element length [m].  Counts up
  // to 2^31: N times a count stays within 64 bits.
  StepSchedule(int64_t N, double L, bool backward);
  // m + 1 events of one kind; a count of 0 (or below) schedules nothing.
  void add(StepEvent::Kind kind, int64_t m);

  int64_t get_N() const { return N; }
  // The first step after k that holds an event (N, the exit's marker, at the latest).
  int64_t next_step(int64_t k) const;
  // The events of step k into `events` (cleared first): the marker at 0 and N, then one
  // event of each kind that falls on k, in the order the kinds were added.  Worked out
  // step by step, so that a count near 2^31 costs time and no memory.
  void events_at(int64_t k, std::vector<StepEvent> &events) const;
  // The element-local position [m] of step k from the element's entrance: k/N of L.
  double position(int64_t k) const { return Fraction{k, N}.simplified().of(L); }

private:
  // A kind scheduled m times, with the shares of its first and last kicks.
  struct Kind {
    StepEvent::Kind kind;
    int64_t m;
    Fraction first, last;
  };
  int64_t N;
  double L;
  bool backward;
  std::vector<Kind> kinds;
};

// Where a beam line acts with a count N, given the ends [m] of the elements it visits
// (summed lengths from 0) and its length L: after which elements (where int(N·S/L) has
// grown), and for kicks the length of each [m], the first for the kick at the start:
// half the distance between the neighbouring kick positions (negated backwards).  Nothing
// for N <= 0 or a line without length.
class BoundarySchedule {
public:
  BoundarySchedule(int N, std::span<const double> ends, double L, bool backward);

  std::vector<char> after;
  std::vector<double> lengths;
};
