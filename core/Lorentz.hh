#pragma once
// Lorentz boosts and relativistic velocity addition.  Velocities are in units of c.
#include "core/StaticVector.hh"

namespace HLV {

// The passive boost into the frame moving with velocity beta.
FourVector lorentz_boost(const StaticVector<3> &beta, const FourVector &X);
StaticVector<4> lorentz_boost(const StaticVector<3> &beta, const StaticVector<4> &X);
StaticMatrix<4, 4> lorentz_boost_matrix(const StaticVector<3> &beta);
// The velocity of a body moving with v in a frame that moves with u.
StaticVector<3> relativistic_velocity_addition(const StaticVector<3> &u, const StaticVector<3> &v);

} // namespace HLV
