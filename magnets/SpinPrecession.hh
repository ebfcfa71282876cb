#pragma once
// The Thomas-BMT precession of a particle's spin in a magnetic field over one step of a
// magnet's map, shared by the magnets that track spin.  Per particle per step: inline,
// no allocation.
#include "beam/Particle.hh"
#include "core/Constants.hh"
#include "core/Rotation.hh"
#include "core/StaticVector.hh"

#include <cmath>

// B [T] at the particle after the step's map, dt [mm/c] the step's flight time; the
// velocity is taken from the slopes after the step.  A particle whose anomalous moment
// is NaN carries no spin and is left alone.
inline void precess_spin(Particle &p, const StaticVector<3> &B, double dt)
{
  const double a = p.anomalous_magnetic_moment;
  if (std::isnan(a))
    return;
  const double E = p.get_total_energy();
  const double beta = std::fabs(p.Pc) / E;
  const double gamma = E / p.mass;
  const double n = hypot3(1000.0, p.xp, p.yp);
  const StaticVector<3> b(beta * p.xp / n, beta * p.yp / n, beta * 1000.0 / n);
  const double F = dot(b, B) * gamma * a / (gamma + 1.0);
  const double c1 = a + 1.0 / gamma;
  // Tmm_in_MeV turns T (mm/c) per (MeV/c^2) into radians.
  const StaticVector<3> h = (-(p.Q / p.mass) * HLV::Tmm_in_MeV * dt / 2.0) * (c1 * B - F * b);
  const double theta = norm(h);
  if (theta == 0.0)
    return;
  const double s = std::sin(theta) / theta;
  const Rotation q(Quaternion(std::cos(theta), s * h[0], s * h[1], s * h[2]));
  const StaticVector<3> S = q * StaticVector<3>(p.Sx, p.Sy, p.Sz);
  p.Sx = S[0];
  p.Sy = S[1];
  p.Sz = S[2];
}
