#pragma once
// The log of beam statistics taken during a tracking run: each row holds one statistics
// record per bunch at the moment it was taken (S-domain rows from Bunch6d and Beam,
// time-domain rows from Bunch6dT and BeamT).  Rows are kept in linked lists so that a
// beam line splices the tables of its elements into its own without copying.
#include "beam/Beam.hh"
#include "beam/BeamT.hh"
#include "beam/Bunch6dT_info.hh"
#include "beam/Bunch6d_info.hh"
#include "beam/ParticleSelector.hh"
#include "core/MatrixNd.hh"

#include <list>
#include <vector>

class TransportTable {
public:
  std::list<std::vector<Bunch6d_info>> bunch6d_rows;
  std::list<std::vector<Bunch6dT_info>> bunch6dT_rows;

  TransportTable() = default;
  explicit TransportTable(const Beam &beam) { append(beam); }
  explicit TransportTable(const BeamT &beam) { append(beam); }

  // The other table's rows after these.  Taken by value: a table handed over (a
  // temporary, std::move) is spliced in constant time, one kept by the caller is copied.
  void append(TransportTable other);
  // One row with a record per bunch, whatever the bunches hold (none for a beam without
  // bunches: the row still counts as a sample).  Alive particles, or the selected ones.
  void append(const Beam &beam) { append(beam, ParticleSelector()); }
  void append(const BeamT &beam) { append(beam, ParticleSelector()); }
  // One row of one record, only when a particle of the bunch is alive (or selected).
  void append(const Bunch6d &bunch) { append(bunch, ParticleSelector()); }
  void append(const Bunch6dT &bunch) { append(bunch, ParticleSelector()); }
  void append(const Beam &beam, const ParticleSelector &selector);
  void append(const BeamT &beam, const ParticleSelector &selector);
  void append(const Bunch6d &bunch, const ParticleSelector &selector);
  void append(const Bunch6dT &bunch, const ParticleSelector &selector);
  void clear();

  // One matrix per bunch: row r holds the values of the format's tokens for that bunch
  // at sample r.  The S-domain rows are read when there are any, the time-domain rows
  // otherwise.  A sample without a record for a bunch leaves its row NaN.
  std::vector<MatrixNd> get_transport_table(const char *format = "%S %mean_x %mean_y %emitt_x %emitt_y") const;
};
