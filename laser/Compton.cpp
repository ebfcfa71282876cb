#include "laser/Compton.hh"

#include <gsl/gsl_errno.h>

#include <cmath>
#include <new>

namespace {

constexpr double two_pi_alpha_hbar_c_sq = 13.028171539747728;    // 2 pi (alpha hbar c)^2 [MeV^2 fm^2]
constexpr double eight_pi_alpha_hbar_c_sq = 52.11268615899091;   // 8 pi (alpha hbar c)^2
constexpr double dipole_bound = 0.5443310539518174;              // sqrt(8/27), max of sin(1 + cos^2)/2

// The boosts between the laboratory and the particle's rest frame, from its four-velocity
// u = p / m and gamma = E / m rather than from beta: 1 - beta^2 would lose the digits
// that a large gamma needs.
class RestFrame {
public:
  explicit RestFrame(const ComptonRecord &r)
  {
    if (r.s > 0.0 && r.p[0] > 0.0) {
      m = std::sqrt(r.s);
      gamma = r.p[0] / m;
      u = StaticVector<3>(r.p[1] / m, r.p[2] / m, r.p[3] / m);
    }
  }
  double mass() const { return m; }
  FourVector to_rest(const FourVector &X) const { return boost(u, X); }
  FourVector to_lab(const FourVector &X) const { return boost(-u, X); }

private:
  double m = 0.0, gamma = 1.0;
  StaticVector<3> u;

  FourVector boost(const StaticVector<3> &w, const FourVector &X) const
  {
    const double wr = w[0] * X[1] + w[1] * X[2] + w[2] * X[3];
    const double f = wr / (gamma + 1.0) - X[0];
    return FourVector(gamma * X[0] - wr, X[1] + w[0] * f, X[2] + w[1] * f, X[3] + w[2] * f);
  }
};

// The invariant product p.k = E k0 - p.k of two four-vectors.
double minkowski(const FourVector &p, const FourVector &k) { return p[0] * k[0] - p[1] * k[1] - p[2] * k[2] - p[3] * k[3]; }

bool polarised(double P) { return std::fabs(P) <= 1.0; }   // false for NaN

// The Klein-Nishina spectrum in x = 2 E_s / m (E_s the scattered photon's rest-frame
// energy), from x_min = a / (1 + a) (back-scattering) to a = 2 eps / m (forward).
// cumulative(x) is the cross-section of photons with x_min <= x' <= x, written with
// differences from x_min so that small a keeps its digits.  The helicity term is the
// integral of -2 lambda_e P r a (2r - 1)(2 - y) in the spectrum dsigma/dy, r = 1/x - 1/a,
// y = 1 - x/a; it integrates to 2 lambda_e P sigma_1 over the whole range.
struct KleinNishina {
  double a, x_min, b, pl;

  KleinNishina(double a_, double b_, double pl_) : a(a_), x_min(a_ / (1.0 + a_)), b(b_), pl(pl_) {}

  double cumulative(double x) const
  {
    const double dx = x - x_min, xx = x * x_min;
    const double L = std::log1p(dx / x_min);
    double v = (b / (a * a)) * ((a / 4.0 - 2.0 / a - 1.0) * L + dx * ((x + x_min) / (8.0 * a) + 1.0 / a + 1.0 / (a * a) + 1.0 / xx));
    if (pl != 0.0)
      v += (b / (2.0 * a * a)) * pl *
           ((2.0 + a) * L + dx * (2.0 / a - (2.0 + a) * (x + x_min) / (2.0 * a * a) - 2.0 * a / xx));
    return v;
  }
  double total() const { return cumulative(a); }
};

struct CumulativeTarget {
  const KleinNishina *kn;
  double target;
};

// The function whose root gives the sampled x: cumulative(x) - target.
double compton_cumulative(double x, void *params)
{
  const auto *c = static_cast<const CumulativeTarget *>(params);
  return c->kn->cumulative(x) - c->target;
}

// The x at which the cumulative cross-section reaches u of its total.  Every return code
// is read: a failed step ends the search at the last estimate, and the result stays in
// the bracket whatever the solver did.
double solve_for_x(const KleinNishina &kn, double total, double u, ComptonSolver &solver)
{
  CumulativeTarget params{&kn, u * total};
  if (!(params.target > 0.0))
    return kn.x_min;
  if (!(params.target < total))
    return kn.a;
  gsl_function f{&compton_cumulative, &params};
  gsl_root_fsolver *s = solver.get();
  double x = 0.5 * (kn.x_min + kn.a);
  if (gsl_root_fsolver_set(s, &f, kn.x_min, kn.a) != GSL_SUCCESS)
    return x;
  int status = GSL_CONTINUE;
  for (int iteration = 0; status == GSL_CONTINUE && iteration < ComptonSolver::max_iterations; ++iteration) {
    if (gsl_root_fsolver_iterate(s) != GSL_SUCCESS)
      break;
    x = gsl_root_fsolver_root(s);
    status = gsl_root_test_interval(gsl_root_fsolver_x_lower(s), gsl_root_fsolver_x_upper(s), 0.0, 1e-6);
  }
  return std::fmin(std::fmax(x, kn.x_min), kn.a);
}

// A scattered direction in the sampling frame (x along the incident photon) and the
// scattered photon's rest-frame energy.
struct Scattered {
  StaticVector<3> v;
  double E;
};

StaticVector<3> direction(double cos_theta, double sin_theta, double phi)
{
  return StaticVector<3>(cos_theta, sin_theta * std::cos(phi), sin_theta * std::sin(phi));
}

// Dipole scattering; with |P| <= 1 of light polarised along (0, cos alpha, -sin alpha),
// cos alpha = P.
StaticVector<3> thomson_direction(double P, EffectRng::Stream &g)
{
  if (!polarised(P)) {
    const double phi = 2.0 * M_PI * g.uniform();
    double theta;
    do {
      theta = M_PI * g.uniform();
    } while (!(std::sin(theta) * (1.0 + std::cos(theta) * std::cos(theta)) / 2.0 > g.uniform() * dipole_bound));
    return direction(std::cos(theta), std::sin(theta), phi);
  }
  const double P2 = P * P, root = std::sqrt(1.0 - P2);
  double theta, phi, Z;
  do {
    theta = M_PI * g.uniform();
    phi = 2.0 * M_PI * g.uniform();
    const double s2 = std::sin(theta) * std::sin(theta), sp = std::sin(phi), cp = std::cos(phi);
    Z = 1.0 + s2 * ((2.0 * P2 - 1.0) * sp * sp - P2 + 2.0 * P * root * sp * cp);
  } while (!(Z * std::sin(theta) > g.uniform()));
  return direction(std::cos(theta), std::sin(theta), phi);
}

Scattered klein_nishina_photon(double eps, double m, double b, double pl, EffectRng::Stream &g, ComptonSolver &solver)
{
  KleinNishina kn(2.0 * eps / m, b, pl);
  double total = kn.total();
  if (!(total > 0.0 && std::isfinite(total))) {   // a helicity term beyond its physical range
    kn.pl = 0.0;
    total = kn.total();
  }
  const double x = solve_for_x(kn, total, g.uniform(), solver);
  const double E = x * m / 2.0;
  const double c = std::fmin(std::fmax(1.0 + m * (E - eps) / (eps * E), -1.0), 1.0);
  return Scattered{direction(c, std::sqrt(1.0 - c * c), 2.0 * M_PI * g.uniform()), E};
}

// v turned by the rotation that takes x onto the unit vector n, about the axis x cross n.
StaticVector<3> turn_from_x(const StaticVector<3> &n, const StaticVector<3> &v)
{
  const StaticVector<3> a(0.0, -n[2], n[1]);   // x cross n, of length sin(angle)
  if (n[0] > -0.5)
    return n[0] * v + cross(a, v) + (dot(a, v) / (1.0 + n[0])) * a;
  const double s = norm(a);
  if (s == 0.0)   // n = -x: half a turn about z
    return StaticVector<3>(-v[0], -v[1], v[2]);
  const StaticVector<3> axis = a / s;
  return n[0] * v + s * cross(axis, v) + ((1.0 - n[0]) * dot(axis, v)) * axis;
}

} // namespace

ComptonSolver::ComptonSolver() : solver(gsl_root_fsolver_alloc(gsl_root_fsolver_brent))
{
  if (!solver)
    throw std::bad_alloc();
}

ComptonSolver::~ComptonSolver()
{
  if (solver)
    gsl_root_fsolver_free(solver);
}

ComptonSolver &ComptonSolver::operator=(ComptonSolver &&other) noexcept
{
  if (this != &other) {
    if (solver)
      gsl_root_fsolver_free(solver);
    solver = other.solver;
    other.solver = nullptr;
  }
  return *this;
}

double compton_cross_section(const ComptonRecord &particle, const FourVector &k, double mass, double Q, double P,
                             double lambda_e)
{
  if (!(mass > 0.0 && particle.s > 0.0))
    return 0.0;
  const double pk = minkowski(particle.p, k), Q4 = Q * Q * Q * Q;
  if (mass / 1000.0 > pk / std::sqrt(particle.s))
    return (4.0 / 3.0) * two_pi_alpha_hbar_c_sq * Q4 / (mass * mass);
  const double pl = polarised(P) && std::isfinite(lambda_e) ? P * lambda_e : 0.0;
  return KleinNishina(2.0 * pk / (mass * mass), eight_pi_alpha_hbar_c_sq * Q4 / (mass * mass), pl).total();
}

ComptonEvent compton_event(const ComptonRecord &particle, const FourVector &k, double mass, double Q, double P,
                           double lambda_e, EffectRng::Stream &rng, ComptonSolver &solver)
{
  const RestFrame frame(particle);
  const FourVector k_rest = frame.to_rest(k);
  const double eps = k_rest[0];
  StaticVector<3> n(k_rest[1], k_rest[2], k_rest[3]);
  const double kn = norm(n);
  n = kn > 0.0 ? n / kn : StaticVector<3>(0.0, 0.0, 1.0);

  Scattered out;
  if (mass / 1000.0 > eps) {
    out = Scattered{thomson_direction(P, rng), eps};
  } else {
    const double pl = polarised(P) && std::isfinite(lambda_e) ? P * lambda_e : 0.0;
    const double Q4 = Q * Q * Q * Q;
    out = klein_nishina_photon(eps, frame.mass(), eight_pi_alpha_hbar_c_sq * Q4 / particle.s, pl, rng, solver);
  }
  const StaticVector<3> w = out.E * turn_from_x(n, out.v);
  const FourVector photon_rest(norm(w), w[0], w[1], w[2]);
  // The particle after the event, in its former rest frame, where every component is of
  // the order of its mass: its invariant square keeps all its digits there.
  const FourVector after_rest(frame.mass() + eps - photon_rest[0], k_rest[1] - w[0], k_rest[2] - w[1], k_rest[3] - w[2]);

  ComptonEvent event;
  event.photon.p = frame.to_lab(photon_rest);
  event.photon.s = minkowski(photon_rest, photon_rest);
  event.particle.p = FourVector(particle.p + k - event.photon.p);
  event.particle.s = minkowski(after_rest, after_rest);
  return event;
}
