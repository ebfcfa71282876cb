#pragma once
// The Thomas-BMT precession of a particle's spin in a magnetic field over one step of a
// magnet's map, shared by the magnets that track spin.  Per particle per step: inline,
// no allocation.
//
// The field and the velocity are taken at the middle of the step (the mean of its two
// ends), so that the spin converges to second order in the step length at the cost of
// one field sample per step.
#include "beam/Particle.hh"
#include "core/Constants.hh"
#include "core/Rotation.hh"
#include "core/StaticVector.hh"

#include <cmath>

// The transverse position [mm] and slopes [mrad] of a particle: kept at the start of a
// step, then averaged with the particle after it.
struct StepPoint {
  double x, xp, y, yp;
  explicit StepPoint(const Particle &p) : x(p.x), xp(p.xp), y(p.y), yp(p.yp) {}
  StepPoint middle(const Particle &after) const
  {
    StepPoint m = *this;
    m.x = 0.5 * (x + after.x);
    m.xp = 0.5 * (xp + after.xp);
    m.y = 0.5 * (y + after.y);
    m.yp = 0.5 * (yp + after.yp);
    return m;
  }
};

// B [T] at mid, the middle of the step; dt [mm/c] the step's
// flight time.  frame_turn [rad] is the angle by which the coordinate frame turns about
// +y over the step (a curved reference orbit): the spin is carried into the frame at the
// end of the step as the momentum is, its components turned back by that angle.
// A particle whose anomalous moment is NaN carries no spin and is left alone.
inline void precess_spin(Particle &p, const StepPoint &mid, const StaticVector<3> &B, double dt,
                         double frame_turn = 0.0)
{
  const double a = p.anomalous_magnetic_moment;
  if (std::isnan(a))
    return;
  const double E = p.get_total_energy();
  const double beta = std::fabs(p.Pc) / E;
  const double gamma = E / p.mass;
  const double n = hypot3(1000.0, mid.xp, mid.yp);
  const StaticVector<3> b(beta * mid.xp / n, beta * mid.yp / n, beta * 1000.0 / n);
  const double F = dot(b, B) * gamma * a / (gamma + 1.0);
  const double c1 = a + 1.0 / gamma;
  // Half the rotation vector.  Tmm_in_MeV turns T (mm/c) per (MeV/c^2) into radians.
  StaticVector<3> h = (-(p.Q / p.mass) * HLV::Tmm_in_MeV * dt / 2.0) * (c1 * B - F * b);
  h[1] -= frame_turn / 2.0;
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
