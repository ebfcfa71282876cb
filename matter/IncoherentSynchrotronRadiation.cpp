#include "matter/IncoherentSynchrotronRadiation.hh"

#include "core/Constants.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/Element.hh"
#include "matter/SynchrotronSpectrum.hh"

#include <algorithm>
#include <cmath>

namespace {

constexpr double E2_FM = 1.4399645478469019;   // e^2 / (4 pi eps0) [MeV fm]
constexpr double HBARC_FM = 197.3269804;       // hbar c [MeV fm]
constexpr double P_ST = 0.9237604307034013;    // 8 / (5 sqrt 3)

// Where a particle reads its element's field: (x, y, S) along S, (X, Y, Z) in time.
Element::Field field_at(const Element &owner, const Particle &p, double S_mm, double)
{
  return owner.get_field(p.x, p.y, S_mm, p.t);
}
Element::Field field_at(const Element &owner, const ParticleT &p, double, double t)
{
  return owner.get_field(p.X, p.Y, p.Z, t);
}

// c dt [mm] a particle moving with beta takes over the step: dS_mm / beta_z along S,
// dt_mm itself in time.
double path_time(const Particle &, const StaticVector<3> &beta, double dS_mm) { return std::fabs(dS_mm / beta[2]); }
double path_time(const ParticleT &, const StaticVector<3> &, double dt_mm) { return std::fabs(dt_mm); }

double time_of(const Bunch6d &) { return 0.0; }
double time_of(const Bunch6dT &bunch) { return bunch.t; }

// The Lorentz force [MeV/m] on p moving with beta in the field (E [V/m], B [T]).
StaticVector<3> lorentz_force(double Q, const StaticVector<3> &beta, const Element::Field &field)
{
  const auto &[E, B] = field;
  return (E + cross(beta, B) * HLV::clight) * (Q / 1e6);
}

// The photon a particle sends along its direction of motion with `energy` [MeV].
Particle photon(const Particle &p, const StaticVector<3> &, double energy)
{
  Particle q;
  q.N = p.N;
  q.x = p.x, q.xp = p.xp, q.y = p.y, q.yp = p.yp, q.t = p.t;
  q.Pc = energy;
  q.set_id(p.get_id());
  return q;
}
ParticleT photon(const ParticleT &p, const StaticVector<3> &beta, double energy)
{
  ParticleT q;
  q.N = p.N;
  q.X = p.X, q.Y = p.Y, q.Z = p.Z;
  const StaticVector<3> P = beta * (energy / norm(beta));
  q.Px = P[0], q.Py = P[1], q.Pz = P[2];
  q.set_id(p.get_id());
  return q;
}

// What one particle radiates over one step.
struct Radiation {
  StaticVector<3> row;   // MeV/m
  double energy;         // MeV, lost over the step
};

// The radiation of one eligible particle (mass and charge not zero) in `field` over the
// step `step` (dS_mm or dt_mm); g draws the stochastic loss (null: the mean).
template <class Part>
Radiation radiate(const Part &p, const Element::Field &field, double step, EffectRng::Stream *g)
{
  const double m = p.mass;
  const double gamma = p.get_total_energy() / m;
  const StaticVector<3> beta = p.get_Vx_Vy_Vz();
  const double beta2 = dot(beta, beta);
  if (beta2 == 0.0)
    return {StaticVector<3>(0.0, 0.0, 0.0), 0.0};   // at rest: no direction, nothing radiated
  const StaticVector<3> F = lorentz_force(p.Q, beta, field);
  // Larmor: |F|^2 - (F.beta)^2 = |F_perp|^2 + F_par^2 / gamma^2, summed so (the difference
  // would lose the linear acceleration's part to rounding at high energy).
  const double Fb = dot(F, beta);
  const StaticVector<3> F_perp_vector = F - beta * (Fb / beta2);
  const double F_perp = norm(F_perp_vector), F_par = Fb / std::sqrt(beta2);
  const double F2 = F_perp * F_perp + F_par * F_par / (gamma * gamma);
  const double r_c = p.Q * p.Q * E2_FM / m;                      // fm
  double P = -(2.0 / 3.0) * 1e-15 * r_c * gamma * gamma * F2 / m;   // MeV per m of c t
  const double cdt = 1e-3 * path_time(p, beta, step);              // m
  double loss = -P * cdt;
  if (g && loss > 0.0 && std::isfinite(loss)) {
    const double rho = gamma * m * beta2 / F_perp;                 // m
    const double eps_c = 1.5e-15 * HBARC_FM * gamma * gamma * gamma / rho;   // MeV
    if (F_perp > 0.0 && eps_c > 0.0 && std::isfinite(eps_c)) {
      loss = eps_c * sample_emitted_energy(*g, loss / (synchrotron::mean_x * eps_c));
      P = -loss / cdt;
    }
  }
  return {beta * (P / beta2), loss};
}

} // namespace

IncoherentSynchrotronRadiation::IncoherentSynchrotronRadiation(bool stochastic_, bool emit_photons_)
  : stochastic(stochastic_ ? 1 : 0), emit_photons(emit_photons_)
{
}

std::shared_ptr<CollectiveEffect> IncoherentSynchrotronRadiation::clone() const
{
  auto copy = std::make_shared<IncoherentSynchrotronRadiation>(stochastic != 0, emit_photons);
  copy->element = element;
  return copy;
}

Bunch6d IncoherentSynchrotronRadiation::compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                                                      const ParticleSelector &selector)
{
  return compute_force_(F, bunch, S_mm, dS_mm, selector);
}

Bunch6dT IncoherentSynchrotronRadiation::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                                                       const ParticleSelector &selector)
{
  return compute_force_(F, bunch, 0.0, dt_mm, selector);
}

void IncoherentSynchrotronRadiation::after_kick(Bunch6d &bunch, double S_mm, double dS_mm,
                                                const ParticleSelector &selector)
{
  after_kick_(bunch, S_mm, dS_mm, selector);
}

void IncoherentSynchrotronRadiation::after_kick(Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector)
{
  after_kick_(bunch, 0.0, dt_mm, selector);
}

// The owner is locked once per chunk, at its first eligible particle, and held while the
// chunk reads its field.
template <class Bunch>
Bunch IncoherentSynchrotronRadiation::compute_force_(MatrixNd &F, const Bunch &bunch, double S_mm, double step,
                                                     const ParticleSelector &selector)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  F.resize(Eigen::Index(N), 3);
  if (N == 0)
    return Bunch(0);
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1);
  auto &lists = photon_lists(bunch);
  if (emit_photons) {
    lists.resize(nthreads);
    for (auto &list : lists) {
      list.clear();
      list.reserve((N + nthreads - 1) / nthreads);
    }
  }
  if (stochastic)
    rng.reseed(nthreads);
  const SelectorCall selected(selector);
  const double t = time_of(bunch);
  parallel_for(nthreads, size_t(0), N, [&](size_t chunk, size_t i0, size_t i1) {
    std::shared_ptr<Element> owner;
    EffectRng::Stream *g = stochastic ? &rng[chunk] : nullptr;
    for (size_t i = i0; i < i1; ++i) {
      const auto &p = particles[i];
      F.row(Eigen::Index(i)).setZero();
      if (!selected(p) || p.mass == 0.0 || p.Q == 0.0)
        continue;
      if (!owner)
        owner = lock_owner();
      const Radiation r = radiate(p, field_at(*owner, p, S_mm, t), step, p.get_id() >= 1 ? g : nullptr);
      F(Eigen::Index(i), 0) = r.row[0];
      F(Eigen::Index(i), 1) = r.row[1];
      F(Eigen::Index(i), 2) = r.row[2];
      if (emit_photons && r.energy > 0.0)
        lists[chunk].push_back(photon(p, p.get_Vx_Vy_Vz(), r.energy));
    }
  });
  Bunch photons(0);
  if (emit_photons)
    for (const auto &list : lists)
      photons.append(list);
  return photons;
}

template <class Bunch>
void IncoherentSynchrotronRadiation::after_kick_(Bunch &bunch, double S_mm, double step,
                                                 const ParticleSelector &selector)
{
  auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  const SelectorCall selected(selector);
  const double t = time_of(bunch);
  parallel_for(std::max<size_t>(HLV::number_of_threads, 1), size_t(0), N, [&](size_t, size_t i0, size_t i1) {
    std::shared_ptr<Element> owner;
    for (size_t i = i0; i < i1; ++i) {
      auto &p = particles[i];
      if (std::isnan(p.anomalous_magnetic_moment) || p.mass == 0.0 || p.Q == 0.0 || !selected(p))
        continue;
      if (!owner)
        owner = lock_owner();
      const StaticVector<3> beta = p.get_Vx_Vy_Vz();
      const StaticVector<3> F = lorentz_force(p.Q, beta, field_at(*owner, p, S_mm, t));
      const StaticVector<3> s = sokolov_ternov_step(p.get_Sx_Sy_Sz(), beta, F, p.get_total_energy() / p.mass,
                                                    p.mass, p.Q, path_time(p, beta, step));
      p.Sx = s[0], p.Sy = s[1], p.Sz = s[2];
    }
  });
}

StaticVector<3> sokolov_ternov_step(const StaticVector<3> &spin, const StaticVector<3> &beta,
                                    const StaticVector<3> &F, double gamma, double mass, double Q, double L_mm)
{
  const double beta2 = dot(beta, beta);
  if (beta2 == 0.0 || L_mm == 0.0)
    return spin;
  const StaticVector<3> F_perp = F - beta * (dot(F, beta) / beta2);
  const double h = norm(F_perp);
  const StaticVector<3> n = cross(beta, F_perp);
  const double n_abs = norm(n);
  if (n_abs == 0.0 || h == 0.0)
    return spin;
  const double rho = gamma * mass * beta2 / h;   // m
  const double r_c = Q * Q * E2_FM / mass;        // fm
  const double lambda = HBARC_FM / mass;          // fm, the reduced Compton wavelength
  // L [mm] r_c lambda [fm^2] / rho^3 [m^3]: 1e-33.
  const double x = r_c * lambda * std::pow(gamma, 5) / (P_ST * rho * rho * rho) * std::fabs(L_mm) * 1e-33;
  if (std::isnan(x) || x == 0.0)
    return spin;
  const StaticVector<3> nh = n / n_abs;
  const double s = dot(spin, nh);
  return (spin - nh * s) * std::exp(-0.5 * x) + nh * ((s + P_ST) * std::exp(-x) - P_ST);
}
