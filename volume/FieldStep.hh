#pragma once
// The step that the elements placed in a volume ask of a time-domain run.  A step longer
// than a placed field can carry a particle across it between two samples of the field:
// the element then does nothing at all (an adaptive driver's error estimate is zero
// where every sample is zero, and it takes the step whole).  So a run without a dt_mm of
// its own (the default, +inf) steps no longer than
//   - half the shortest placed field element along its axis, for the adaptive drivers:
//     with their steps no longer than the run's, at least one whole step of theirs lies
//     inside every such element, and their step control follows the field from there;
//   - 1/FIXED_STEPS_PER_SCALE of that element and of the shortest period of a placed RF
//     field, for the integrators of fixed steps ("analytic", "leapfrog",
//     "implicit_midpoint", "yoshida4"), which follow a field only as finely as they step.
// The length along its axis bounds the path of a straight particle through an element
// turned any way (its field is the slab of its length), and a step of h mm/c moves a
// particle by at most h mm.  Elements without a field (drifts) and without a length
// (whose field, if any, has no slab to step over) do not count.
#include "volume/Volume.hh"

#include <cstddef>
#include <limits>
#include <vector>

constexpr double FIXED_STEPS_PER_SCALE = 100.0;

struct FieldStep {
  double extent = std::numeric_limits<double>::infinity();   // mm: the shortest field element
  size_t index = 0;                                           // its entry in the list
  double period = std::numeric_limits<double>::infinity();   // mm/c: the shortest RF period

  bool has_fields() const { return extent < std::numeric_limits<double>::infinity(); }
  // mm/c: the longest step of a run without its own dt_mm (+inf without placed fields).
  double default_step(bool fixed_steps) const;
};

// The scales of the entries, Screen elements and monitors left aside.
FieldStep field_step_of(const std::vector<Volume::Element_3d> &entries);

// Whether an element has no field of its own: a plain drift, or a constant field of
// zero (its own kind only: a kind derived from it may have a field of its own).
bool is_field_free(const Element &e);
