#pragma once
// One macro-particle of a bunch taken at a common position S (a Bunch6d): transverse
// positions and slopes, arrival time and total momentum.  Units: mm, mrad, mm/c, MeV/c,
// MeV/c^2, e; S and step lengths in m; forces in MeV/m; velocities in units of c.
//
// Everything here runs once per particle per step inside parallel loops: inline, no
// allocation, no exception.  The hypotenuses (hypot2, hypot3) never overflow.
#include "beam/LossRow.hh"
#include "core/StaticVector.hh"

#include <cmath>
#include <cstdint>
#include <limits>

#ifndef SWIG  // the kernels' helpers, not part of the Python module
// The norm of the direction (xp, yp, 1000) [mrad], without overflow; never below 1000.
inline double slope_norm(double xp, double yp) { return hypot3(1000.0, xp, yp); }
#endif

class Particle {
public:
  double mass = 0.0;   // MeV/c^2, of one real particle
  double Q = 0.0;      // e, of one real particle
  double N = 0.0;      // real particles this macro-particle stands for
  double x = 0.0;      // mm
  double xp = 0.0;     // mrad, dx/dS
  double y = 0.0;      // mm
  double yp = 0.0;     // mrad, dy/dS
  double t = 0.0;      // mm/c, arrival time at the bunch's S
  double Pc = 0.0;     // MeV/c, total momentum, signed
  double S_lost = std::numeric_limits<double>::quiet_NaN();     // m; NaN while not lost
  double lifetime = std::numeric_limits<double>::infinity();    // mm/c of proper time

private:
  int32_t id = 0;
  int32_t pdg_id = 0;

public:
  double Sx = 0.0, Sy = 0.0, Sz = 0.0;   // spin
  double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();   // NaN: no spin

  Particle() = default;
  Particle(double x_, double xp_, double y_, double yp_, double t_, double Pc_)
    : x(x_), xp(xp_), y(y_), yp(yp_), t(t_), Pc(Pc_) {}

  // Alive: not marked lost and proper time left.  A NaN lifetime is not alive.
  bool is_valid() const { return std::isnan(S_lost) && lifetime > 0.0; }
  void lost_at(double S) { S_lost = S; }
#ifndef SWIG
  // Proper time dtau [mm/c] taken from the lifetime.  An infinite lifetime minus a finite
  // dtau is unchanged and not written back: a drift then leaves the particle's second
  // cache line clean, a quarter less memory traffic.
  void spend_proper_time(double dtau)
  {
    if (!(lifetime == std::numeric_limits<double>::infinity() && std::isfinite(dtau)))
      lifetime -= dtau;
  }
#endif

  int get_id() const { return id; }
  void set_id(int i) { id = i; }
  int get_pdg_id() const { return pdg_id; }
  void set_pdg_id(int i) { pdg_id = i; }

  double get_Pc() const { return Pc; }
  double get_Pc_sqr() const { return Pc * Pc; }
  double get_total_energy() const { return hypot2(mass, Pc); }
  double get_total_energy_sqr() const { return mass * mass + Pc * Pc; }
  double get_kinetic_energy() const { return get_total_energy() - mass; }
  double get_beta() const { return std::fabs(Pc) / get_total_energy(); }
  double get_beta_sqr() const { return Pc * Pc / (mass * mass + Pc * Pc); }
  double get_gamma() const { return get_total_energy() / mass; }
  double get_gamma_sqr() const { return (Pc * Pc + mass * mass) / (mass * mass); }

  double get_delta_plus_1(double P_ref) const { return Pc / P_ref; }
  double get_delta(double P_ref) const { return (Pc - P_ref) / P_ref; }
  // Energy deviation in permille of P_ref; the reference energy uses this particle's mass.
  double get_pt(double P_ref) const
  {
    return (get_total_energy() - hypot2(mass, P_ref)) * 1000.0 / P_ref;
  }

  StaticVector<3> get_xp_yp_zp() const { return StaticVector<3>(xp, yp, 1000.0); }
  StaticVector<3> get_Sx_Sy_Sz() const { return StaticVector<3>(Sx, Sy, Sz); }
  // The momentum takes the sign of Pc: a negative Pc points against the slopes.
  StaticVector<3> get_Px_Py_Pz() const
  {
    const double k = Pc / slope_norm();
    return StaticVector<3>(k * xp, k * yp, k * 1000.0);
  }
  StaticVector<3> get_px_py_pz(double P_ref) const
  {
    const double f = Pc / slope_norm();
    return StaticVector<3>(f * xp * 1000.0 / P_ref, f * yp * 1000.0 / P_ref,
                           f * 1000.0 * 1000.0 / P_ref);
  }
  // The velocity takes |Pc|: it always points along the slopes.
  StaticVector<3> get_Vx_Vy_Vz() const
  {
    const double f = get_beta() / slope_norm();
    return StaticVector<3>(f * xp, f * yp, f * 1000.0);
  }
  FourVector get_four_momentum() const
  {
    const StaticVector<3> P = get_Px_Py_Pz();
    return FourVector(get_total_energy(), P[0], P[1], P[2]);
  }
  FourVector get_four_velocity() const
  {
    const double g = get_gamma();
    const StaticVector<3> V = get_Vx_Vy_Vz();
    return FourVector(g, g * V[0], g * V[1], g * V[2]);
  }

  // Straight motion over dS [m], whatever the particle's state.  A zero length is no
  // step at all, so that a particle at rest does not gain a 0/0 arrival time.
  void drift(double dS)
  {
    if (dS == 0.0)
      return;
    const double E = get_total_energy();
    const double dt = slope_norm() * dS / (std::fabs(Pc) / E);   // beta without a second hypot
    x += xp * dS;
    y += yp * dS;
    t += dt;
    spend_proper_time(dt * mass / E);
  }

  // One step over dS [m] under the force F = (Fx, Fy, Fz) [MeV/m], with the constant
  // acceleration d(beta)/dt = (F - beta (F.beta)) / (1000 E) and the impulse F tau.
  // Returns false, leaving the particle unchanged, when the step cannot be taken: a NaN
  // Fx, no finite flight time, or a longitudinal momentum that would not stay positive.
  // The caller then marks the particle lost at its own position S.
  bool apply_force(const double *F, double dS) { return push(F, dS, true); }

  // The momentum change of apply_force alone: the impulse delivered while the particle
  // crosses dS, without moving it.  Same failures as apply_force.
  bool kick(const double *F, double dS) { return push(F, dS, false); }

#ifndef SWIG
  // The force [MeV/m] that kick and apply_force over dS [m] turn into the momentum change
  // dP [MeV/c], to rounding: 1000 dP / tau, tau the flight time of the constant
  // acceleration that force gives.  Along z the step is beta_z tau + A tau^2 = 1000 dS,
  // and with F tau = 1000 dP, A tau = (dPz - beta_z beta.dP) / (2 E): tau follows without
  // the quadratic.  An effect that computes an exact change (a collision that keeps energy)
  // hands it over this way; dP / (dS / beta_z) would be applied over another time, off by
  // a part in A tau / beta_z, of the order of dP / P.
  StaticVector<3> force_for_momentum_change(const StaticVector<3> &dP, double dS) const
  {
    const double E = get_total_energy();
    const StaticVector<3> beta = get_Px_Py_Pz() / E;
    const double A_tau = 0.5 * (dP[2] - beta[2] * dot(beta, dP)) / E;
    return dP * ((beta[2] + A_tau) / dS);
  }
#endif

private:
  double slope_norm() const { return ::slope_norm(xp, yp); }

  struct ForceStep {
    double E, W, tau;       // energy before the step, beta.F, flight time [mm/c]
    StaticVector<3> beta;   // velocity before the step
    StaticVector<3> P;      // momentum after the step [MeV/c]
  };

  // Flight time over dS from the longitudinal motion z(tau) = beta_z tau + A tau^2.
  bool force_step(const double *F, double dS, ForceStep &s) const
  {
    s.E = get_total_energy();
    const StaticVector<3> P = get_Px_Py_Pz();
    s.beta = P / s.E;
    s.W = s.beta[0] * F[0] + s.beta[1] * F[1] + s.beta[2] * F[2];
    const double L = 1000.0 * dS;
    const double bz = s.beta[2];
    const double A = 0.5 * (F[2] - bz * s.W) / (1000.0 * s.E);
    if (A == 0.0) {
      s.tau = L / bz;
    } else if (bz == 0.0) {
      if (L / A < 0.0)
        return false;
      s.tau = std::sqrt(L / A);
    } else {
      const double delta = bz * bz + 4.0 * A * L;
      if (delta < 0.0)
        return false;
      const double r = std::sqrt(delta);
      s.tau = bz > 0.0 ? 2.0 * L / (bz + r) : (r - bz) / (2.0 * A);
    }
    // An infinite time (a particle at rest with no longitudinal force) would write NaN
    // coordinates; a NaN comes from NaN force components.
    if (!std::isfinite(s.tau))
      return false;
    for (int i = 0; i < 3; ++i) s.P[i] = P[i] + F[i] * s.tau / 1000.0;
    return s.P[2] > 0.0;   // also false for NaN
  }

  bool push(const double *F, double dS, bool move)
  {
    if (is_loss_row(F))
      return false;
    if (dS == 0.0)
      return true;
    ForceStep s;
    if (!force_step(F, dS, s))
      return false;
    if (move) {
      const double tau2 = s.tau * s.tau;
      x += xp * dS + 0.5 * (F[0] - s.beta[0] * s.W) / (1000.0 * s.E) * tau2;
      y += yp * dS + 0.5 * (F[1] - s.beta[1] * s.W) / (1000.0 * s.E) * tau2;
      t += s.tau;
      lifetime -= s.tau * mass / s.E;
    }
    set_momentum(s.P);
    return true;
  }

  void set_momentum(const StaticVector<3> &P)
  {
    xp = 1000.0 * P[0] / P[2];
    yp = 1000.0 * P[1] / P[2];
    Pc = norm(P);
  }
};
