#pragma once
// The log of beam statistics taken during a tracking run: each row holds one statistics
// record per bunch at the moment it was taken.  Rows are kept in linked lists so that a
// beam line splices the tables of its elements into its own without copying.
#include "beam/Beam.hh"
#include "beam/BeamT.hh"
#include "beam/Bunch6d_info.hh"
#include "beam/Bunch6dT_info.hh"

#include <list>
#include <vector>

class TransportTable {
public:
  std::list<std::vector<Bunch6d_info>> bunch6d_rows;
  std::list<std::vector<Bunch6dT_info>> bunch6dT_rows;

  TransportTable() = default;
  explicit TransportTable(const Beam &beam) { append(beam); }
  explicit TransportTable(const BeamT &beam) { append(beam); }

  void append(const Beam &beam);
  void append(const BeamT &beam);
  // Moves the other table's rows after these, in constant time.
  void append(TransportTable &&other);
};
