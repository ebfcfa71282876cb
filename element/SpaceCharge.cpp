/*
 * Both by-value overloads forward to the engine's virtual compute_force, which fills a fresh local
 * matrix.
 */
#include "element/SpaceCharge.hh"

MatrixNd SpaceCharge::compute_force(const Bunch6d &bunch)
{
  MatrixNd F;
  compute_force(F, bunch, ParticleSelector());
  return F;
}

MatrixNd SpaceCharge::compute_force(const Bunch6dT &bunch)
{
  MatrixNd F;
  compute_force(F, bunch, ParticleSelector());
  return F;
}
