// One step of one particle through the electron cooler: the electrons at the middle of the
// step, the friction force in their rest frame (or, for the magnetized parts, in the frame
// drifting with them along the guiding field) with one Coulomb logarithm per model, the
// force in the laboratory, and the push over the step with the equivalent electric field
// and the guiding magnetic field.  Run per particle per step on the pool's threads:
// closed formulas, three table lookups and one plasma lookup, no allocation.
#include "core/Lorentz.hh"
#include "element/FiniteSteps.hh"
#include "element/UniformFieldPush.hh"
#include "plasma/ElectronCooler.hh"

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

ElectronCooler::StepOutcome ElectronCooler::step_finite_particle(Particle &p, double s, const StepConstants &k,
                                                                 Force &force) const
{
  const double half = 0.5 * k.dS_mm;
  const double S_mid = s / 1000.0 + half / 1000.0;   // m, element-local
  Particle mid = p;   // where the particle will be at the middle of the step
  move_particle_through_Bfield(mid, static_Bfield, half);
  if (!is_point_inside_aperture(mid.x, mid.y)) {
    p.lost_at(S_mid);
    return StepOutcome::MOVED;
  }
  const Cell cell = is_point_inside_area(mid.x, mid.y) ? get_state(mid.x, mid.y, s + half) : Cell();
  if (cell.n == 0.0) {
    push(p, StaticVector<3>(), static_Bfield, k.dS_mm, S_mid);
    return StepOutcome::MOVED;
  }
  force = cooling_force_on(p, cell, k);
  const StaticVector<3> F = force.total();
  if (std::isnan(F[0]) || std::isnan(F[1]) || std::isnan(F[2]))
    return StepOutcome::NAN_FORCE;
  // The field that exerts F on the particle's charge; a neutral particle feels none.
  const StaticVector<3> E = p.Q != 0.0 ? F * (1e6 / p.Q) : StaticVector<3>();
  push(p, E, static_Bfield, k.dS_mm, S_mid);
  return StepOutcome::COOLED;
}
