#pragma once
// The interface of the space-charge engines.  Elements hold engines by shared pointer
// (their own, or HLV::SC_engine) and ask them for the forces on a bunch at the steps
// scheduled for space-charge kicks.
#include "beam/Bunch6d.hh"
#include "beam/ParticleSelector.hh"
#include "core/MatrixNd.hh"

class SpaceCharge {
public:
  virtual ~SpaceCharge() = default;
  // Fills F with one row per particle of the bunch (all particles, in order) and three
  // columns: the forces [MeV/m] that Bunch6d::kick applies.  The selector names the
  // particles that make the field.
  virtual void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) = 0;
};
