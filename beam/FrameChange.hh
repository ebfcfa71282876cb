#pragma once
// The per-particle frame changes.  Along S: a particle whose position and momentum are
// already expressed in the new frame is carried along its straight line onto a plane
// z = const of that frame (Bunch6d::displaced, the placement offsets of beam lines).  In
// time: a particle seen from a placed frame and back (a volume's placed elements).
#include "beam/Particle.hh"
#include "beam/ParticleT.hh"
#include "core/Frame.hh"
#include "core/StaticVector.hh"

#include <cmath>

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

// The particle as seen from `frame`: position, momentum and spin in the frame's axes,
// everything else as it was.  from_frame undoes it.
inline ParticleT to_frame(const ParticleT &P, const Frame &frame)
{
  ParticleT q = P;
  const StaticVector<3> x = StaticVector<3>(P.X, P.Y, P.Z) / frame;
  const StaticVector<3> p = P.get_Px_Py_Pz() / frame.rotation;
  q.X = x[0], q.Y = x[1], q.Z = x[2];
  q.Px = p[0], q.Py = p[1], q.Pz = p[2];
  if (!std::isnan(P.anomalous_magnetic_moment)) {
    const StaticVector<3> S = P.get_Sx_Sy_Sz() / frame.rotation;
    q.Sx = S[0], q.Sy = S[1], q.Sz = S[2];
  }
  return q;
}

inline ParticleT from_frame(const ParticleT &q, const Frame &frame)
{
  ParticleT P = q;
  const StaticVector<3> x = frame.origin + frame.rotation * StaticVector<3>(q.X, q.Y, q.Z);
  const StaticVector<3> p = frame.rotation * q.get_Px_Py_Pz();
  P.X = x[0], P.Y = x[1], P.Z = x[2];
  P.Px = p[0], P.Py = p[1], P.Pz = p[2];
  if (!std::isnan(q.anomalous_magnetic_moment)) {
    const StaticVector<3> S = frame.rotation * q.get_Sx_Sy_Sz();
    P.Sx = S[0], P.Sy = S[1], P.Sz = S[2];
  }
  return P;
}

} // namespace frame_change
