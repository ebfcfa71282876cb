#include "spacecharge/ChangeCoordinates.hh"

void ChangeCoordinates::change_reference_frame(const Bunch6d &bunch, const StaticVector<3> &beta,
                                               const ParticleSelector &selector)
{
  change_reference_frame(bunch, beta, selector, Identity());
}

void ChangeCoordinates::change_reference_frame(const Bunch6dT &bunch, const StaticVector<3> &beta,
                                               const ParticleSelector &selector)
{
  change_reference_frame(bunch, beta, selector, Identity());
}
