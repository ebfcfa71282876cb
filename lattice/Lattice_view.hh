#pragma once
// A window onto part of a lattice: the placements from the first one holding `start` to
// the first one after it holding `end`, both included.  Tracking the view tracks the
// lattice over that range only; the lattice's table and lost list then describe the view's
// run.  The view shares the lattice and both elements and copies nothing.
#include "lattice/Lattice.hh"

#include <memory>

class Lattice_view {
public:
  // Reports a missing lattice or an element not placed in it, and is made all the same.
  Lattice_view(std::shared_ptr<Lattice> lattice, std::shared_ptr<Element> start, std::shared_ptr<Element> end);

  Beam track(Beam beam);   // no lattice: an empty beam
  Bunch6d track(Bunch6d bunch);   // moved into the run (Lattice::track)
  double autophase(const Bunch6d &bunch);   // no lattice: NaN
  std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;

private:
  std::shared_ptr<Lattice> lattice;
  std::shared_ptr<Element> start;
  std::shared_ptr<Element> end;
};
