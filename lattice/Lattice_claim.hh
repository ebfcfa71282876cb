#pragma once
// Runs and edits of a lattice exclude each other.  A run releases the Python lock, so an
// edit or a second run from another thread could otherwise change the placements, the
// table or the lost list under it; such a call is refused with an error line instead of
// waiting (waiting could deadlock on the Python lock a run may need).
#include "core/Messages.hh"
#include "lattice/Lattice.hh"

class LatticeClaim {
public:
  enum Kind { RUN = 1, EDIT = 2 };

  // `what` names the refused call in the error line; null refuses silently.
  LatticeClaim(const Lattice &lattice, Kind kind, const char *what) : state(lattice.state)
  {
    int idle = 0;
    owned = state.compare_exchange_strong(idle, kind);
    if (!owned && what)
      HLV::error() << what << ": the lattice is being tracked or changed by another call.\n";
  }
  ~LatticeClaim()
  {
    if (owned)
      state.store(0);
  }
  LatticeClaim(const LatticeClaim &) = delete;
  LatticeClaim &operator=(const LatticeClaim &) = delete;
  explicit operator bool() const { return owned; }

private:
  std::atomic<int> &state;
  bool owned;
};
