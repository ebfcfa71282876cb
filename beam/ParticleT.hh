#pragma once
// One macro-particle of a bunch taken at a common time (a Bunch6dT): 3-D position and
// momentum in the laboratory frame, and a window of existence in time.  Units: mm, MeV/c,
// MeV/c^2, e; times, time steps and lifetimes in mm/c; forces in MeV/m.
//
// Everything here runs once per particle per step inside parallel loops: inline, no
// allocation, no exception.  The hypotenuses are scaled by their largest term so that
// no intermediate square overflows.
#include "beam/LossRow.hh"
#include "core/StaticVector.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

class ParticleT {
public:
  double mass = 0.0;   // MeV/c^2, of one real particle
  double Q = 0.0;      // e, of one real particle
  double N = 0.0;      // real particles this macro-particle stands for
  double X = 0.0;      // mm
  double Px = 0.0;     // MeV/c
  double Y = 0.0;      // mm
  double Py = 0.0;     // MeV/c
  double Z = 0.0;      // mm
  double Pz = 0.0;     // MeV/c
  double t0 = -std::numeric_limits<double>::infinity();   // mm/c; exists while t0 <= t <= t1
  double t1 = std::numeric_limits<double>::infinity();    // mm/c
  double t_lost = std::numeric_limits<double>::quiet_NaN();      // mm/c; NaN while not lost
  double lifetime = std::numeric_limits<double>::infinity();     // mm/c of proper time

private:
  int32_t id = 0;
  int32_t pdg_id = 0;

public:
  double Sx = 0.0, Sy = 0.0, Sz = 0.0;   // spin
  double anomalous_magnetic_moment = std::numeric_limits<double>::quiet_NaN();   // NaN: no spin

  ParticleT() = default;
  // Positions [mm], slopes [mrad] and total momentum [MeV/c].
  ParticleT(double X_, double xp, double Y_, double yp, double Z_, double Pc)
    : X(X_), Y(Y_), Z(Z_)
  {
    const double h = hypot3(1000.0, xp, yp);
    Px = xp * Pc / h;
    Py = yp * Pc / h;
    Pz = 1000.0 * Pc / h;
  }

  // Alive: not marked lost and proper time left.  A NaN lifetime is not alive.
  bool is_valid() const { return std::isnan(t_lost) && lifetime > 0.0; }
  void lost_at(double t) { t_lost = t; }

  int get_id() const { return id; }
  void set_id(int i) { id = i; }
  int get_pdg_id() const { return pdg_id; }
  void set_pdg_id(int i) { pdg_id = i; }

  double get_Pc() const { return hypot3(Px, Py, Pz); }
  double get_Pc_sqr() const { return (Px * Px + Py * Py) + Pz * Pz; }
  double get_total_energy() const
  {
    const double b = std::max({std::fabs(mass), std::fabs(Px), std::fabs(Py), std::fabs(Pz)});
    if (b == 0.0)
      return 0.0;
    const double m = mass / b, x = Px / b, y = Py / b, z = Pz / b;
    return b * std::sqrt(m * m + x * x + y * y + z * z);
  }
  double get_total_energy_sqr() const { return get_Pc_sqr() + mass * mass; }
  double get_kinetic_energy() const { return get_total_energy() - mass; }
  double get_beta_sqr() const
  {
    const double P2 = get_Pc_sqr();
    return P2 / (mass * mass + P2);
  }
  double get_beta() const { return std::sqrt(get_beta_sqr()); }
  double get_gamma() const { return get_total_energy() / mass; }
  double get_gamma_sqr() const
  {
    return (Pz * Pz + (Px * Px + Py * Py) + mass * mass) / (mass * mass);
  }

  double get_delta_plus_1(double P_ref) const { return get_Pc() / P_ref; }
  double get_delta(double P_ref) const { return (get_Pc() - P_ref) / P_ref; }
  // Energy deviation in permille of P_ref; the reference energy uses this particle's mass.
  double get_pt(double P_ref) const
  {
    return (get_total_energy() - std::hypot(mass, P_ref)) * 1000.0 / P_ref;
  }

  StaticVector<3> get_xp_yp_zp() const
  {
    return StaticVector<3>(Px / Pz * 1000.0, Py / Pz * 1000.0, 1000.0);
  }
  StaticVector<3> get_Sx_Sy_Sz() const { return StaticVector<3>(Sx, Sy, Sz); }
  StaticVector<3> get_Px_Py_Pz() const { return StaticVector<3>(Px, Py, Pz); }
  StaticVector<3> get_px_py_pz(double P_ref) const
  {
    return StaticVector<3>(Px * 1000.0 / P_ref, Py * 1000.0 / P_ref, 1000.0 * Pz / P_ref);
  }
  StaticVector<3> get_Vx_Vy_Vz() const { return get_Px_Py_Pz() / get_total_energy(); }
  FourVector get_four_momentum() const { return FourVector(get_total_energy(), Px, Py, Pz); }
  FourVector get_four_velocity() const
  {
    const double E = get_total_energy();
    const double g = E / mass;
    return FourVector(g, g * (Px / E), g * (Py / E), g * (Pz / E));
  }

  // Straight motion over the time dt [mm/c], whatever the particle's state.
  void drift(double dt)
  {
    const double E = get_total_energy();
    X += Px / E * dt;
    Y += Py / E * dt;
    Z += Pz / E * dt;
    lifetime -= dt * mass / E;
  }

  // One step over the time dt [mm/c] under the force F = (Fx, Fy, Fz) [MeV/m], with the
  // constant acceleration d(beta)/dt = (F - beta (F.beta)) / (1000 E) and the impulse F dt.
  // Returns false, leaving the particle unchanged, only for a loss row (a NaN component).
  bool apply_force(const double *F, double dt)
  {
    if (is_loss_row(F))
      return false;
    const double E = get_total_energy();
    const StaticVector<3> beta = get_Px_Py_Pz() / E;
    const double W = beta[0] * F[0] + beta[1] * F[1] + beta[2] * F[2];
    double *pos[3] = {&X, &Y, &Z};
    double *mom[3] = {&Px, &Py, &Pz};
    for (int d = 0; d < 3; ++d) {
      *pos[d] += (beta[d] + 0.5 * (F[d] - beta[d] * W) / (1000.0 * E) * dt) * dt;
      *mom[d] += F[d] * dt / 1000.0;
    }
    lifetime -= dt * mass / E;
    return true;
  }

#ifndef SWIG
  // The force [MeV/m] that Bunch6dT::kick or apply_force over dt [mm/c] turns into the
  // momentum change dP [MeV/c]: the impulse is F dt.
  StaticVector<3> force_for_momentum_change(const StaticVector<3> &dP, double dt) const { return dP * (1000.0 / dt); }
#endif
};
