#pragma once
// A collective effect whose force a script supplies.  The script's compute_force is given
// the particles the element's selector chooses, copied into a bunch of their own (with the
// S or t and the coasting length of the bunch being tracked), and returns one force row
// (Fx, Fy, Fz) [MeV/m] per particle, optionally with a bunch of particles to add.  The
// bridge forms check the shape and spread the rows back over the whole bunch; the rows of
// the particles not chosen stay zero.  A copy of the effect is made by the binding only
// (clone stays abstract).
#include "element/CollectiveEffect.hh"

#include <utility>
#include <vector>

class UserEffect : public CollectiveEffect {
public:
  UserEffect() = default;

  using CollectiveEffect::compute_force;
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector) override;

  // To be overridden: write their error line and return no force and no particles.
  std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &bunch, double S_mm, double dS_mm) override;
  std::pair<MatrixNd, Bunch6dT> compute_force(const Bunch6dT &bunch, double dt_mm) override;

private:
  // The chosen particles handed to the script last (one bunch once a call was made); the
  // script's changes to them never reach the bunch being tracked.
  std::vector<Bunch6d> bunch6d_buffer;
  std::vector<Bunch6dT> bunch6dT_buffer;
};
