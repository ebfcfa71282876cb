#pragma once
// A transport-table row of a Beam taken during a pass over its particles, one RowSampler
// per bunch, each hinted by its bunch's record in the table's last S-domain row: the row
// that TransportTable::append(beam) would add, without a read of the particles of its own.
#include "beam/Beam.hh"
#include "beam/RowSampler.hh"
#include "element/TransportTable.hh"

#include <deque>

class BeamRowSampler {
public:
  // Ready for the beam's next row (samplers kept from row to row, added for more bunches).
  void start(const Beam &beam, const TransportTable &table);
  // The sampler of bunch b of the beam given to start().
  RowSampler &operator[](size_t b) { return samplers[b]; }
  // Appends the row of the beam, every chunk of every bunch added, to the table.  A bunch
  // whose size changed since start() (its lost particles collected) has its record taken
  // by Bunch6d::get_info() instead: its chunks are no longer its particles.
  void finish(const Beam &beam, TransportTable &table);

private:
  // A sampler holds its scratch in place: a deque adds samplers without moving the others.
  std::deque<RowSampler> samplers;
};
