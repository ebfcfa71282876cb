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
#include <stdexcept>
#include <string>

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

// What every particle of a call shares.
struct Stopping {
  const gsl_spline *electron_table;   // null: the medium has none
  double rho_100;                     // 100 rho: MeV cm^2/g to MeV/m
  double bethe_factor;                // MeV/m: 100 rho K (Z/A)
  double inv_I2;                      // 1/MeV^2

  explicit Stopping(const Material &m)
    : electron_table(m.kind == Material::WATER ? electron_tables().water()
                     : m.kind == Material::AIR ? electron_tables().air()
                                               : nullptr),
      rho_100(100.0 * m.density), bethe_factor(100.0 * m.density * 0.3070749277362812 * m.Z_A),
      inv_I2(1.0 / (m.I * 1e-6 * m.I * 1e-6))
  {
  }

  // The rate of energy change [MeV/m], negative for a loss; NaN at the end of the range.
  template <class P>
  double rate(const P &p, const Passage &s, double K, gsl_interp_accel &accel) const
  {
    if (electron_table && std::fabs(p.mass - me) < 0.001 * me && K >= 0.01 && K <= 1000.0) {
      double S;
      const int status = gsl_spline_eval_e(electron_table, K, &accel, &S);
      if (status != GSL_SUCCESS)
        throw std::runtime_error(std::string("StoppingPower: the electron table cannot be read: ") +
                                 gsl_strerror(status));
      return -rho_100 * S;
    }
    if (p.Q == 0.0)
      return 0.0;
    const double b2 = s.beta * s.beta;
    const double bg2 = s.P * s.P / (p.mass * p.mass);
    const double gamma = s.E / p.mass, r = me / p.mass;
    const double Tmax = 2.0 * me * bg2 / (1.0 + 2.0 * gamma * r + r * r);
    const double bracket = 0.5 * std::log(2.0 * me * bg2 * Tmax * inv_I2) - b2;
    // Below about 40 keV for a proton the formula turns into a gain: the range has ended.
    if (!(bracket > 0.0))
      return std::numeric_limits<double>::quiet_NaN();
    return -bethe_factor * p.Q * p.Q / b2 * bracket;
  }

  template <class P>
  void stop(MatrixNd &F, size_t i, const P &p, double step, gsl_interp_accel &accel) const
  {
    const Passage s = passage(p, step);
    const double K = s.P * s.P / (s.E + p.mass);
    const double f = rate(p, s, K, accel);
    if (!(K + f * s.path > 0.0))
      return set_nan_row(F, i);
    set_row(F, i, f * s.dir[0], f * s.dir[1], f * s.dir[2]);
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
  fill_rows(
    F, bunch, effect_threads(), [&](const auto &p) { return selected(p) && p.mass != 0.0; },
    [&](size_t) {
      return [&, accel = gsl_interp_accel{0, 0, 0}](size_t i, const auto &p) mutable { c.stop(F, i, p, step, accel); };
    });
  return BUNCH(0);
}
