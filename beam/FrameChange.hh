#pragma once
// The one per-particle frame change: a particle whose position and momentum are already
// expressed in the new frame is carried along its straight line onto a plane z = const
// of that frame.  Used by Bunch6d::displaced and by the placement offsets of beam lines.
#include "beam/Particle.hh"
#include "core/StaticVector.hh"

namespace frame_change {

// Writes the particle standing at X [mm] with momentum P [MeV/c] (new-frame coordinates)
// onto the plane z = z_plane, dt [mm/c] later than its line reaches the plane.  Returns
// false, leaving the particle unchanged, when the momentum does not point along z with
// the sign of Pc: no slopes describe such a particle, and the caller marks it lost.
inline bool carry_to_plane(Particle &p, const StaticVector<3> &X, const StaticVector<3> &P, double z_plane,
                           double dt = 0.0)
{
  if (!(P[2] * p.Pc > 0.0))
    return false;
  p.xp = 1000.0 * P[0] / P[2];
  p.yp = 1000.0 * P[1] / P[2];
  const double z_gap = z_plane - X[2];
  if (z_gap == 0.0 && dt == 0.0) {
    p.x = X[0];
    p.y = X[1];
    return true;
  }
  const double E = p.get_total_energy();
  const double tau = z_gap != 0.0 ? dt + z_gap * E / P[2] : dt;
  p.x = X[0] + (P[0] / E) * tau;
  p.y = X[1] + (P[1] / E) * tau;
  p.t += tau;
  p.lifetime -= tau * p.mass / E;
  return true;
}

} // namespace frame_change
