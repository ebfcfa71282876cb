#include "matter/StoppingPower.hh"

#include "core/Constants.hh"
#include "matter/Material_passage.hh"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_spline.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numbers>
#include <stdexcept>
#include <string>
#include <type_traits>

using namespace matter;

namespace {

constexpr double me = HLV::electronmass;
constexpr size_t table_size = 81;

// Total mass stopping power of electrons [MeV cm^2/g] at the kinetic energies of
// table_energies(), decade by decade (0.01, 0.1, 1, 10, 100 MeV), then 1000 MeV.
constexpr std::array<double, table_size> electrons_in_water = {
  22.56, 18.98, 16.47, 14.61, 13.18, 11.1,  9.657, 8.596, 7.781, 7.134, 6.607, 6.17,  5.801, 5.211, 4.761, 4.407,
  4.119, 3.596, 3.242, 2.988, 2.798, 2.533, 2.36,  2.241, 2.154, 2.09,  2.041, 2.003, 1.972, 1.926, 1.896, 1.876,
  1.862, 1.845, 1.841, 1.844, 1.85,  1.868, 1.889, 1.91,  1.931, 1.951, 1.971, 1.991, 2.01,  2.047, 2.082, 2.116,
  2.149, 2.23,  2.306, 2.381, 2.454, 2.598, 2.738, 2.876, 3.013, 3.15,  3.286, 3.421, 3.556, 3.827, 4.096, 4.366,
  4.636, 5.311, 5.987, 6.663, 7.341, 8.698, 10.06, 11.42, 12.78, 14.14, 15.51, 16.88, 18.24, 20.98, 23.71, 26.45,
  29.19};
constexpr std::array<double, table_size> electrons_in_air = {
  19.76, 16.63, 14.45, 12.83, 11.58, 9.757, 8.495, 7.566, 6.852, 6.284, 5.822, 5.438, 5.114, 4.597, 4.201, 3.889,
  3.637, 3.176, 2.865, 2.642, 2.474, 2.241, 2.089, 1.984, 1.908, 1.852, 1.809, 1.776, 1.751, 1.715, 1.694, 1.681,
  1.674, 1.671, 1.68,  1.694, 1.711, 1.747, 1.783, 1.817, 1.85,  1.881, 1.911, 1.94,  1.967, 2.02,  2.068, 2.115,
  2.159, 2.262, 2.359, 2.45,  2.539, 2.707, 2.868, 3.02,  3.167, 3.311, 3.452, 3.592, 3.731, 4.006, 4.279, 4.551,
  4.822, 5.498, 6.173, 6.847, 7.52,  8.868, 10.22, 11.57, 12.92, 14.27, 15.62, 16.97, 18.32, 21.02, 23.72, 26.43,
  29.13};

// The grid: m 10^k MeV for k = -2 ... 2 and m = 1, 1.25, ..., 9, then 1000 MeV, each the
// double nearest to its decimal value (0.15, not 1.5 * 0.1).
std::array<double, table_size> table_energies()
{
  static const char *const mantissas[] = {"1", "1.25", "1.5", "1.75", "2", "2.5", "3", "3.5",
                                          "4", "4.5",  "5",   "5.5",  "6", "7",   "8", "9"};
  std::array<double, table_size> T{};
  size_t i = 0;
  for (int k = -2; k <= 2; ++k)
    for (const char *m : mantissas)
      T[i++] = std::strtod((std::string(m) + "e" + std::to_string(k)).c_str(), nullptr);
  T[i] = 1000.0;
  return T;
}

// The two splines, built once and only read afterwards (gsl_spline_eval reads them; the
// accelerator it writes is the caller's).
class ElectronTables {
public:
  ElectronTables()
  {
    const std::array<double, table_size> T = table_energies();
    water_ = build(T, electrons_in_water);
    air_ = build(T, electrons_in_air);
  }
  ~ElectronTables()
  {
    gsl_spline_free(water_);
    gsl_spline_free(air_);
  }
  ElectronTables(const ElectronTables &) = delete;
  ElectronTables &operator=(const ElectronTables &) = delete;

  const gsl_spline *water() const { return water_; }
  const gsl_spline *air() const { return air_; }

private:
  gsl_spline *water_ = nullptr;
  gsl_spline *air_ = nullptr;

  static gsl_spline *build(const std::array<double, table_size> &T, const std::array<double, table_size> &S)
  {
    gsl_spline *spline = gsl_spline_alloc(gsl_interp_steffen, table_size);
    if (!spline)
      throw std::bad_alloc();
    const int status = gsl_spline_init(spline, T.data(), S.data(), table_size);
    if (status != GSL_SUCCESS) {
      gsl_spline_free(spline);
      throw std::runtime_error(std::string("StoppingPower: the electron stopping-power table cannot be splined: ") +
                               gsl_strerror(status));
    }
    return spline;
  }
};

const ElectronTables &electron_tables()
{
  static const ElectronTables tables;
  return tables;
}

// The loss rate at a kinetic energy and its slope there.
struct Rate {
  double f;    // MeV/m, negative for a loss
  double df;   // df/dK [1/m]
};

// How a particle loses energy: an electron or positron (a mass within 0.1 % of m_e; the
// positron's collisions differ from the electron's) or a heavier particle (Bethe).
enum class Kind { heavy, electron, positron };

// The electron tables span 0.01 ... 1000 MeV, both ends included: a kinetic energy from a
// momentum, P^2 / (E + m), may round a hair outside.
constexpr double table_low = 0.01, table_high = 1000.0, table_slack = 1e-9;

// The largest fraction of its kinetic energy a particle loses in one sub-step.
constexpr double max_fraction = 0.05;

// What every particle of a call shares.
struct Stopping {
  const gsl_spline *electron_table;   // null: the medium has none
  double rho_100;                     // 100 rho: MeV cm^2/g to MeV/m
  double bethe_factor;                // MeV/m: 100 rho K (Z/A)
  double inv_I2;                      // 1/MeV^2
  double I;                           // MeV
  double electron_factor;             // MeV/m: 100 rho (K/2) (Z/A)
  double log_2_iota2;                 // ln(2 (I / m_e)^2)
  double density_log;                 // 2 ln(hbar omega_p / I) - 1
  double per_X0;                      // 1/m: the radiative loss K / X0 over the kinetic energy
  double heavy_end;                   // gamma - 1 where the Bethe loss peaks

  explicit Stopping(const Material &m)
    : electron_table(m.kind == Material::WATER ? electron_tables().water()
                     : m.kind == Material::AIR ? electron_tables().air()
                                               : nullptr),
      rho_100(100.0 * m.density), bethe_factor(100.0 * m.density * 0.3070749277362812 * m.Z_A),
      inv_I2(1.0 / (m.I * 1e-6 * m.I * 1e-6)), I(std::fabs(m.I) * 1e-6),
      electron_factor(100.0 * m.density * 0.1535374638681406 * m.Z_A),
      log_2_iota2(std::log(2.0 * (I / me) * (I / me))),
      density_log(2.0 * std::log(28.816 * std::sqrt(m.density * m.Z_A) / std::fabs(m.I)) - 1.0),
      per_X0(100.0 / m.X0)
  {
    // The Bethe loss ln(2 m_e beta^2 / I) / beta^2 of a slow particle peaks at
    // beta^2 = e I / (2 m_e); below it the formula no longer describes a particle slowing
    // down (it falls to zero and turns into a gain): the particle's range has ended there.
    const double b2 = std::numbers::e * I / (2.0 * me), root = std::sqrt(1.0 - b2);
    heavy_end = b2 / (root * (1.0 + root));
  }

  static Kind kind_of(double m, double Q)
  {
    if (std::fabs(m - me) < 0.001 * me)
      return Q > 0.0 ? Kind::positron : Kind::electron;
    return Kind::heavy;
  }

  // What the loss of a particle takes from its species, its mass and charge.  A beam is
  // mostly of one species: a block keeps the last one's, and works them out again only
  // for a particle of another mass or charge.
  struct Species {
    double m = std::numeric_limits<double>::quiet_NaN(), Q = 0.0;
    Kind kind = Kind::heavy;
    double inv_m = 0.0, Q2 = 0.0;
    double K_end = 0.0;      // MeV, where the range ends
    double K_rising = 0.0;   // MeV, below which the loss rises as K falls (see loss_in_sub_steps)
  };

  template <class P>
  const Species &species_of(const P &p, Species &last) const
  {
    if (p.mass == last.m && p.Q == last.Q) [[likely]]
      return last;
    last.m = p.mass;
    last.Q = p.Q;
    last.kind = kind_of(p.mass, p.Q);
    last.inv_m = 1.0 / p.mass;
    last.Q2 = p.Q * p.Q;
    last.K_end = end_of_range(last.kind, p.mass);
    const bool rises = last.kind == Kind::heavy && p.mass >= 100.0;
    last.K_rising = rises ? p.mass * (std::sqrt(10.0) - 1.0) : 0.0;   // beta gamma = 3
    return last;
  }

  // The kinetic energy [MeV] at which a particle's range ends: where its loss peaks.  The
  // electron form's loss ln(tau / iota)^2 / tau + F(0) / tau peaks at tau = iota e^(1 - F(0)/2).
  double end_of_range(Kind kind, double m) const
  {
    switch (kind) {
    case Kind::electron: return I * std::exp(0.5 * (1.0 + std::numbers::ln2));
    case Kind::positron: return I * std::exp(1.0 - std::numbers::ln2);
    default: return m * heavy_end;
    }
  }

  // The loss rate of an electron or positron at kinetic energy K.
  Rate electron_rate(Kind kind, double Q2, double K, gsl_interp_accel &accel) const
  {
    if (electron_table && K >= table_low * (1.0 - table_slack) && K <= table_high * (1.0 + table_slack))
      return tabulated(std::clamp(K, table_low, table_high), accel);
    return electron_form(kind, Q2, K);
  }

  // Bethe, without density-effect and shell corrections, at gamma g and (beta gamma)^2 bg2
  // of a particle of mass 1 / inv_m, and its slope through gamma.
  [[gnu::always_inline]] Rate bethe(double inv_m, double Q2, double g, double bg2) const
  {
    // T_max = 2 m_e bg2 / d; the reciprocals of g, bg2 and d over one division.
    const double r = me * inv_m, d = 1.0 + 2.0 * g * r + r * r, g_bg2 = g * bg2, inv = 1.0 / (g_bg2 * d);
    const double inv_g = bg2 * d * inv, inv_bg2 = g * d * inv, inv_d = g_bg2 * inv, inv_b2 = g * g * inv_bg2;
    const double B = 0.5 * std::log(4.0 * me * me * bg2 * bg2 * inv_d * inv_I2) - bg2 * inv_g * inv_g;
    const double dB = 2.0 * g * inv_bg2 - r * inv_d - 2.0 * inv_g * inv_g * inv_g;   // dB / dgamma
    const double c = -bethe_factor * Q2;
    return {c * B * inv_b2, c * (dB * inv_b2 - B * 2.0 * g * inv_bg2 * inv_bg2) * inv_m};
  }

  Rate tabulated(double K, gsl_interp_accel &accel) const
  {
    double S, dS;
    const int status = gsl_spline_eval_e(electron_table, K, &accel, &S);
    const int slope = gsl_spline_eval_deriv_e(electron_table, K, &accel, &dS);
    if (status != GSL_SUCCESS || slope != GSL_SUCCESS)
      throw std::runtime_error(std::string("StoppingPower: the electron table cannot be read: ") +
                               gsl_strerror(status != GSL_SUCCESS ? status : slope));
    return {-rho_100 * S, -rho_100 * dS};
  }

  // The collision loss of electrons and positrons (the Rohrlich-Carlson form of the Bethe
  // formula, with the density effect in its high-energy form 2 ln(hbar omega_p / I) +
  // 2 ln(beta gamma) - 1, 0 where that is negative) and the radiative loss K / X0.
  Rate electron_form(Kind kind, double Q2, double K) const
  {
    const double t = K / me, g = t + 1.0, y = t + 2.0, b2 = t * y / (g * g), db2 = 2.0 / (g * g * g);
    double F, dF;
    if (kind == Kind::electron) {
      const double n = t * t / 8.0 - (2.0 * t + 1.0) * std::numbers::ln2;
      F = 1.0 - b2 + n / (g * g);
      dF = -db2 + (t / 4.0 - 2.0 * std::numbers::ln2) / (g * g) - 2.0 * n / (g * g * g);
    } else {
      const double u = 1.0 / y, series = 23.0 + u * (14.0 + u * (10.0 + 4.0 * u));
      F = 2.0 * std::numbers::ln2 - b2 / 12.0 * series;
      dF = -(db2 * series - b2 * u * u * (14.0 + u * (20.0 + 12.0 * u))) / 12.0;
    }
    const double log_t = std::log(t), log_y = std::log(y);
    const double delta = density_log + log_t + log_y;
    const bool dense = delta > 0.0;
    const double B = 2.0 * log_t + log_y - log_2_iota2 + F - (dense ? delta : 0.0);
    const double dB = 2.0 / t + 1.0 / y + dF - (dense ? 1.0 / t + 1.0 / y : 0.0);
    const double c = -electron_factor * Q2;
    return {c * B / b2 - Q2 * per_X0 * K, (c * (dB / b2 - B * db2 / (b2 * b2))) / me - Q2 * per_X0};
  }

  // The change of the kinetic energy K0 over the step sigma [m] (the path along S, c t in
  // time) in sub-steps that lose at most max_fraction of the kinetic energy, the first of
  // rate r; NaN when the particle's range ends inside the step.
  //
  // The sub-steps carry the energy itself, not its change from K0: a change summed
  // against K0 stops moving once a sub-step's loss is below half K0's last digit, and a
  // particle whose range ends below that never ended its loop (one of 1e-6 MeV at 1e10 MeV,
  // whose last digit is 2e-6 MeV, loses energy down to 1e-5 MeV; an electron of 1e13 MeV,
  // last digit 0.002 MeV, down to 2e-4 MeV).  Every sub-step but the last takes at least
  // 4 % of K (the series of sub_step is at least 0.8 of its first term whatever the slope),
  // so a step has at most ln(K0 / K_end) / 0.04 sub-steps: some 1100 from 1e10 MeV down to
  // 1e-10 MeV, fewer than 36000 across the whole range of doubles.  One that takes nothing
  // (K down to a few units of the least subnormal) ends the range.
  //
  // Below K_rising the loss of the energies down to K_end is at least the loss at K: the
  // range left is then at most (K - K_end) / |f|, and a particle with twice that path left
  // stops inside the step without further sub-steps.  So for the Bethe loss of particles of
  // 100 MeV and more below beta gamma = 3, near its minimum: from K_end (an approximation of
  // the loss's peak) up, the loss stays within 1.43 of its least value below K, and within
  // 1.001 for media with I below 1 keV.
  template <class Rates>
  [[gnu::noinline]] static double loss_in_sub_steps(double K0, double sigma, double K_end, double K_rising, Rate r,
                                                    const Rates &rates)
  {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    double K = K0;
    for (double left = sigma;;) {
      if (K <= K_rising && -r.f * left >= 2.0 * (K - K_end))
        return nan;
      const bool last = -r.f * left <= max_fraction * K;
      const double h = last ? left : -max_fraction * K / r.f;
      const double K_next = K + sub_step(r, h, 1.0 / K);
      if (!(K_next > K_end))
        return nan;
      if (last)
        return K_next - K0;
      if (!(K_next < K))
        return nan;
      K = K_next;
      left -= h;
      r = rates(K);
      if (!(r.f < 0.0))
        return nan;
    }
  }

  // The change of the kinetic energy K over a sub-step h losing the fraction d of it, the
  // series to third order in d for the rate's local power law f ~ K^-p, p = -K f'/f, which
  // the rates follow closely (the Bethe loss of protons in water with p from 0.8 to 0.6
  // between 100 and 1 MeV): K'/K = (1 - (1 + p) d)^(1/(1+p)) - 1 = -d - p d^2/2 - p (1 + 2p)
  // d^3/6 - ..., that is, with q = p d = f' h, -d (1 + q / 2 + q (d + 2 q) / 6).  100 MeV
  // protons crossing 76 mm of water in a single step of 41 sub-steps come out 0.2 % above
  // the range integral, in ten steps 0.01 %.
  static double sub_step(const Rate &r, double h, double inv_K)
  {
    const double fh = r.f * h, q = r.df * h, d = -fh * inv_K;
    return fh * (1.0 + q * (0.5 + (d + 2.0 * q) * (1.0 / 6.0)));
  }

  // A charged particle between the two passes over a batch: what its step needs of its
  // passage, its kinetic energy and the rate there (the costly part: a logarithm or a
  // spline), where its range ends, and the reciprocals the step multiplies by.  The first
  // pass computes these for the whole batch, the second the steps: short independent
  // computations that the processor overlaps from particle to particle.
  struct Started {
    StaticVector<3> dir;   // of the momentum
    Rate first;            // the rate at K0
    double P, K0, K_end;   // MeV/c, MeV, MeV
    double sigma;          // m: the path along S, c dt in time
    double inv_K0, inv_path, m_PE;   // 1/K0, 1/path, m / (P E)
    Kind kind;
  };

  template <class P>
  void start(const P &p, const Species &sp, double step, gsl_interp_accel &accel, Started &w) const
  {
    const Passage s = passage(p, step);
    const double m = p.mass;
    w.dir = s.dir;
    w.kind = sp.kind;
    w.P = s.P;
    w.K0 = s.P * s.P / (s.E + m);
    if (w.kind == Kind::heavy) {
      const double inv_m = sp.inv_m;
      w.first = bethe(inv_m, sp.Q2, s.E * inv_m, s.P * s.P * inv_m * inv_m);
    } else {
      w.first = electron_rate(w.kind, sp.Q2, w.K0, accel);
    }
    w.K_end = sp.K_end;
    w.sigma = std::is_same_v<P, ParticleT> ? s.tau : s.path;
    w.inv_K0 = 1.0 / w.K0;
    w.inv_path = 1.0 / s.path;
    w.m_PE = m / (s.P * s.E);
  }

  // The row of a started particle.
  template <class P>
  void finish(MatrixNd &F, size_t i, const P &p, const Species &sp, const Started &w, gsl_interp_accel &accel) const
  {
    const double m = p.mass, Q2 = sp.Q2;
    if (w.kind == Kind::heavy) {
      const double inv_m = sp.inv_m;
      return finish(F, i, p, w, sp.K_rising, [&](double K) {
        return bethe(inv_m, Q2, 1.0 + K * inv_m, K * (K + 2.0 * m) * inv_m * inv_m);
      });
    }
    finish(F, i, p, w, 0.0, [&](double K) { return electron_rate(w.kind, Q2, K, accel); });
  }

  // The row of a particle whose loss rate is rates(K) (rising as K falls below K_rising).
  template <class P, class Rates>
  [[gnu::always_inline]] void finish(MatrixNd &F, size_t i, const P &p, const Started &w, double K_rising,
                                     const Rates &rates) const
  {
    const double m = p.mass, K0 = w.K0, K_end = w.K_end, sigma = w.sigma;
    if (!(K0 > K_end))
      return set_nan_row(F, i);
    if (!(sigma > 0.0))   // no step: the rate itself
      return set_row(F, i, w.first.f * w.dir[0], w.first.f * w.dir[1], w.first.f * w.dir[2]);
    // In time dK / (c dt) = beta f.
    const auto per_time = [m](double K, const Rate &r) {
      const double E = K + m, beta = std::sqrt(K * (K + 2.0 * m)) / E;
      return Rate{beta * r.f, beta * r.df + r.f * m * m / (E * E * E * beta)};
    };
    constexpr bool in_time = std::is_same_v<P, ParticleT>;
    const Rate r = in_time ? per_time(K0, w.first) : w.first;
    if (!(r.f < 0.0))
      return set_nan_row(F, i);
    const auto rates_in_time = [&](double K) { return per_time(K, rates(K)); };
    const bool one_sub_step = -r.f * sigma <= max_fraction * K0;
    const double dK = one_sub_step ? sub_step(r, sigma, w.inv_K0)
                      : in_time    ? loss_in_sub_steps(K0, sigma, K_end, 0.0, r, rates_in_time)
                                   : loss_in_sub_steps(K0, sigma, K_end, K_rising, r, rates);
    if (!(K0 + dK > K_end))   // also for NaN
      return set_nan_row(F, i);
    double f;
    if constexpr (in_time)
      f = momentum_change(m, w.P, K0, dK) / sigma;
    else if (one_sub_step) [[likely]]
      f = dK * (1.0 + 0.5 * (w.m_PE * dK) * (w.m_PE * dK)) * w.inv_path;
    else
      f = exact_mean_force(m, w, dK);
    set_row(F, i, f * w.dir[0], f * w.dir[1], f * w.dir[2]);
  }

  // The force along the motion that the element's step turns into the change dK of the
  // kinetic energy.  Along S it applies F over the flight time of its constant acceleration,
  // whose mean speed is beta + dP / (2 E gamma^2): F path = beta dP + dP^2 m^2 / (2 E^3),
  // which is dK (1 + eta^2 / 2 - eta^2 (dK / E) (1/2 + 5 m^2 / (8 P^2)) + ...) with
  // eta = m dK / (P E); over one sub-step (|dK| <= 0.05 K) the first two terms err by less
  // than the sub-step itself.  In time it applies F over c dt: F = dP / (c dt).
  [[gnu::noinline]] static double exact_mean_force(double m, const Started &w, double dK)
  {
    const double E = w.K0 + m, dP = momentum_change(m, w.P, w.K0, dK);
    return dP * (w.P / E + dP * m * m / (2.0 * E * E * E)) * w.inv_path;
  }
  static double momentum_change(double m, double P0, double K0, double dK)
  {
    const double K1 = K0 + dK;
    return dK * (K0 + K1 + 2.0 * m) / (P0 + std::sqrt(K1 * (K1 + 2.0 * m)));
  }
};

} // namespace

StoppingPower::StoppingPower(double X0, double Z, double A, double density, double I)
  : material(X0, Z, A, density, I)
{
  electron_tables();
}

StoppingPower::StoppingPower(const std::string &name) : material(name) { electron_tables(); }

StoppingPower::StoppingPower(const Material &m) : material(m) { electron_tables(); }

std::shared_ptr<CollectiveEffect> StoppingPower::clone() const { return std::make_shared<StoppingPower>(*this); }

Bunch6d StoppingPower::compute_force(MatrixNd &F, const Bunch6d &bunch, double, double dS_mm,
                                     const ParticleSelector &selector)
{
  return compute_force_(F, bunch, dS_mm, selector);
}

Bunch6dT StoppingPower::compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                                      const ParticleSelector &selector)
{
  return compute_force_(F, bunch, dt_mm, selector);
}

template <class BUNCH>
BUNCH StoppingPower::compute_force_(MatrixNd &F, const BUNCH &bunch, double step, const ParticleSelector &selector)
{
  const size_t n = bunch.size();
  if (n == 0 || !material.acts()) {
    zero_forces(F, n);
    return BUNCH(0);
  }
  const Stopping c(material);
  const MatterSelector selected(selector);
  using P = typename std::decay_t<decltype(bunch.get_particles()[0])>;
  struct Work {
    const Stopping &c;
    MatrixNd &F;
    double step;
    gsl_interp_accel accel{0, 0, 0};
    Stopping::Species species{};
    using Started = Stopping::Started;
    void start(const P &p, Started &w) { c.start(p, c.species_of(p, species), step, accel, w); }
    void finish(size_t i, const P &p, const Started &w) { c.finish(F, i, p, c.species_of(p, species), w, accel); }
  };
  fill_rows_in_two_passes(
    F, bunch, effect_threads(), [&](const P &p) { return selected(p) && p.mass != 0.0 && p.Q != 0.0; },
    [&](size_t) { return Work{c, F, step}; });
  return BUNCH(0);
}
