#pragma once
// Runs and edits of a lattice exclude each other.  A run releases the Python lock, so an
// edit or a second run from another thread could otherwise change the placements, the
// table or the lost list under it; such a call is refused with an error line instead of
// waiting (waiting could deadlock on the Python lock a run may need).
#include "core/Messages.hh"
#include "lattice/Lattice.hh"

class LatticeClaim {
public:
  // READ: a call that reads what runs write (the table, the lost list).  An EDIT counts
  // as a change of what runs plan by when it ends (Element::count_plan_edit).
  enum Kind { RUN = 1, EDIT = 2, READ = 3 };

  // Runs that the calling thread holds: a thread inside a run may reach the elements
  // being tracked (a Python override called by the run does); other threads may not.
  static inline thread_local int runs_on_this_thread = 0;

  // `what` names the refused call in the error line; null refuses silently.
  LatticeClaim(const Lattice &lattice, Kind kind, const char *what) : state(lattice.state)
  {
    int idle = 0;
    owned = state.compare_exchange_strong(idle, kind);
    counts_run = owned && kind == RUN;
    counts_edit = owned && kind == EDIT;
    if (counts_run)
      ++runs_on_this_thread;
    if (!owned && what)
      HLV::error() << what << ": the lattice is being tracked or changed by another call.\n";
  }
  ~LatticeClaim()
  {
    if (counts_run)
      --runs_on_this_thread;
    if (counts_edit)
      Element::count_plan_edit();
    if (owned)
      state.store(0);
  }
  LatticeClaim(const LatticeClaim &) = delete;
  LatticeClaim &operator=(const LatticeClaim &) = delete;
  explicit operator bool() const { return owned; }

private:
  std::atomic<int> &state;
  bool owned;
  bool counts_run = false;
  bool counts_edit = false;
};

// Everything a run may reach (the lattice's elements, nested lattices and theirs) is
// held for the run's length.  A run of another thread that would reach one of them is
// refused before it tracks anything, and the other threads' calls keep their hands off
// them, whichever of its beam lines an element shared by several is tracked through.  The
// runs of one thread may nest (a Python override tracking another line): a nested run
// holds what it reaches for the outermost run of its thread, until that one ends.
//
// Each outermost run has a number of its own, never reused; a hold is that number written
// down, and lasts while that run is listed as running.  Ending a run takes it off the
// list and so lets go of everything it held without touching it.  A run writes its number
// into the lattices it runs through (the lattice and those nested in it) rather than into
// each of their elements: an element that only one lattice holds is reached through that
// lattice alone, and is held with it.  The few elements that another line may reach too
// (LinePlan::shared) carry the number themselves.  A long line's elements are then not
// fetched from memory at all by a run whose plan stands.
class RunHolds {
public:
  // Throws std::runtime_error naming `what` when another thread's run holds something the
  // run would reach.  Brings the lattice's kept plan up to date (LinePlan::update): the
  // caller holds the lattice's RUN claim.
  RunHolds(const Lattice &lattice, const char *what);
  ~RunHolds();
  RunHolds(const RunHolds &) = delete;
  RunHolds &operator=(const RunHolds &) = delete;
  // Whether a run of another thread holds the element, itself or through a lattice
  // holding it that the run tracks.
  static bool held_by_another_thread(const Element &element);

private:
  uint64_t own_run = 0;   // the number this run listed; 0 for a run nested in another of its thread

  static bool hold_reachable(const Lattice &lattice, uint64_t run);
  static bool hold_line(const Lattice &line, uint64_t run);
  static bool hold_shared(Element &e, uint64_t run);
  static bool line_held_elsewhere(const Element &e);
};

// True when a run that the calling thread is not part of (neither its own thread nor one
// of the pool's workers) holds `element`, or tracks a beam line holding it (directly or
// through nested lines): such a run may be reading the element at this moment, so the
// caller must keep its hands off.
bool element_in_foreign_run(const Element &element);
// True when `element` is itself a lattice that a run of another thread holds.  Its own
// edits refuse themselves (LatticeClaim); what it has as an element (its effects, its
// space-charge engine, its name) the run reads meanwhile.
bool lattice_in_foreign_run(const Element &element);
