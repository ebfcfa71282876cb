#pragma once
// What a run of a lattice reads of its placements, kept with the lattice from one run to
// the next: the step of each placement (lattice/Stretch.hh) and what a run of it reaches
// (the lattices nested in it, and the elements that another beam line may reach too).  A
// long line of few particles would otherwise spend more on fetching its elements from
// memory, one scattered object after another, than on tracking; with the plan kept, a
// run over a line of open drifts reads a few arrays from one end to the other.
//
// The plan stands while Element::plan_edits() does.  The steps of the kinds that do not
// count their changes (Element::counts_plan_edits) are read again by every run: those
// placements are listed as fresh.  Used by the run that holds the lattice's RUN claim.
#include "lattice/Stretch.hh"

#include <cstddef>
#include <cstdint>
#include <vector>

class Element;
class Lattice;

class LinePlan {
public:
  // Makes the plan again from the lattice's placements when anything it was made from
  // may have changed since it was made.
  void update(const Lattice &lattice);

  // The step of each placement, in the lattice's order; a fresh one as its element
  // answered when the plan was made.
  std::vector<StretchRun::Step> steps;
  // The placements whose steps a run reads again, in order.
  std::vector<size_t> fresh;
  // The lattice and every lattice nested in it at any depth, once each.
  std::vector<const Lattice *> lines;
  // The elements of those lattices that a run reaching none of them may reach too (also
  // stored by another lattice, held by a volume, or in a lattice that no shared pointer
  // owns), once each.
  std::vector<Element *> shared;
  // The S [m] after each placement, from 0 at the lattice's entrance, when there is no
  // fresh placement (else a run sums the lengths itself).
  std::vector<double> ends;

private:
  bool made = false;
  uint64_t edits = 0;   // Element::plan_edits() when made

  void add_placements(const Lattice &line, bool own);
};
