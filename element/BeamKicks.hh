#pragma once
// The space-charge and collective-effect kicks of one tracking run, an element's between
// its steps or a beam line's between its elements: one way to kick a beam, whoever
// schedules the kicks.  A run without a space-charge engine skips its space-charge kicks
// with one warning.
#include "beam/Beam.hh"
#include "beam/ParticleSelector.hh"
#include "core/MatrixNd.hh"

#include <memory>
#include <valarray>
#include <vector>

class CollectiveEffect;
class SpaceCharge;

// The one warning of a run whose space-charge kicks find no engine.
void warn_no_sc_engine();

class BeamKicks {
public:
  // engine: the element's own, or null for the process-wide one (HLV::SC_engine, read
  // now, at the start of the run).  The force buffers are the element's: one matrix per
  // bunch, keeping their last contents after the run.
  BeamKicks(const std::shared_ptr<SpaceCharge> &engine, std::valarray<MatrixNd> &sc_forces,
            std::valarray<MatrixNd> &cfx_forces);

  // Every bunch kicked over length [m] by the forces the engine computes from its alive
  // particles.
  void space_charge(Beam &beam, double length);
  // The forces of the effects, in order, summed and then applied over length [m];
  // particles the effects return join their bunches after the kick (a returned beam of
  // another number of bunches is dropped).  S_mm and dS_mm [mm] are the position and the
  // interval the effects are told.  An effect whose forces do not have one row per
  // particle and three columns for each bunch ends the run (HLV::EXCEPTION_INVALID).
  void collective_effects(Beam &beam, const std::vector<std::shared_ptr<CollectiveEffect>> &effects, double S_mm,
                          double dS_mm, double length, const ParticleSelector &selector);

  // Whether a kick acted: kicks may lose particles or add some.
  bool applied() const { return kicked; }

private:
  std::shared_ptr<SpaceCharge> engine;
  std::valarray<MatrixNd> &sc_forces;
  std::valarray<MatrixNd> &cfx_forces;
  bool warned = false;
  bool kicked = false;

  void add_forces(const Beam &beam);
};
