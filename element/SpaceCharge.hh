#pragma once
// The interface of the space-charge engines (the engines themselves are in spacecharge/).
// Elements hold engines by shared pointer (their own, or HLV::SC_engine) and ask them for
// the forces on a bunch at the steps scheduled for space-charge kicks; volumes ask for the
// forces on a Bunch6dT.  It stands here, beside CollectiveEffect, because the kicks of
// element/ call it: nothing of an engine's own machinery belongs to the interface.
//
// The force matrix: one row per particle stored in the bunch (lost ones included), in
// storage order, three columns (Fx, Fy, Fz) [MeV/m] in the bunch's own axes: the force on
// one real particle of the macro-particle, its charge Q times the field of the whole
// bunch.  Content on entry is discarded; rows of particles the selector rejects are zero;
// a NaN first entry makes the kick mark that particle lost.
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "beam/ParticleSelector.hh"
#include "core/MatrixNd.hh"

class SpaceCharge {
public:
  virtual ~SpaceCharge() = default;
  // The selector names the particles that make the field and receive a force.
  virtual void compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector) = 0;
  virtual void compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector) = 0;
  // The same with the default selector (the alive particles), into a new matrix.
  MatrixNd compute_force(const Bunch6d &bunch);
  MatrixNd compute_force(const Bunch6dT &bunch);
  // Frees what the engine keeps per particle between calls; a run that ends calls it, so
  // that the engine holds no memory of the bunch's size between runs.
  virtual void release_scratch() {}
};
