#pragma once
// A train of bunches at positions S: index 0 is the head.  Trains are values; every
// bunch stored is the train's own copy.
#include "beam/Bunch6d.hh"

#include <cstddef>
#include <vector>

class Beam : public std::vector<Bunch6d> {
public:
  explicit Beam(const Bunch6d &bunch) { push_back(bunch); }
#ifndef SWIG
  explicit Beam(Bunch6d &&bunch) { push_back(std::move(bunch)); }
#endif
  // n copies of the bunch, each placed dt [mm/c] after the one before.
  Beam(size_t n, const Bunch6d &bunch, double dt) { append(n, bunch, dt); }
  Beam() = default;

  // Adds the bunch so that the alive mean of its t lies dt [mm/c] after that of the last
  // bunch; the first bunch of a train is added as it is.
  void append(Bunch6d bunch, double dt);
  // (n copies: a count that no memory could hold throws std::bad_alloc before any copy.)
  void append(size_t n, const Bunch6d &bunch, double dt);
  void append(const Bunch6d &bunch) { push_back(bunch); }

  // The beam file (BeamFile.cpp): every bunch, head first.  True on success; a failed
  // save leaves the file that was there, a failed load the train as it was.
  bool save(const char *filename) const;
  bool load(const char *filename);
};
