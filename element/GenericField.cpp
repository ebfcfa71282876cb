#include "element/GenericField.hh"

#include "beam/ParticleSelector.hh"
#include "core/Constants.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"
#include "element/StepSchedule.hh"
#include "element/UniformFieldPush.hh"

#include <gsl/gsl_errno.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr double C_LIGHT = HLV::clight;   // m/s: c B [T] -> V/m

// Particle <-> integration state.  The slope norm is scaled, so extreme slopes neither
// overflow nor underflow.  An unlimited lifetime is integrated from 0 and left unlimited:
// an infinite component would turn the error estimates of multistep drivers into NaN.
inline void to_state(const Particle &p, double y[GenericField::STATE_SIZE])
{
  const double n = hypot3(1000.0, p.xp, p.yp);
  y[0] = p.x;
  y[1] = p.y;
  y[2] = p.t;
  y[3] = p.Pc * p.xp / n;
  y[4] = p.Pc * p.yp / n;
  y[5] = p.Pc * 1000.0 / n;
  y[6] = std::isfinite(p.lifetime) ? p.lifetime : 0.0;
  y[7] = p.Sx;
  y[8] = p.Sy;
  y[9] = p.Sz;
}

// A purely magnetic field keeps |P|: Pc is then left exactly as it was.
inline void from_state(Particle &p, const double y[GenericField::STATE_SIZE], bool E_is_zero)
{
  p.x = y[0];
  p.y = y[1];
  p.t = y[2];
  p.xp = 1000.0 * y[3] / y[5];
  p.yp = 1000.0 * y[4] / y[5];
  if (!E_is_zero)
    p.Pc = hypot3(y[3], y[4], y[5]);
  if (std::isfinite(p.lifetime))
    p.lifetime = y[6];
  p.Sx = y[7];
  p.Sy = y[8];
  p.Sz = y[9];
}

inline bool is_finite(const StaticVector<3> &v)
{
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The particle keeps its state from before the step that failed.
inline void rethrow_failure(ODE_params &par)
{
  if (par.failure)
    std::rethrow_exception(std::exchange(par.failure, nullptr));
}

} // namespace

int generic_field_equations_of_motion(double s, const double y[], double f[], void *params)
{
  auto &par = *static_cast<ODE_params *>(params);
  const GenericField &element = *par.element;
  if (!element.get_aperture().contains(y[0], y[1]))
    return GSL_EBADFUNC;
  const double Px = y[3], Py = y[4], Pz = y[5];
  if (!(Pz > 0.0) || !std::isfinite(Pz))
    return GSL_EBADFUNC;
  Element::Field field;
  try {
    field = element.get_field(y[0], y[1], 1000.0 * s, y[2]);
  } catch (...) {
    par.failure = std::current_exception();
    return GSL_EBADFUNC;
  }
  const auto &[E, B] = field;
  if (!is_finite(E) || !is_finite(B))
    return GSL_EBADFUNC;
  const double P = hypot3(Px, Py, Pz);
  const double Etot = std::hypot(par.mass, P);
  const StaticVector<3> beta(Px / Etot, Py / Etot, Pz / Etot);
  const StaticVector<3> cB = B * C_LIGHT;
  par.E_is_zero = par.E_is_zero && E[0] == 0.0 && E[1] == 0.0 && E[2] == 0.0;
  const double bz = beta[2];
  f[0] = 1000.0 * Px / Pz;
  f[1] = 1000.0 * Py / Pz;
  f[2] = 1000.0 / bz;
  const double k = par.Q / (1e6 * bz);
  f[3] = k * (E[0] + beta[1] * cB[2] - beta[2] * cB[1]);
  f[4] = k * (E[1] + beta[2] * cB[0] - beta[0] * cB[2]);
  f[5] = k * (E[2] + beta[0] * cB[1] - beta[1] * cB[0]);
  f[6] = -1000.0 * par.mass / (bz * Etot);
  const double a = par.anomalous_magnetic_moment;
  if (std::isnan(a)) {
    f[7] = f[8] = f[9] = 0.0;
  } else {
    const double gamma = Etot / par.mass;
    const StaticVector<3> Omega = cB * (a + 1.0 / gamma) - beta * (a * gamma / (gamma + 1.0) * dot(beta, cB)) -
                                  cross(beta, E) * (a + 1.0 / (gamma + 1.0));
    const StaticVector<3> dS = cross(StaticVector<3>(y[7], y[8], y[9]), Omega) * (par.Q / (par.mass * bz * 1e6));
    f[7] = dS[0];
    f[8] = dS[1];
    f[9] = dS[2];
  }
  return GSL_SUCCESS;
}

GenericField::GenericField(double L, size_t n) : Element(n), length(finite_length(L)) {}

GenericField::GenericField(const GenericField &other)
  : Element(other),
    Parallel_ODE_Solver(other),
    error(other.error.load()),
    end_fields(other.end_fields),
    length(other.length)
{
}

// Settings only: the systems and drivers of a run stay with the object that runs.
GenericField &GenericField::operator=(const GenericField &other)
{
  Element::operator=(other);
  Parallel_ODE_Solver::operator=(other);
  error = other.error.load();
  end_fields = other.end_fields;
  length = other.length;
  count_plan_edit();
  return *this;
}

GenericField::~GenericField() = default;

double GenericField::boundary(int i, int N) const
{
  return Fraction{i, N}.simplified().of(get_length());
}

ODE_params &GenericField::params_for(const Particle &p, size_t w) const
{
  ODE_params &par = params[w];
  par.mass = p.mass;
  par.Q = p.Q;
  par.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  par.E_is_zero = true;
  return par;
}

void GenericField::track0_initialize(Beam &beam, bool backward)
{
  const size_t nthreads = HLV::max_number_of_threads;
  params.assign(nthreads, ODE_params());
  systems.resize(nthreads);
  for (size_t w = 0; w < nthreads; ++w) {
    params[w].element = this;
    systems[w] = gsl_odeiv2_system{generic_field_equations_of_motion, nullptr, STATE_SIZE, &params[w]};
  }
  if (uses_gsl_drivers())
    init_gsl_drivers(systems);
  error = false;
  gave_up = 0;
  if (end_fields)
    apply_end_field_kicks(beam, true, backward);
  else
    warn_if_field_cut();
}

void GenericField::track0_finalize(Beam &beam, bool backward)
{
  if (end_fields)
    apply_end_field_kicks(beam, false, backward);
  free_gsl_drivers();
  if (const size_t n = gave_up.load())
    HLV::warning() << "GenericField: " << n << " particle(s) needed more than " << max_integration_steps
                   << " integration steps in the element and are lost there.\n";
  if (error) {
    HLV::error() << "an error occurred integrating the equations of motion, consider increasing 'nsteps'\n";
    throw HLV::EXCEPTION_NUMERICAL;
  }
}

// The hard-edge fringe of the longitudinal fields, sampled on the axis just inside the
// end where the particles are, at the mean time of the bunch's alive and finite
// particles (one particle whose time is not a number would otherwise put the field, and
// so every particle of the bunch, at NaN).  The kick on entering has the opposite sign of
// the kick on leaving; backwards the particles enter at the exit, so each kick undoes the
// forward one at the same end.
void GenericField::apply_end_field_kicks(Beam &beam, bool entering, bool backward) const
{
  const double L = get_length();
  const bool at_exit = entering == backward;
  const double z = end_field_z(at_exit);
  const double sign = entering ? -1.0 : 1.0;
  for (auto &bunch : beam) {
    if (bunch.size() == 0)
      continue;
    const double t = bunch.get_average_particle(FiniteSelector()).t;
    const auto [E, B] = get_field(0.0, 0.0, z, t);
    const double Ez = E[2], cBz = C_LIGHT * B[2];
    if (Ez == 0.0 && cBz == 0.0)
      continue;
    // A field that is not finite there loses the particles there, as inside.
    const bool lost = !std::isfinite(Ez) || !std::isfinite(cBz);
    for (auto &p : bunch.get_particles()) {
      if (!p.is_valid())
        continue;
      if (lost) {
        p.lost_at(at_exit ? L : 0.0);
        continue;
      }
      // Over ds the radial fields give dP = Q (E_r dt + v_z B_r dt) = Q (E_r / v_z + B_r) ds:
      // only the electric term takes 1 / beta_z.
      const double n = hypot3(1000.0, p.xp, p.yp);
      const double Pz = 1000.0 * p.Pc / n;
      const double bz = std::fabs(p.Pc) / std::hypot(p.mass, p.Pc) * 1000.0 / n;
      const double JB = sign * 0.5 * p.Q / Pz / 1e6, JE = JB / bz;
      const double x = p.x, y = p.y;
      p.xp += JE * x * Ez - JB * y * cBz;
      p.yp += JE * y * Ez + JB * x * cBz;
    }
  }
}

// The field is read this fraction of the length inside the end: on the end itself a field
// cut there may or may not count.
double GenericField::end_field_z(bool at_exit) const
{
  constexpr double just_inside = 0x1p-52;
  const double L = get_length();
  return at_exit ? 1000.0 * L * (1.0 - just_inside) : 1000.0 * L * just_inside;
}

GenericField::EndCuts GenericField::axial_field_cuts() const
{
  EndCuts cuts;
  // A fixed count: the look costs a run what a thousand field reads cost, whatever its
  // step count (a run of few particles through many steps would otherwise pay as much
  // again for it).
  constexpr int n = 1000;
  const auto read = [this](double z, FieldCut &cut) {
    const auto [E, B] = get_field(0.0, 0.0, z, 0.0);
    cut.E = std::fabs(E[2]);
    cut.B = std::fabs(B[2]);
  };
  read(end_field_z(false), cuts.entrance);
  read(end_field_z(true), cuts.exit);
  FieldCut along;
  along.see(cuts.entrance.E, cuts.entrance.B);
  along.see(cuts.exit.E, cuts.exit.B);
  for (int i = 1; i < n; ++i) {
    const auto [E, B] = get_field(0.0, 0.0, 1000.0 * boundary(i, n), 0.0);
    along.see(std::fabs(E[2]), std::fabs(B[2]));
  }
  for (FieldCut *cut : {&cuts.entrance, &cuts.exit}) {
    cut->peak_E = along.peak_E;
    cut->peak_B = along.peak_B;
  }
  return cuts;
}

// Once per run, before any particle moves; a zero length has no field to cut (its end
// kicks would cancel).
void GenericField::warn_if_field_cut() const
{
  if (!field_may_be_cut_at_ends() || !(get_length() > 0.0))
    return;
  const EndCuts cuts = axial_field_cuts();
  const bool entrance = cuts.entrance.warns(), exit = cuts.exit.warns();
  if (!entrance && !exit)
    return;
  const double fraction = std::max(entrance ? cuts.entrance.fraction() : 0.0, exit ? cuts.exit.fraction() : 0.0);
  HLV::warning() << element_label(*this) << ": the field on its axis is cut at "
                 << (entrance && exit ? "both ends" : entrance ? "the entrance" : "the exit") << " where it is still "
                 << as_percentage(fraction)
                 << " of its peak, and end fields are off: the beam misses the kicks of the cut ends (out of a "
                    "solenoid's field, a rotation that no whole field gives); enable_end_fields() adds them.\n";
}

void GenericField::track0(Particle &p, int i0, int i1, int N, size_t w) const
{
  switch (algorithm) {
  case ANALYTIC: track_analytic(p, i0, i1, N); break;
  case LEAPFROG: track_leapfrog(p, i0, i1, N, w); break;
  default: track_gsl(p, i0, i1, N, w); break;
  }
}

bool GenericField::too_many_steps(Particle &p, int i0, int, int N) const
{
  if (static_cast<unsigned long>(N) <= max_integration_steps)
    return false;
  p.lost_at(boundary(i0, N));
  gave_up.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void GenericField::track_gsl(Particle &p, int i0, int i1, int N, size_t w) const
{
  if (too_many_steps(p, i0, i1, N))
    return;
  ODE_params &par = params_for(p, w);
  const int d = i1 > i0 ? 1 : -1;
  const double h = d * get_length() / N;
  gsl_odeiv2_driver *driver = drivers[w];
  double y[STATE_SIZE];
  to_state(p, y);
  gsl_odeiv2_driver_reset_hstart(driver, h);
  double s = boundary(i0, N);
  int status = GSL_SUCCESS;
  unsigned long steps = 0;
  for (int i = i0 + d; status == GSL_SUCCESS; i += d) {
    // nmax 0 would mean no limit: the budget is spent before it gets there.
    gsl_odeiv2_driver_set_nmax(driver, max_integration_steps - steps);
    status = gsl_odeiv2_driver_apply(driver, &s, boundary(i, N), y);
    steps += driver->n;
    if (status == GSL_SUCCESS && steps >= max_integration_steps && i != i1)
      status = GSL_EMAXITER;
    if (status == GSL_SUCCESS && !(y[5] > 0.0 && std::isfinite(y[5])))
      status = GSL_EBADFUNC;
    if (i == i1)
      break;
  }
  rethrow_failure(par);
  from_state(p, y, par.E_is_zero);
  if (status == GSL_EBADFUNC) {
    p.lost_at(s);
  } else if (status == GSL_EMAXITER) {
    p.lost_at(s);
    gave_up.fetch_add(1, std::memory_order_relaxed);
  } else if (status != GSL_SUCCESS) {
    error = true;
  }
}

// Kick-drift-kick in s, the closing half kick of one step merged with the opening half
// kick of the next.  Lifetime and spin advance by explicit Euler with the kick's
// derivatives.
void GenericField::track_leapfrog(Particle &p, int i0, int i1, int N, size_t w) const
{
  if (too_many_steps(p, i0, i1, N))
    return;
  ODE_params &par = params_for(p, w);
  const int d = i1 > i0 ? 1 : -1;
  const double h = d * get_length() / N;
  double y[STATE_SIZE], f[STATE_SIZE];
  to_state(p, y);
  bool lost = false;
  int i = i0;
  for (; i != i1; i += d) {
    const double z = boundary(i, N);
    if (generic_field_equations_of_motion(z, y, f, &par) != GSL_SUCCESS) {
      lost = true;
      break;
    }
    const double kick = i == i0 ? 0.5 * h : h;
    for (int k = 3; k < 6; ++k)
      y[k] += kick * f[k];
    if (!(y[5] > 0.0 && std::isfinite(y[5]))) {
      lost = true;
      break;
    }
    const double E = std::hypot(p.mass, hypot3(y[3], y[4], y[5]));
    const double dt = 1000.0 * h * E / y[5];
    y[0] += y[3] / E * dt;
    y[1] += y[4] / E * dt;
    y[2] += dt;
    for (int k = 6; k < 10; ++k)
      y[k] += h * f[k];
  }
  if (!lost) {
    if (generic_field_equations_of_motion(boundary(i1, N), y, f, &par) != GSL_SUCCESS)
      lost = true;
    else
      for (int k = 3; k < 6; ++k)
        y[k] += 0.5 * h * f[k];
  }
  rethrow_failure(par);
  from_state(p, y, par.E_is_zero);
  if (lost)
    p.lost_at(boundary(i, N));
}

// The field is sampled once per step at the step's start and taken as uniform over it.
void GenericField::track_analytic(Particle &p, int i0, int i1, int N) const
{
  if (too_many_steps(p, i0, i1, N))
    return;
  const int d = i1 > i0 ? 1 : -1;
  const double dS = 1000.0 * d * get_length() / N;   // mm
  for (int i = i0; i != i1; i += d) {
    const double z = boundary(i, N);
    if (!aperture.contains(p.x, p.y)) {
      p.lost_at(z);
      return;
    }
    const auto [E, B] = get_field(p.x, p.y, 1000.0 * z, p.t);
    if (!is_finite(E) || !is_finite(B) || !uniform_field_push::advance_over_distance(p, E, B, dS)) {
      p.lost_at(z);
      return;
    }
  }
}
