#include "matter/MultipleCoulombScattering.hh"

#include "core/Constants.hh"
#include "element/Element.hh"
#include "matter/Material_passage.hh"

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace matter;

namespace {

constexpr double me = HLV::electronmass;

// What every particle of a call shares: the medium's constants and the switches.
struct Scattering {
  double inv_X0;            // 1/cm
  double thickness;         // cm, the owner's length (0: none)
  double log_coefficient;   // of the Highland log term
  bool wentzel, fruehwirth;
  double Zp;                // the atomic number the nuclei scatter with
  double Lambda;            // the nuclei's screening log
  double Ie;                // MeV, the electrons' screening energy
  double wentzel_factor;    // MeV^2/cm: sigma^2 = (L_e/Z + Lambda) wentzel_factor x
  double omega_factor;      // collisions per cm at beta = 1 (Fruehwirth-Regler), from rho x
  double Z_01;              // Z^0.1
  double Ns, log_Ns_half;   // the ratio of the largest to the smallest angle, ln(Ns) - 0.5

  Scattering(const Material &m, double log_c, bool wentzel_, bool fruehwirth_, double thickness_cm)
    : inv_X0(1.0 / m.X0), thickness(thickness_cm), log_coefficient(log_c), wentzel(wentzel_),
      fruehwirth(fruehwirth_), Zp(m.effective_Z())
  {
    const double A = Zp / m.Z_A;
    Ns = 52631.57894736843 / std::cbrt(A * Zp);   // 1 / (1.9e-5 (A Z)^(1/3))
    log_Ns_half = std::log(Ns) - 0.5;
    Lambda = screening_log(Ns);
    Ie = 16.0 * std::pow(Zp, 0.9) * 1e-6;
    wentzel_factor = m.density * 0.6009306432765352 * (me * Zp) * (me * Zp) / A * 0.5;
    // The collisions grow with the atoms crossed, the thickness in g/cm^2: a gas is not
    // scattered like a solid of the same length.
    omega_factor = std::pow(Zp, 4.0 / 3.0) / A * 22150.0 * m.density;
    Z_01 = std::pow(Zp, 0.1);
  }

  static double screening_log(double y)
  {
    const double y2 = y * y;
    return std::log1p(y2) + 1.0 / (1.0 + y2) - 0.5 - std::numbers::ln2;
  }

  // sigma [MeV] of the kick of a particle of charge Q over x [cm] (the kick's momentum per
  // projection is sigma / beta).
  template <class P>
  double width(const P &p, const Passage &s, double x) const
  {
    const double Q = std::fabs(p.Q);
    if (wentzel) {
      const double cos_e = (s.P * s.P - (me + s.E) * Ie) / (s.P * std::sqrt((s.E - Ie) * (s.E - Ie) - p.mass * p.mass));
      const double y = (me / p.mass) / std::acos(cos_e);
      return Q * std::sqrt((screening_log(y) / Zp + Lambda) * wentzel_factor * x);
    }
    double factor = 1.0;
    if (log_coefficient != 0.0) {
      const double whole = thickness * s.per_axial;
      const double x_log = whole > x && std::isfinite(whole) ? whole : x;
      factor += log_coefficient * std::log(x_log * inv_X0 * Q * Q / (s.beta * s.beta));
    }
    return factor * Q * 13.6 * std::sqrt(x * inv_X0);
  }

  // The deviates (a, b) of one kick in units of sigma.
  void deviates(const Passage &s, double x, BlockGenerator &g, double &a, double &b) const
  {
    if (!fruehwirth)
      return g.normal_pair(a, b);
    const double omega = omega_factor * x / (s.beta * s.beta);
    const double L = std::log(omega) * Z_01;
    double v = 0.03803 * L + 0.1827 + 0.0005783 * L * L;
    const double q = 0.09828 * L + 0.2822 + L * L * (-0.01355 + L * (0.00133 - 0.0000459 * L));
    const double amax = Ns / std::sqrt(log_Ns_half * omega);
    double w = (1.0 - v) / ((std::log(amax / q) - 0.5) * q * q - v);
    if (!(w > 0.0))
      w = 0.0;
    // A step too thin for the fit (fewer than about one collision): the plain Gaussian.
    if (!(v > 0.0))
      v = 1.0, w = 0.0;
    const double u1 = g.uniform(), u2 = g.uniform(), u3 = g.uniform();
    const double theta = u1 <= w ? q * amax * std::sqrt((1.0 - u2) / (u2 * amax * amax + q * q))
                                 : std::sqrt(-2.0 * std::log(u2) * v);
    const double phi = 2.0 * std::numbers::pi * u3;
    a = theta * std::sin(phi);
    b = theta * std::cos(phi);
  }

  // Row i: the kick turned onto the momentum, as a force over the flight time.
  template <class P>
  void scatter(MatrixNd &F, size_t i, const P &p, double step, BlockGenerator &g) const
  {
    const Passage s = passage(p, step);
    if (!(s.beta > 0.0) || !(s.path > 0.0))
      return;
    const double x = 100.0 * s.path;   // cm
    const double scale = width(p, s, x) / s.beta;
    double a, b;
    deviates(s, x, g, a, b);
    const double dpx = scale * a, dpy = scale * b;
    const double dp2 = dpx * dpx + dpy * dpy;
    const double pz2 = s.P * s.P - dp2;
    if (!(pz2 >= 0.0))
      return set_nan_row(F, i);
    // The longitudinal change that keeps |P|, free of the cancellation of sqrt(pz2) - P.
    const double dpz = -dp2 / (s.P + std::sqrt(pz2));
    const double per_time = 1.0 / s.tau;
    double out[3];
    turn_onto(s.dir, dpx * per_time, dpy * per_time, dpz * per_time, out);
    set_row(F, i, out[0], out[1], out[2]);
  }
};

} // namespace

MultipleCoulombScattering::MultipleCoulombScattering(double X0, double Z, double A, double density, double I)
  : material(X0, Z, A, density, I)
{
}

MultipleCoulombScattering::MultipleCoulombScattering(const std::string &name) : material(name) {}

MultipleCoulombScattering::MultipleCoulombScattering(const Material &m) : material(m) {}

std::shared_ptr<CollectiveEffect> MultipleCoulombScattering::clone() const
{
  return std::make_shared<MultipleCoulombScattering>(*this);
}

Bunch6d MultipleCoulombScattering::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double dS_mm,
                                                 const ParticleSelector &selector)
{
  return compute_force_(F, bunch, dS_mm, selector);
}

Bunch6dT MultipleCoulombScattering::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                                                  const ParticleSelector &selector)
{
  return compute_force_(F, bunch, dt_mm, selector);
}

template <class BUNCH>
BUNCH MultipleCoulombScattering::compute_force_(MatrixNd &F, const BUNCH &bunch, double step,
                                                const ParticleSelector &selector)
{
  const size_t n = bunch.size();
  if (n == 0 || !material.acts() || !(step > 0.0)) {
    zero_forces(F, n);
    return BUNCH(0);
  }
  double thickness = 0.0;
  if (const auto owner = element.lock())
    thickness = 100.0 * std::fabs(owner->get_length());
  const Scattering c(material, log_term_coefficient, wentzel_model, fruehwirth_model, thickness);
  seeds.reseed(n);
  const MatterSelector selected(selector);
  fill_rows(
    F, bunch, effect_threads(), [&](const auto &p) { return takes_random_part(p, selected); },
    [&](size_t block) {
      return [&, g = seeds.generator(block)](size_t i, const auto &p) mutable { c.scatter(F, i, p, step, g); };
    });
  return BUNCH(0);
}
