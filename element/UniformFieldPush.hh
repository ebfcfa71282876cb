#pragma once
// Exact pushes of one particle through fields taken as uniform over the step: an electric
// field (hyperbolic motion), a magnetic field (helix), both (the four-momentum propagator
// exp(M tau) solved for the proper time that spans dt), and the advance of a Particle by a
// distance along z.  The caller samples the field.  Spin precesses once per push by the
// Thomas-BMT vector taken at the start of the step.  Units: E [V/m], B [T], dt [mm/c].
//
// Everything runs per particle per step in parallel loops: inline, fixed-size, no
// allocation, no exception.
#include "beam/Particle.hh"
#include "beam/ParticleT.hh"
#include "core/Constants.hh"
#include "core/StaticVector.hh"

#include <cmath>
#include <limits>

namespace uniform_field_push {

constexpr double C_B = HLV::Tmm_in_MeV;       // B [T] -> MeV/mm per e and unit velocity
constexpr double NEWTON_TOLERANCE = 0x1p-48;   // relative to 1 + |dt|
constexpr int MAX_ITERATIONS = 64;
constexpr double DISTANCE_TOLERANCE = 0x1p-20;   // of a push over a distance, relative to it
constexpr int MAX_HALVINGS = 1100;   // scaling and squaring: more halvings reach no double

inline bool is_zero(const StaticVector<3> &v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

inline StaticVector<3> momentum(const ParticleT &p) { return StaticVector<3>(p.Px, p.Py, p.Pz); }

inline void set_momentum(ParticleT &p, const StaticVector<3> &P)
{
  p.Px = P[0];
  p.Py = P[1];
  p.Pz = P[2];
}

inline void displace(ParticleT &p, const StaticVector<3> &dX)
{
  p.X += dX[0];
  p.Y += dX[1];
  p.Z += dX[2];
}

inline void drift(ParticleT &p, double E0, double dt)
{
  p.X += p.Px / E0 * dt;
  p.Y += p.Py / E0 * dt;
  p.Z += p.Pz / E0 * dt;
  p.lifetime -= p.mass * dt / E0;
}

// The straight drift, when the particle is neutral or the field zero in all components.
inline bool drifted(ParticleT &p, const StaticVector<3> &field, double E0, double dt)
{
  if (p.Q != 0.0 && !is_zero(field))
    return false;
  drift(p, E0, dt);
  return true;
}

// Rotates the spin by the angle |Omega| dt about Omega (right-handed).
inline void precess_spin(ParticleT &p, const StaticVector<3> &Omega, double dt)
{
  const StaticVector<3> h = Omega * (0.5 * dt);
  const double a = norm(h);
  if (a == 0.0 || !std::isfinite(a))
    return;
  const StaticVector<3> k = h / a;
  const StaticVector<3> S(p.Sx, p.Sy, p.Sz);
  const double phi = 2.0 * a, c = std::cos(phi), s = std::sin(phi);
  const StaticVector<3> R = S * c + cross(k, S) * s + k * (dot(k, S) * (1.0 - c));
  p.Sx = R[0];
  p.Sy = R[1];
  p.Sz = R[2];
}

// The Thomas-BMT precession vector [rad per mm/c] for E' [MeV/mm per e] and
// B' = 0.299792458 B [MeV/mm per e at unit velocity], at velocity beta and gamma.
inline StaticVector<3> bmt_vector(const ParticleT &p, const StaticVector<3> &beta, double gamma,
                                  const StaticVector<3> &Ep, const StaticVector<3> &Bp)
{
  const double a = p.anomalous_magnetic_moment;
  const StaticVector<3> W = Bp * (a + 1.0 / gamma) - beta * (a * gamma / (gamma + 1.0) * dot(beta, Bp)) -
                            cross(beta, Ep) * (a + 1.0 / (1.0 + gamma));
  return W * (-p.Q / p.mass);
}

inline void precess_spin(ParticleT &p, double E0, const StaticVector<3> &Ep, const StaticVector<3> &Bp, double dt)
{
  if (std::isnan(p.anomalous_magnetic_moment))
    return;
  const StaticVector<3> beta = momentum(p) / E0;
  precess_spin(p, bmt_vector(p, beta, E0 / p.mass, Ep, Bp), dt);
}

// ---- four-momentum propagator of a uniform field ---------------------------------------

using Matrix4 = double[4][4];

inline void mul4(const Matrix4 &a, const Matrix4 &b, Matrix4 &r)
{
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0.0;
      for (int k = 0; k < 4; ++k)
        s += a[i][k] * b[k][j];
      r[i][j] = s;
    }
}

// exp(M tau) p0 and (1/m) (int_0^tau exp(M s) ds) p0, by scaling and squaring of their
// degree-18 Taylor polynomials.
inline void propagate(const Matrix4 &M, double tau, double mass, const double p0[4], double p[4], double dx[4])
{
  double n = 0.0;
  for (int i = 0; i < 4; ++i) {
    double row = 0.0;
    for (int j = 0; j < 4; ++j)
      row += std::fabs(M[i][j] * tau);
    n = std::max(n, row);
  }
  int s = 0;
  while (n * std::ldexp(1.0, -s) > 0.5 && s < MAX_HALVINGS)
    ++s;
  const double tau_s = std::ldexp(tau, -s);
  Matrix4 A, E = {}, I = {}, term = {}, tmp;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      A[i][j] = M[i][j] * tau_s;
  for (int i = 0; i < 4; ++i)
    term[i][i] = 1.0;   // A^k / k!, from k = 0
  for (int k = 0; k <= 18; ++k) {
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        E[i][j] += term[i][j];
        I[i][j] += term[i][j] * tau_s / (k + 1);
      }
    mul4(term, A, tmp);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        term[i][j] = tmp[i][j] / (k + 1);
  }
  for (int k = 0; k < s; ++k) {
    mul4(E, I, tmp);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        I[i][j] += tmp[i][j];
    mul4(E, E, tmp);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        E[i][j] = tmp[i][j];
  }
  for (int i = 0; i < 4; ++i) {
    double a = 0.0, b = 0.0;
    for (int j = 0; j < 4; ++j) {
      a += E[i][j] * p0[j];
      b += I[i][j] * p0[j];
    }
    p[i] = a;
    dx[i] = b / mass;
  }
}

} // namespace uniform_field_push

// Straight motion when Q = 0 or the field is zero; NaN components select the field branch.
inline void move_particle_through_Efield(ParticleT &p, const StaticVector<3> &E, double dt)
{
  using namespace uniform_field_push;
  const double E0 = p.get_total_energy();
  if (drifted(p, E, E0, dt))
    return;
  const StaticVector<3> F = E * (p.Q / 1e9);
  const double Fn = norm(F);
  const StaticVector<3> f = F / Fn;
  const StaticVector<3> P = momentum(p);
  const double p_par = dot(P, f);
  const StaticVector<3> p_perp = P - f * p_par;
  const double eps = std::hypot(p.mass, norm(p_perp));
  const double eps2 = eps * eps;
  const double p_par1 = p_par + Fn * dt;
  const double E1 = std::hypot(eps, p_par1);
  const double d_par = (p_par + p_par1) * dt / (E0 + E1);
  const double u = std::asinh(Fn * (dt * E0 - p_par * d_par) / eps2);
  const StaticVector<3> dX = f * d_par + p_perp * (u / Fn);
  const StaticVector<3> Ep = E / 1e9;
  precess_spin(p, E0, Ep, StaticVector<3>(), dt);
  displace(p, dX);
  set_momentum(p, P + F * dt);
  p.lifetime -= p.mass * u / Fn;
}

inline void move_particle_through_Bfield(ParticleT &p, const StaticVector<3> &B, double dt)
{
  using namespace uniform_field_push;
  const double E0 = p.get_total_energy();
  if (drifted(p, B, E0, dt))
    return;
  const StaticVector<3> omega = B * (p.Q * C_B / E0);
  const double w = norm(omega);
  const StaticVector<3> n = omega / w;
  const double theta = w * dt, c = std::cos(theta), s = std::sin(theta);
  const StaticVector<3> P = momentum(p);
  const StaticVector<3> P_par = n * dot(P, n), P_perp = P - P_par;
  const StaticVector<3> b_par = P_par / E0, b_perp = P_perp / E0;
  precess_spin(p, E0, StaticVector<3>(), B * C_B, dt);
  const StaticVector<3> dX = b_par * dt + b_perp * (s / w) - cross(n, b_perp) * ((1.0 - c) / w);
  displace(p, dX);
  set_momentum(p, P_par + P_perp * c - cross(n, P_perp) * s);
  p.lifetime -= p.mass * dt / E0;
}

inline void move_particle_through_EBfield(ParticleT &p, const StaticVector<3> &E, const StaticVector<3> &B, double dt)
{
  using namespace uniform_field_push;
  if (is_zero(E)) {
    move_particle_through_Bfield(p, B, dt);
    return;
  }
  if (is_zero(B)) {
    move_particle_through_Efield(p, E, dt);
    return;
  }
  const double E0 = p.get_total_energy();
  if (p.Q == 0.0) {
    drift(p, E0, dt);
    return;
  }
  const StaticVector<3> Ep = E / 1e9, Bp = B * C_B;
  const double k = p.Q / p.mass;
  const Matrix4 M = {{0.0, k * Ep[0], k * Ep[1], k * Ep[2]},
                     {k * Ep[0], 0.0, k * Bp[2], -k * Bp[1]},
                     {k * Ep[1], -k * Bp[2], 0.0, k * Bp[0]},
                     {k * Ep[2], k * Bp[1], -k * Bp[0], 0.0}};
  const double p0[4] = {E0, p.Px, p.Py, p.Pz};
  double P4[4], dX[4];
  double tau = p.mass * dt / E0;
  double lo = dt < 0.0 ? dt : 0.0, hi = dt < 0.0 ? 0.0 : dt;
  const double tolerance = (1.0 + std::fabs(dt)) * NEWTON_TOLERANCE;
  bool converged = false;
  for (int iteration = 0; iteration < MAX_ITERATIONS; ++iteration) {
    propagate(M, tau, p.mass, p0, P4, dX);
    const double r = dX[0] - dt;
    if (std::fabs(r) <= tolerance) {
      converged = true;
      break;
    }
    (r < 0.0 ? lo : hi) = tau;
    const double next = tau - r * p.mass / P4[0];
    tau = (next > lo && next < hi) ? next : 0.5 * (lo + hi);
  }
  if (!converged)
    propagate(M, tau, p.mass, p0, P4, dX);
  precess_spin(p, E0, Ep, Bp, dt);
  p.X += dX[1];
  p.Y += dX[2];
  p.Z += dX[3];
  p.Px = P4[1];
  p.Py = P4[2];
  p.Pz = P4[3];
  p.lifetime -= tau;
}

namespace uniform_field_push {

// Advances a Particle by dS [mm] along z through the uniform field (E, B): a ParticleT
// copy is pushed in time until it reaches z = dS within |dS| 2^-20.  Returns false, with
// the particle unchanged, when it does not get there within MAX_ITERATIONS pushes (its
// longitudinal motion reverses, or Pz is not positive).
inline bool advance_over_distance(Particle &p, const StaticVector<3> &E, const StaticVector<3> &B, double dS)
{
  if (p.Q == 0.0 || (is_zero(E) && is_zero(B))) {
    const double n = hypot3(1000.0, p.xp, p.yp);
    const double Etot = std::hypot(p.mass, p.Pc);
    const double beta = std::fabs(p.Pc) / Etot;
    const double flight = n * dS / 1000.0 / beta;
    p.x += p.xp * dS / 1000.0;
    p.y += p.yp * dS / 1000.0;
    p.t += flight;
    p.lifetime -= p.mass * flight / Etot;
    return true;
  }
  if (dS == 0.0)
    return true;
  ParticleT q;
  q.mass = p.mass;
  q.Q = p.Q;
  q.N = p.N;
  q.lifetime = p.lifetime;
  q.Sx = p.Sx;
  q.Sy = p.Sy;
  q.Sz = p.Sz;
  q.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  q.X = p.x;
  q.Y = p.y;
  q.Z = 0.0;
  const double n = hypot3(1000.0, p.xp, p.yp);
  q.Px = p.Pc * p.xp / n;
  q.Py = p.Pc * p.yp / n;
  q.Pz = p.Pc * 1000.0 / n;
  const bool E_zero = is_zero(E), B_zero = is_zero(B);
  const double tolerance = std::fabs(dS) * DISTANCE_TOLERANCE;
  double total = 0.0;
  int iteration = 0;
  while (!(std::fabs(dS - q.Z) <= tolerance)) {
    if (iteration++ == MAX_ITERATIONS)
      return false;
    const double dt = (dS - q.Z) * q.get_total_energy() / q.Pz;
    if (B_zero)
      move_particle_through_Efield(q, E, dt);
    else if (E_zero)
      move_particle_through_Bfield(q, B, dt);
    else
      move_particle_through_EBfield(q, E, B, dt);
    total += dt;
  }
  p.t += total;
  p.x = q.X;
  p.y = q.Y;
  p.xp = 1000.0 * q.Px / q.Pz;
  p.yp = 1000.0 * q.Py / q.Pz;
  p.Pc = std::copysign(q.get_Pc(), q.Pz);
  p.lifetime = q.lifetime;
  p.Sx = q.Sx;
  p.Sy = q.Sy;
  p.Sz = q.Sz;
  return true;
}

} // namespace uniform_field_push

// The Particle form: advance by dS [mm] along z through the uniform B.  Returns false when
// the particle cannot reach z = dS (see advance_over_distance).
inline bool move_particle_through_Bfield(Particle &p, const StaticVector<3> &B, double dS)
{
  return uniform_field_push::advance_over_distance(p, StaticVector<3>(), B, dS);
}
