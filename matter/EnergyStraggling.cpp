#include "matter/EnergyStraggling.hh"

#include "core/Constants.hh"
#include "matter/Material_passage.hh"
#include "src-numtools/Landau.hh"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace matter;

namespace {

constexpr double me = HLV::electronmass;
constexpr double one_minus_euler_gamma = 0.42278433509846713;

// What every particle of a call shares: the medium's constants.
struct Straggling {
  double xi_factor;     // MeV/cm: xi = xi_factor Q^2 x / beta^2, x in cm
  double bohr_factor;   // MeV^2/m: s^2 = bohr_factor Q^2 gamma^2 (1 - beta^2/2) path

  explicit Straggling(const Material &m)
    : xi_factor(0.1535374638681406 * m.density * m.Z_A), bohr_factor(15.69149656441298 * m.Z_A * m.density)
  {
  }

  template <class P>
  void straggle(MatrixNd &F, size_t i, const P &p, double step, BlockGenerator &g) const
  {
    const Passage s = passage(p, step);
    const double b2 = s.beta * s.beta;
    if (!(s.path > 0.0) || !(b2 > 0.0))
      return;
    // xi = xi_factor Q^2 x / beta^2 and T_max = 2 m_e beta^2 gamma^2 / d with d = 1 + 2 gamma r
    // + r^2, r = m_e / m, both over one division: kappa = xi d / (2 m_e beta^2 gamma^2).
    const double Q2 = p.Q * p.Q, inv_m = 1.0 / p.mass;
    const double gamma = s.E * inv_m, r = me * inv_m, d = 1.0 + 2.0 * gamma * r + r * r;
    const double xi_b2 = xi_factor * Q2 * (100.0 * s.path), bg2 = b2 * gamma * gamma;
    const double inv_b2_bg2 = 1.0 / (b2 * bg2);
    const double xi = xi_b2 * bg2 * inv_b2_bg2;
    const double kappa = xi_b2 * d * inv_b2_bg2 * (0.5 / me);
    const double lambda_mean = EnergyStraggling::mean_lambda(b2, kappa);
    double dE;
    if (kappa < 0.01) {
      dE = xi * (EnergyStraggling::draw_landau(lambda_mean, g) - lambda_mean);
    } else if (kappa <= 10.0) {
      dE = xi * (vavilov(kappa, b2, g.uniform()) - lambda_mean);
    } else {
      dE = g.normal() * std::sqrt(bohr_factor * Q2 * gamma * gamma * (1.0 - 0.5 * b2) * s.path);
    }
    if (!(s.P * s.P > dE * (s.E + p.mass)))   // the kinetic energy P^2 / (E + m) above dE
      return set_nan_row(F, i);
    const double f = -dE / s.path;
    set_row(F, i, f * s.dir[0], f * s.dir[1], f * s.dir[2]);
  }
};

} // namespace

double EnergyStraggling::mean_lambda(double beta2, double kappa)
{
  return -beta2 - std::log(kappa) - one_minus_euler_gamma;
}

// The cut fland(m) = (0.052382 m + 0.67794) exp(0.94753 m + 0.74442) + 1.1934 m + 0.60715 lies
// above its linear part wherever the factor of the exponential is positive: a draw below
// that part is accepted without the exponential (the same decision, most draws).
double EnergyStraggling::draw_landau(double lambda_mean, BlockGenerator &g)
{
  const bool above_linear = 0.052382 * lambda_mean + 0.67794 > 0.0;
  const double linear = 1.1934 * lambda_mean + 0.60715;
  double lambda_max = std::numeric_limits<double>::quiet_NaN();
  for (int k = 0; k < max_landau_draws; ++k) {
    const double lambda = landaur(g.uniform());
    if (above_linear && lambda <= linear)
      return lambda;
    if (std::isnan(lambda_max))
      lambda_max = fland(lambda_mean);
    if (lambda <= lambda_max)
      return lambda;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

EnergyStraggling::EnergyStraggling(double X0, double Z, double A, double density, double I)
  : material(X0, Z, A, density, I)
{
}

EnergyStraggling::EnergyStraggling(const std::string &name) : material(name) {}

EnergyStraggling::EnergyStraggling(const Material &m) : material(m) {}

std::shared_ptr<CollectiveEffect> EnergyStraggling::clone() const { return std::make_shared<EnergyStraggling>(*this); }

Bunch6d EnergyStraggling::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double dS_mm,
                                        const ParticleSelector &selector)
{
  return compute_force_(F, bunch, dS_mm, selector);
}

Bunch6dT EnergyStraggling::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                                         const ParticleSelector &selector)
{
  return compute_force_(F, bunch, dt_mm, selector);
}

template <class BUNCH>
BUNCH EnergyStraggling::compute_force_(MatrixNd &F, const BUNCH &bunch, double step, const ParticleSelector &selector)
{
  const size_t n = bunch.size();
  if (n == 0 || !material.acts() || !(step > 0.0)) {
    zero_forces(F, n);
    return BUNCH(0);
  }
  const Straggling c(material);
  seeds.reseed(n);
  const MatterSelector selected(selector);
  fill_rows(
    F, bunch, effect_threads(), [&](const auto &p) { return takes_random_part(p, selected); },
    [&](size_t block) {
      return [&, g = seeds.generator(block)](size_t i, const auto &p) mutable { c.straggle(F, i, p, step, g); };
    });
  return BUNCH(0);
}
