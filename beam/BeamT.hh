#pragma once
// A train of bunches at times t: index 0 is the head.  Trains are values; every bunch
// stored is the train's own copy.
#include "beam/Beam.hh"
#include "beam/Bunch6dT.hh"
#include "core/Frame.hh"

#include <cstddef>
#include <vector>

class BeamT : public std::vector<Bunch6dT> {
public:
  // Each bunch converted at its own S, nothing shifted.
  explicit BeamT(const Beam &beam);
  explicit BeamT(const Bunch6dT &bunch) { push_back(bunch); }
  // Each bunch converted through the frame; every bunch after the first is moved along Z
  // onto the alive mean Z of the first.
  BeamT(const Beam &beam, const Frame &frame, bool backward = false);
  // n copies of the bunch, each placed dz [mm] after the one before.
  BeamT(size_t n, const Bunch6dT &bunch, double dz) { append(n, bunch, dz); }
  BeamT() = default;

  // Adds the bunch so that the alive mean of its Z lies dz [mm] after that of the last
  // bunch; the first bunch of a train is added as it is.
  void append(Bunch6dT bunch, double dz);
  // (n copies: a count that no memory could hold throws std::bad_alloc before any copy.)
  void append(size_t n, const Bunch6dT &bunch, double dz);
  void append(const Bunch6dT &bunch) { push_back(bunch); }

  // The beam file (BeamFile.cpp): every bunch, head first.  True on success; a failed
  // save leaves the file that was there, a failed load the train as it was.
  bool save(const char *filename) const;
  bool load(const char *filename);
};
