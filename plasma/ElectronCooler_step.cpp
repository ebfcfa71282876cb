// One step of one particle through the electron cooler: the electrons at the middle of the
// step, the friction force in their rest frame (or, for the magnetized parts, in the frame
// drifting with them along the guiding field) with one Coulomb logarithm per model, the
// force in the laboratory, and the push over the step with the equivalent electric field
// and the guiding magnetic field; or, where the friction is too stiff for one push, the
// step in parts that damp the particle's offset from the electrons exponentially.  Run
// per particle per step on the pool's threads: closed formulas, three table lookups and
// one plasma lookup (per part), no allocation.
#include "core/Lorentz.hh"
#include "element/FiniteSteps.hh"
#include "element/UniformFieldPush.hh"
#include "plasma/ElectronCooler.hh"

#include <algorithm>
#include <cmath>

namespace {

constexpr double pi = 3.141592653589793;
// Q1 Q2 / this is the Coulomb coupling q1 q2 e^2/(4 pi eps0) [MeV mm] of charges Q1, Q2 [e].
constexpr double coulomb_coupling_divisor = 694461572063.7623;
// A momentum below this [MeV/c] is a particle brought to rest.
constexpr double stopped_momentum = 2.220446049250313e-16;

// The velocity [c] of a body moving with u, seen from a frame that moves with w.
StaticVector<3> seen_from(const StaticVector<3> &w, const StaticVector<3> &u)
{
  return dot(w, w) != 0.0 ? HLV::relativistic_velocity_addition(-w, u) : u;
}

// The laboratory force [MeV/m] on a particle of laboratory Lorentz factor gamma, which
// moves with v [c] in a frame that moves with w, from the force F it feels in that frame.
StaticVector<3> lab_force(const StaticVector<3> &v, const StaticVector<3> &F, const StaticVector<3> &w, double gamma)
{
  const double g = 1.0 / std::sqrt(1.0 - dot(v, v));
  const StaticVector<4> K = HLV::lorentz_boost(-w, StaticVector<4>(g * dot(v, F), g * F[0], g * F[1], g * F[2]));
  return StaticVector<3>(K[1], K[2], K[3]) / gamma;
}

// scale (F_perp v_perp/|v_perp| + F_par axis): a model's (F_perp, F_par) as a vector, the
// transverse term dropped for a velocity along the axis.
StaticVector<3> along(double scale, const StaticVector<2> &F, const StaticVector<3> &v_perp, double v_perp_norm,
                      const StaticVector<3> &axis)
{
  StaticVector<3> f = axis * F[1];
  if (v_perp_norm != 0.0)
    f += v_perp * (F[0] / v_perp_norm);
  return f * scale;
}

// A velocity split along an axis (a unit vector, or zero).
struct Split {
  double par;
  StaticVector<3> perp;
  double perp_norm;

  Split(const StaticVector<3> &v, const StaticVector<3> &axis)
      : par(dot(v, axis)), perp(v - axis * dot(v, axis)), perp_norm(norm(perp))
  {
  }
};

// What the magnetized models see: the frame drifting with the electrons along the field.
// Without a field it is the laboratory, and both radii are b_max.
struct Drifting {
  StaticVector<3> frame;   // the electrons' velocity along the field [c]
  StaticVector<3> v;       // the particle's velocity in that frame [c]
  double b_A, r_L;         // adiabatic radius and Larmor radius, at most b_max [mm]

  static Drifting of(const StaticVector<3> &beta_e, double s_e, const StaticVector<3> &beta_i, double Q_e,
                     double m_e, double b_max, const ElectronCooler::StepConstants &k)
  {
    if (k.Bc2 == 0.0)
      return Drifting{StaticVector<3>(), beta_i, b_max, b_max};
    Drifting d;
    d.frame = k.b_hat * dot(k.b_hat, beta_e);
    d.v = seen_from(d.frame, beta_i);
    const double beta_perp = norm(beta_e - d.frame);
    const double omega = std::fabs(Q_e) * std::sqrt(k.Bc2) / (m_e / s_e);   // cyclotron wave number [1/mm]
    const double v_par = dot(k.b_hat, d.v);
    d.b_A = std::fmin(b_max, std::sqrt(v_par * v_par + k.sigma_l * k.sigma_l) / omega);
    d.r_L = std::fmin(b_max, std::sqrt(beta_perp * beta_perp + k.sigma_r * k.sigma_r) / omega);
    return d;
  }
};

} // namespace

ElectronCooler::StepConstants ElectronCooler::step_constants() const
{
  StepConstants k;
  k.tables = cooling_force;
  k.b_cap = std::sqrt(rx * ry / 1e6 * pi) * 1000.0;
  k.Bc = static_Bfield * (299792458.0 / 1e9);
  k.Bc2 = dot(k.Bc, k.Bc);
  // A field whose square underflows turns nothing within any cooler, and a push through
  // it would divide by it: it is none.
  if (k.Bc2 == 0.0)
    k.Bc = StaticVector<3>();
  k.B = k.Bc2 != 0.0 ? static_Bfield : StaticVector<3>();
  k.b_hat = k.Bc2 != 0.0 ? k.Bc / std::sqrt(k.Bc2) : StaticVector<3>();
  k.sigma_r = D_ele_r;
  k.sigma_l = D_ele_l;
  const double sigma_tot = std::hypot(std::sqrt(2.0) * D_ele_r, D_ele_l);
  k.sigma_tot2 = sigma_tot * sigma_tot;
  k.T = get_temperature();
  k.L_mm = 1000.0 * get_length();
  k.dS_mm = 1000.0 * (get_length() / nsteps);
  return k;
}

ElectronCooler::Force ElectronCooler::cooling_force_on(const Particle &p, const Cell &cell, const StepConstants &k) const
{
  // The electrons: their velocity, rest-frame density and Debye length [mm].
  const StaticVector<3> beta_e = cell_velocity(mass, cell);
  const double s_e = std::sqrt(1.0 - dot(beta_e, beta_e));   // 1/gamma_e
  const double n_rest = cell.n * s_e;
  const double lambda_D = 1000.0 * cell.get_debye_length(mass, k.T);
  // The pair: Coulomb coupling [MeV mm] and reduced mass [MeV/c^2].
  const double kappa = p.Q * Q / coulomb_coupling_divisor;
  const double mu = p.mass * mass / (mass + p.mass);
  // The particle in the laboratory and in the electrons' rest frame.
  const double E = std::hypot(p.mass, p.Pc), gamma = E / p.mass;
  const StaticVector<3> beta_i = StaticVector<3>(p.xp, p.yp, 1000.0) * (std::fabs(p.Pc) / E / hypot3(p.xp, p.yp, 1000.0));
  const StaticVector<3> v = seen_from(beta_e, beta_i);
  const double v2 = dot(v, v);
  // Impact parameters [mm]: the largest is bounded by dynamic screening, by the distance
  // the particle covers in the rest frame while it crosses the cooler, and by the beam.
  const double screening = lambda_D * std::sqrt(1.0 + 3.0 * v2 / k.sigma_tot2);
  const double transit = s_e * k.L_mm * std::sqrt(v2) / beta_i[2];
  const double b_max = std::fmin(std::fmin(screening, transit), k.b_cap);
  const double b_min = std::fabs(kappa) / (mu * (k.sigma_tot2 / 3.0 + v2));
  const double K_F = -4.0 * pi * n_rest * kappa * kappa / mu / 1e6;   // MeV/m per c^-2

  Force f;
  const Drifting d = Drifting::of(beta_e, s_e, beta_i, Q, mass, b_max, k);
  f.ion = beta_i;
  f.electrons = beta_e;
  f.drift = k.Bc2 != 0.0 ? d.frame : beta_e;
  const double b_A = d.b_A, r_L = d.r_L;
  if (b_min != 0.0) {
    const double beta_e_norm = norm(beta_e);
    const StaticVector<3> e_hat = beta_e_norm != 0.0 ? beta_e / beta_e_norm : StaticVector<3>();
    const Split u(v, e_hat);
    const double Lambda = 0.5 * std::log1p((b_A / b_min) * (b_A / b_min));
    const StaticVector<2> F = k.tables->cooling_force_unmagnetized(u.perp_norm, u.par);
    f.unmagnetized = lab_force(v, along(K_F * Lambda, F, u.perp, u.perp_norm, e_hat), beta_e, gamma);
  }
  if (k.Bc2 != 0.0) {
    const Split u(d.v, k.b_hat);
    if (b_A != 0.0) {
      const double Lambda = 0.5 * std::log1p((r_L / b_A) * (r_L / b_A));
      const StaticVector<2> F = k.tables->cooling_force_magnetized_intermediate(u.perp_norm, u.par);
      f.intermediate = lab_force(d.v, along(K_F * Lambda, F, u.perp, u.perp_norm, k.b_hat), d.frame, gamma);
    }
    if (r_L != 0.0) {
      const double Lambda = std::log(b_max / r_L);
      const StaticVector<2> F = k.tables->cooling_force_magnetized_large(u.perp_norm, u.par);
      f.large = lab_force(d.v, along(K_F * Lambda, F, u.perp, u.perp_norm, k.b_hat), d.frame, gamma);
    }
  }
  return f;
}

namespace {

// Moves p over dS [mm] through the uniform fields.  A particle that cannot reach the end
// of the step (its longitudinal motion reverses on the way, or the push does not converge)
// is lost at S_mid [m] where it stands; one brought to rest is lost there with momentum 0.
void push(Particle &p, const StaticVector<3> &E, const StaticVector<3> &B, double dS, double S_mid)
{
  Particle q = p;
  if (!(p.Pc > 0.0) || !uniform_field_push::advance_over_distance(q, E, B, dS)) {
    p.lost_at(S_mid);
    return;
  }
  if (std::fabs(q.Pc) < stopped_momentum) {
    p = q;
    p.Pc = 0.0;
    p.lost_at(S_mid);
  } else if (q.Pc > 0.0) {
    p = q;
  } else {
    p.lost_at(S_mid);
  }
}

bool is_finite(const Particle &p) { return has_finite_coordinates(p) && std::isfinite(p.N); }

bool has_nan(const StaticVector<3> &F) { return std::isnan(F[0]) || std::isnan(F[1]) || std::isnan(F[2]); }

// The velocity [c] of p in the laboratory (p moving forward).
StaticVector<3> velocity(const Particle &p)
{
  return StaticVector<3>(p.xp, p.yp, 1000.0) * (p.Pc / p.get_total_energy() / hypot3(p.xp, p.yp, 1000.0));
}

// A step pushes with the force at its start, which as the friction damps the offset from
// the electrons falls short of the motion by about the e-folds of a step times those of
// the whole cooler (more where the rate climbs as the offset falls).  It is soft when
// these e-folds, along the beam and across it, stay below soft_fraction^2 of an e-fold:
// one step damps by at most soft_fraction, ten steps by at most soft_fraction/sqrt(10)
// each.  Across the beam the push keeps the force's direction while the particle turns
// through an angle in the guiding field: its impulse is (1 - e^(-i turn))/(i turn) of the
// damping turned with the particle, so that it loses 1 - sin(turn)/turn of the damping
// and lags (1 - cos(turn))/turn of it behind the gyration.  Soft also asks that the loss
// stays below soft_fraction of the damping (beyond half a turn the push heats instead)
// and that the miss of both, over all the steps, stays below turn_miss of the offset.  A
// step that is not soft is cut into parts that each damp the offset by at most
// substep_efolds e-folds at the rate at their start, in at most max_substeps parts: each
// part is sized anew from the rate where the one before it ended, which climbs as the
// offset falls where the friction grows towards the electrons' velocity.
constexpr double soft_fraction = 1.0 / 32.0;
constexpr double turn_miss = 1.0 / 128.0;
constexpr double substep_efolds = 1.0 / 32.0;
constexpr int max_substeps = 256;
// The rates of a sub-step are taken where the offset has fallen half-way through it, but
// at no less than e^-3 of it: the force on an offset that has all but vanished tells
// nothing of the rate.
constexpr double predictor_efolds = 3.0;

// The change the force on a particle makes over a step of h [mm], seen as damping of its
// offset from the velocities [c] where the force's parts vanish (the electrons' for the
// unmagnetized part, theirs along the guiding field for the magnetized ones): along z,
// each part damps the velocity v_z towards its own over the e-folds its force gives, and
// across, the momentum p_perp towards E v_perp of its own, where the force opposes that
// offset.  The parts together damp over the sum of their e-folds (`par`, `perp`) towards
// the mean of their velocities weighted by them (`target`), as a friction linear in the
// offset would; `rest` is what the transverse impulse holds besides [MeV/c].  Along z a
// part is taken as damping whatever its sign: the friction is odd in the velocity along
// the electrons, and a longitudinal force that seems to push away from them is the
// rounding of an offset within a hair of zero.
struct Friction {
  double par = 0.0, perp = 0.0;
  StaticVector<3> target;
  StaticVector<2> rest;
  double E, P_z;   // MeV, MeV/c, of the particle the force is for

  Friction(const Particle &p, const ElectronCooler::Force &force, double h)
      : E(p.get_total_energy()), P_z(E * force.ion[2])
  {
    const double time = h / 1000.0 / force.ion[2];   // of the step [m/c]
    add(force.unmagnetized * time, force.electrons, force.ion);
    add((force.intermediate + force.large) * time, force.drift, force.ion);
    target[2] = par > 0.0 ? target[2] / par : force.ion[2];
    for (int i = 0; i < 2; ++i)
      target[i] = perp > 0.0 ? target[i] / perp : force.ion[i];
  }

  // A part's impulse J [MeV/c], which vanishes at velocity a.
  void add(const StaticVector<3> &J, const StaticVector<3> &a, const StaticVector<3> &v)
  {
    constexpr double stiffest = 1e300;   // e-folds: a part at its velocity to the last bit
    const double dv_z = (J[2] - v[2] * dot(v, J)) / E;
    if (dv_z != 0.0) {
      const double r = std::fmin(std::fabs(dv_z / (v[2] - a[2])), stiffest);
      par += r;
      target[2] += r * a[2];
    }
    const StaticVector<2> d((v[0] - a[0]) * E, (v[1] - a[1]) * E);
    const double d_norm = hypot2(d[0], d[1]);
    const StaticVector<2> u = d_norm != 0.0 ? d / d_norm : StaticVector<2>();
    const double across = J[0] * u[0] + J[1] * u[1];
    if (!(across < 0.0)) {
      rest += StaticVector<2>(J[0], J[1]);
      return;
    }
    const double r = std::fmin(-across / d_norm, stiffest);
    perp += r;
    target[0] += r * a[0];
    target[1] += r * a[1];
    // The part of the impulse that turns the offset, unless it is no more than the rounding
    // of an impulse along it (2^-40 of it; near the electrons' velocity the force of cold
    // electrons is vast, and its rounding alone would throw the particle far off).
    const double turning = u[0] * J[1] - u[1] * J[0];
    if (std::fabs(turning) > 0x1p-40 * std::fabs(across))
      rest += StaticVector<2>(-u[1], u[0]) * turning;
  }

  bool is_soft(const Particle &p, const ElectronCooler::StepConstants &k) const
  {
    const double steps = k.L_mm / k.dS_mm, most = std::fmax(par, perp);
    if (!(most * most * steps <= soft_fraction * soft_fraction))
      return false;
    const double turn = std::fabs(p.Q) * std::sqrt(k.Bc2) * k.dS_mm / P_z;   // rad, in the guiding field
    if (perp == 0.0 || !(turn > 0.0))
      return true;
    const double shortfall = 1.0 - std::sin(turn) / turn, lag = (1.0 - std::cos(turn)) / turn;
    return shortfall <= soft_fraction && perp * std::hypot(shortfall, lag) * steps <= turn_miss;
  }

  // The parts, of equal rate, in which the offset falls by at most substep_efolds each, at
  // least 1 and at most `most`.
  int parts(int most) const
  {
    const double n = std::ceil(std::fmax(par, perp) / substep_efolds);
    return n < most ? std::max(1, int(n)) : most;
  }

  // The fraction of the step's damping, by at most max_efolds, and of its rest, applied to
  // p at once.  False when that would stop p or turn it back.
  bool kick(Particle &p, double fraction, double max_efolds = HUGE_VAL) const
  {
    const double E_p = p.get_total_energy();
    const StaticVector<3> v = velocity(p);
    const double across = std::expm1(-std::fmin(perp * fraction, max_efolds));
    const double along = std::expm1(-std::fmin(par * fraction, max_efolds));
    // An offset damped below the rounding of the velocity is none, and so is a transverse
    // velocity that small: the force is never asked for at a relative velocity whose
    // powers underflow (where the forms of electrons at rest would give 0/0).
    const double rounding = 0x1p-52 * norm(v);
    StaticVector<2> v_perp = StaticVector<2>(v[0] - target[0], v[1] - target[1]) * (1.0 + across);
    if (hypot2(v_perp[0], v_perp[1]) <= rounding)
      v_perp = StaticVector<2>();
    v_perp += StaticVector<2>(target[0], target[1]) + rest * (fraction / E_p);
    for (int i = 0; i < 2; ++i)
      if (std::fabs(v_perp[i]) <= rounding)
        v_perp[i] = 0.0;
    double v_z = target[2] + (v[2] - target[2]) * (1.0 + along);
    if (std::fabs(v_z - target[2]) <= rounding)
      v_z = target[2];
    const StaticVector<2> P_perp = v_perp * E_p;
    if (!(v_z > 0.0 && v_z < 1.0))
      return false;
    // the longitudinal momentum that moves with v_z beside P_perp
    const double P_z_new = v_z * hypot3(p.mass, P_perp[0], P_perp[1]) / std::sqrt(1.0 - v_z * v_z);
    const double Pc = hypot3(P_z_new, P_perp[0], P_perp[1]);
    if (!(Pc >= stopped_momentum))
      return false;
    p.xp = 1000.0 * P_perp[0] / P_z_new;
    p.yp = 1000.0 * P_perp[1] / P_z_new;
    p.Pc = Pc;
    return true;
  }
};

} // namespace

// A particle with a coordinate or a weight that is not finite, or one that a step would
// leave so, is lost where the step begins, with its state from there: nothing computed
// from it would mean anything, and the others go on.
ElectronCooler::StepOutcome ElectronCooler::step_particle(Particle &p, double s, const StepConstants &k,
                                                          Force &force) const
{
  if (is_finite(p)) {
    const Particle before = p;
    const StepOutcome outcome = step_finite_particle(p, s, k, force);
    if (outcome == StepOutcome::NAN_FORCE || is_finite(p))
      return outcome;
    p = before;
  }
  p.lost_at(s / 1000.0);
  return StepOutcome::MOVED;
}

bool ElectronCooler::electrons_met(Particle &p, double s, double h, const StepConstants &k, Cell &cell) const
{
  const double S_mid = (s + 0.5 * h) / 1000.0;   // m, element-local
  Particle mid = p;   // where the particle will be at the middle of the step
  move_particle_through_Bfield(mid, k.B, 0.5 * h);
  if (!is_point_inside_aperture(mid.x, mid.y)) {
    p.lost_at(S_mid);
    return false;
  }
  cell = is_point_inside_area(mid.x, mid.y) ? get_state(mid.x, mid.y, s + 0.5 * h) : Cell();
  if (cell.n != 0.0)
    return true;
  push(p, StaticVector<3>(), k.B, h, S_mid);
  return false;
}

ElectronCooler::StepOutcome ElectronCooler::step_finite_particle(Particle &p, double s, const StepConstants &k,
                                                                 Force &force) const
{
  Cell cell;
  if (!electrons_met(p, s, k.dS_mm, k, cell))
    return StepOutcome::MOVED;
  force = cooling_force_on(p, cell, k);
  const StaticVector<3> F = force.total();
  if (has_nan(F))
    return StepOutcome::NAN_FORCE;
  const Friction friction(p, force, k.dS_mm);
  if (!friction.is_soft(p, k)) {
    const bool finite = cool_in_substeps(p, s, k, cell, force);
    return finite ? StepOutcome::COOLED : StepOutcome::NAN_FORCE;
  }
  // The field that exerts F on the particle's charge; a neutral particle feels none.
  const StaticVector<3> E = p.Q != 0.0 ? F * (1e6 / p.Q) : StaticVector<3>();
  push(p, E, k.B, k.dS_mm, (s + 0.5 * k.dS_mm) / 1000.0);
  return StepOutcome::COOLED;
}

// Each sub-step damps the offset from the electrons at the rates that the force has half-way
// through it (predicted from the rates at its start, so that a rate that changes along the
// way is followed to second order), half before and half after the particle moves through
// the guiding field: exact for a friction linear in the offset, however long the sub-step,
// and the transverse damping turns with the particle's gyration.  The sub-steps are sized
// one by one, each from the force at its start: the first from the step's own.
bool ElectronCooler::cool_in_substeps(Particle &p, double s, const StepConstants &k, const Cell &cell,
                                      Force &force) const
{
  const Particle before = p;
  Cell here = cell;   // the electrons that `f` is for
  Force f = force;
  const auto failed = [&](const Force &nan) {
    force = nan;
    p = before;
    return false;
  };
  double rest = k.dS_mm;   // mm of the step ahead
  int least = 1;   // parts for the rest, at least: a part whose rate climbed too far is cut anew
  for (int j = 0; rest > 0.0 && p.is_valid(); ++j) {
    if (j > 0) {
      f = cooling_force_on(p, here, k);
      if (has_nan(f.total()))
        return failed(f);
    }
    const int most = max_substeps - j;
    const int n = std::min(std::max(Friction(p, f, rest).parts(most), least), most);
    const double h = n == 1 ? rest : rest / n;
    const double s_j = s + (k.dS_mm - rest), S_mid = (s_j + 0.5 * h) / 1000.0;
    if (h != k.dS_mm) {   // the electrons at the middle of the part, unless it is the step
      Cell mid;
      if (!electrons_met(p, s_j, h, k, mid)) {
        rest = n == 1 ? 0.0 : rest - h;
        continue;
      }
      if (!(mid == here)) {
        here = mid;
        f = cooling_force_on(p, here, k);
      }
    }
    Particle half_way = p;
    Force f_mid = f;
    if (!has_nan(f.total()) && Friction(p, f, h).kick(half_way, 0.5, predictor_efolds))
      f_mid = cooling_force_on(half_way, here, k);
    if (has_nan(f_mid.total()))
      return failed(f_mid);
    const Friction friction(half_way, f_mid, h);
    // A rate that climbs as the offset moves within the part, to more than twice what the
    // part may take at the middle, has been predicted from too slow a start: cut finer.
    const int needed = friction.parts(most);
    if (needed > 2 && n < most) {
      least = std::min(needed, most) * n;
      continue;
    }
    least = 1;
    rest = n == 1 ? 0.0 : rest - h;
    if (!friction.kick(p, 0.5)) {
      p.lost_at(S_mid);
      break;
    }
    push(p, StaticVector<3>(), k.B, h, S_mid);
    if (p.is_valid() && !friction.kick(p, 0.5))
      p.lost_at(S_mid);
  }
  if (!std::isnan(p.S_lost))   // lost in a part: at the middle of the step, as any step's loss
    p.lost_at((s + 0.5 * k.dS_mm) / 1000.0);
  return true;
}
