#pragma once
// The time-domain tracking loop of a Volume (VolumeEngine.cpp); Volume::track_beamt runs
// it.  A friend of Volume: it reads the placed entries and options and writes the run's
// records.
#include "beam/BeamT.hh"
#include "volume/Volume.hh"

class VolumeEngine {
public:
  // Tracks the beam (the caller's copy) in time from its bunches' common time; the
  // volume's records are replaced.  A beam without bunches comes back unchanged with
  // empty records; dt_mm = 0 is refused with an error line.
  static BeamT track_beamt(Volume &volume, BeamT beam, bool screen_t0_pass);

private:
  struct Run;
};
