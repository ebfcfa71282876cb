#include "volume/VolumeMotion.hh"

#include "element/Parallel_ODE_Solver.hh"
#include "element/UniformFieldPush.hh"
#include "matter/IncoherentSynchrotronRadiation.hh"

#include <gsl/gsl_errno.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr double C_LIGHT = 299792458.0;   // m/s: c B [T] -> V/m

inline bool is_finite(const StaticVector<3> &v)
{
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

inline void rethrow_failure(MotionParams &par)
{
  if (par.failure)
    std::rethrow_exception(std::exchange(par.failure, nullptr));
}

// The field at a point; false where the particle is lost there (any component not finite).
inline bool field_at(MotionParams &par, double X, double Y, double Z, double t, Element::Field &field)
{
  ++par.field_evaluations;
  try {
    field = par.volume->get_field(X, Y, Z, t);
  } catch (...) {
    par.failure = std::current_exception();
    return false;
  }
  return is_finite(field.first) && is_finite(field.second);
}

inline bool outside_aperture(const MotionParams &par, double X, double Y, double Z)
{
  return is_between_planes(par.s0, par.s1, X, Y, Z) && !par.volume->get_aperture().contains(X, Y);
}

} // namespace

double hypot4(double a, double b, double c, double d)
{
  const double M = std::max({std::fabs(a), std::fabs(b), std::fabs(c), std::fabs(d)});
  if (M == 0.0)
    return 0.0;
  if (std::isinf(M))
    return M;
  a /= M;
  b /= M;
  c /= M;
  d /= M;
  return M * std::sqrt(a * a + b * b + c * c + d * d);
}

int volume_equations_of_motion(double t, const double y[], double dydt[], void *params)
{
  auto &par = *static_cast<MotionParams *>(params);
  if (outside_aperture(par, y[0], y[1], y[2]))
    return GSL_EBADFUNC;
  const StaticVector<3> P(y[3], y[4], y[5]);
  const double Etot = std::hypot(par.mass, norm(P));
  const StaticVector<3> beta = P / Etot;
  dydt[0] = beta[0];
  dydt[1] = beta[1];
  dydt[2] = beta[2];
  Element::Field field;
  if (!field_at(par, y[0], y[1], y[2], t, field))
    return GSL_EBADFUNC;
  const StaticVector<3> &E = field.first;
  const StaticVector<3> cB = field.second * C_LIGHT;
  const StaticVector<3> F = uniform_field_push::is_zero(cB) ? E : E + cross(beta, cB);
  const double k = par.Q / 1e9;
  dydt[3] = k * F[0];
  dydt[4] = k * F[1];
  dydt[5] = k * F[2];
  dydt[6] = -par.mass / Etot;
  const double a = par.anomalous_magnetic_moment;
  if (std::isnan(a)) {
    dydt[7] = dydt[8] = dydt[9] = 0.0;
  } else {
    const double gamma = Etot / par.mass;
    const StaticVector<3> Omega = cB * (a + 1.0 / gamma) - beta * (a * gamma / (gamma + 1.0) * dot(beta, cB)) -
                                  cross(beta, E) * (a + 1.0 / (gamma + 1.0));
    const StaticVector<3> dS = cross(StaticVector<3>(y[7], y[8], y[9]), Omega) * (par.Q / par.mass / 1e9);
    dydt[7] = dS[0];
    dydt[8] = dS[1];
    dydt[9] = dS[2];
  }
  return GSL_SUCCESS;
}

void particle_to_state(const ParticleT &p, double y[MOTION_STATE_SIZE])
{
  y[0] = p.X;
  y[1] = p.Y;
  y[2] = p.Z;
  y[3] = p.Px;
  y[4] = p.Py;
  y[5] = p.Pz;
  y[6] = std::isfinite(p.lifetime) ? p.lifetime : 0.0;
  y[7] = p.Sx;
  y[8] = p.Sy;
  y[9] = p.Sz;
}

void state_to_particle(const double y[MOTION_STATE_SIZE], ParticleT &p)
{
  p.X = y[0];
  p.Y = y[1];
  p.Z = y[2];
  p.Px = y[3];
  p.Py = y[4];
  p.Pz = y[5];
  if (std::isfinite(p.lifetime))
    p.lifetime = y[6];
  p.Sx = y[7];
  p.Sy = y[8];
  p.Sz = y[9];
}

double MotionCycle::step_end(double t_j) const { return std::min(t_max_mm, std::max(t_min_mm, t_j + h)); }

namespace {

// The part [ta, tb] of the step from t_j to t_next in which the particle exists.
enum class Window { INTEGRATE, SKIP, STOP };

inline Window step_window(const ParticleT &p, double t_j, double t_next, bool backward, double &ta, double &tb)
{
  if (t_next == t_j)
    return Window::STOP;
  if (!backward) {
    if (p.t0 > t_next)
      return Window::SKIP;
    if (t_j > p.t1)
      return Window::STOP;
    ta = std::max(p.t0, t_j);
    tb = std::min(p.t1, t_next);
  } else {
    if (p.t0 > t_j)
      return Window::STOP;
    if (t_next > p.t1)
      return Window::SKIP;
    ta = std::min(p.t1, t_j);
    tb = std::max(p.t0, t_next);
  }
  return Window::INTEGRATE;
}

void advance_gsl(ParticleT &p, const MotionCycle &c, gsl_odeiv2_driver *driver, MotionParams &par,
                 std::atomic<bool> &error)
{
  const double t_end = std::min(c.t_max_mm, std::max(c.t_min_mm, c.t + static_cast<double>(c.chunk) * c.h));
  if (t_end == c.t)
    return;
  double ts, te;
  if (!c.backward) {
    if (p.t0 > t_end || c.t > p.t1)
      return;
    ts = p.t0 > c.t ? p.t0 : c.t;
    te = std::min(p.t1, t_end);
  } else {
    if (p.t0 > c.t || t_end > p.t1)
      return;
    ts = c.t > p.t1 ? p.t1 : c.t;
    te = std::max(p.t0, t_end);
  }
  if (ts == te)
    return;
  par.take(p);
  double y[MOTION_STATE_SIZE];
  particle_to_state(p, y);
  gsl_odeiv2_driver_reset_hstart(driver, c.h);
  const int status = gsl_odeiv2_driver_apply(driver, &ts, te, y);
  if (status != GSL_SUCCESS)
    gsl_odeiv2_driver_reset(driver);
  rethrow_failure(par);
  state_to_particle(y, p);
  if (status == GSL_EBADFUNC || !(p.lifetime > 0.0))
    p.lost_at(ts);
  else if (status != GSL_SUCCESS)
    error.store(true, std::memory_order_relaxed);
}

void advance_leapfrog(ParticleT &p, const MotionCycle &c, MotionParams &par)
{
  par.take(p);
  double y[MOTION_STATE_SIZE], f[MOTION_STATE_SIZE];
  particle_to_state(p, y);
  const bool finite_lifetime = std::isfinite(p.lifetime);
  double lost_time = std::nan("");
  for (uint64_t j = 0; j < c.chunk; ++j) {
    const double t_j = c.t + static_cast<double>(j) * c.h;
    double ta, tb;
    const Window w = step_window(p, t_j, c.step_end(t_j), c.backward, ta, tb);
    if (w == Window::STOP)
      break;
    if (w == Window::SKIP)
      continue;
    const double dt = tb - ta;
    if (volume_equations_of_motion(ta, y, f, &par) != GSL_SUCCESS) {
      lost_time = ta;
      break;
    }
    const double k = j == 0 ? 0.5 : 1.0;
    for (int i = 3; i < 6; ++i)
      y[i] += k * dt * f[i];
    const double E = std::hypot(par.mass, hypot3(y[3], y[4], y[5]));
    for (int i = 0; i < 3; ++i)
      y[i] += y[3 + i] / E * dt;
    y[6] -= par.mass / E * dt;
    for (int i = 7; i < 10; ++i)
      y[i] += dt * f[i];
    if (finite_lifetime && !(y[6] > 0.0)) {
      lost_time = ta;
      break;
    }
  }
  if (std::isnan(lost_time)) {
    const double t_c = c.t + static_cast<double>(c.chunk) * c.h;
    if (t_c > p.t0) {
      if (volume_equations_of_motion(t_c, y, f, &par) != GSL_SUCCESS)
        lost_time = t_c;
      else
        for (int i = 3; i < 6; ++i)
          y[i] += 0.5 * c.h * f[i];
    }
  }
  rethrow_failure(par);
  state_to_particle(y, p);
  if (!std::isnan(lost_time))
    p.lost_at(lost_time);
}

void advance_analytic(ParticleT &p, const MotionCycle &c, MotionParams &par)
{
  for (uint64_t j = 0; j < c.chunk; ++j) {
    const double t_j = c.t + static_cast<double>(j) * c.h;
    double ta, tb;
    const Window w = step_window(p, t_j, c.step_end(t_j), c.backward, ta, tb);
    if (w == Window::STOP)
      return;
    if (w == Window::SKIP)
      continue;
    const double dt = tb - ta;
    Element::Field field;
    if (outside_aperture(par, p.X, p.Y, p.Z) || !field_at(par, p.X, p.Y, p.Z, ta, field)) {
      rethrow_failure(par);
      p.lost_at(ta);
      return;
    }
    const auto &[E, B] = field;
    const double gamma = hypot4(p.mass, p.Px, p.Py, p.Pz) / p.mass;
    p.lifetime -= 0.5 * dt / gamma;
    if (!(p.lifetime > 0.0)) {
      p.lost_at(ta);
      return;
    }
    // The push moves position and momentum; proper time is counted here and the spin
    // is left as it was.
    const double lifetime = p.lifetime, Sx = p.Sx, Sy = p.Sy, Sz = p.Sz;
    move_particle_through_EBfield(p, E, B, dt);
    p.lifetime = lifetime;
    p.Sx = Sx;
    p.Sy = Sy;
    p.Sz = Sz;
    const double gamma1 = uniform_field_push::is_zero(E) ? gamma : hypot4(p.mass, p.Px, p.Py, p.Pz) / p.mass;
    p.lifetime -= 0.5 * dt / gamma1;
    if (!(p.lifetime > 0.0)) {
      p.lost_at(tb);
      return;
    }
  }
}

} // namespace

size_t advance_volume_particles(ParticleT *p, size_t n, const MotionCycle &cycle, int algorithm,
                                gsl_odeiv2_driver *driver, MotionParams &par, std::atomic<bool> &error)
{
  size_t lost = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i].is_valid())
      switch (algorithm) {
      case Parallel_ODE_Solver::ANALYTIC: advance_analytic(p[i], cycle, par); break;
      case Parallel_ODE_Solver::LEAPFROG: advance_leapfrog(p[i], cycle, par); break;
      default: advance_gsl(p[i], cycle, driver, par, error); break;
      }
    lost += p[i].is_valid() ? 0 : 1;
  }
  return lost;
}

void radiative_polarization_step(ParticleT *p, size_t n, const Element &volume, double t, double dt)
{
  for (size_t i = 0; i < n; ++i) {
    ParticleT &q = p[i];
    if (!q.is_valid() || std::isnan(q.anomalous_magnetic_moment))
      continue;
    const double Etot = hypot4(q.mass, q.Px, q.Py, q.Pz);
    const StaticVector<3> beta = q.get_Px_Py_Pz() / Etot;
    const auto [E, B] = volume.get_field(q.X, q.Y, q.Z, t);
    const StaticVector<3> F = (E + cross(beta, B * C_LIGHT)) * (q.Q / 1e6);
    const StaticVector<3> S = sokolov_ternov_step(q.get_Sx_Sy_Sz(), beta, F, Etot / q.mass, q.mass, q.Q, dt);
    q.Sx = S[0];
    q.Sy = S[1];
    q.Sz = S[2];
  }
}
