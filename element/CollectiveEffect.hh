#pragma once
// Effects that act on a bunch as a whole and are applied as kicks at scheduled steps:
// wakes, beam loading, scattering, radiation, user effects.  An element stores clones of
// its effects and binds each to itself; the effect reaches its element only through a
// weak reference, which may be empty or expired.
//
// Force matrices have one row per particle of the bunch (all of them, in order) and three
// columns [MeV/m]; rows of particles the selector leaves out are zero.  The bunches
// returned carry particles the effect adds to the beam (usually none).
#include "beam/Beam.hh"
#include "beam/BeamT.hh"
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "beam/ParticleSelector.hh"
#include "core/MatrixNd.hh"

#include <memory>
#include <utility>
#include <valarray>

class Element;

class CollectiveEffect {
public:
  std::weak_ptr<Element> element;   // the owner

  virtual std::shared_ptr<CollectiveEffect> clone() const = 0;
  virtual ~CollectiveEffect() = default;

  // Whole beams: one force matrix per bunch in F (its old contents discarded) and a beam
  // of as many bunches.  The base forms run the bunch forms bunch by bunch.
  virtual Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                             const ParticleSelector &selector = ParticleSelector());
  virtual BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm,
                              const ParticleSelector &selector = ParticleSelector());
  // One bunch: the form every effect implements.
  virtual Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                                const ParticleSelector &selector = ParticleSelector()) = 0;
  virtual Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                                 const ParticleSelector &selector = ParticleSelector()) = 0;
  // The script forms: forces and added particles together, alive particles selected.
  virtual std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &bunch, double S_mm, double dS_mm);
  virtual std::pair<MatrixNd, Bunch6dT> compute_force(const Bunch6dT &bunch, double dt_mm);
};
