#include "volume/VolumeMotion.hh"

#include "element/FieldBlock.hh"
#include "element/Parallel_ODE_Solver.hh"
#include "core/ScopedValue.hh"
#include "volume/BoundedIntegration.hh"
#include "element/UniformFieldPush.hh"
#include "matter/IncoherentSynchrotronRadiation.hh"

#include <gsl/gsl_errno.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

} // namespace

void MotionParams::prepare()
{
  n0 = plane_normal(s0);
  n1 = plane_normal(s1);
}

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
  if (par.outside_aperture(y[0], y[1], y[2]))
    return par.met_loss = true, MOTION_LOST;
  const StaticVector<3> P(y[3], y[4], y[5]);
  const double Etot = std::hypot(par.mass, norm(P));
  const StaticVector<3> beta = P / Etot;
  dydt[0] = beta[0];
  dydt[1] = beta[1];
  dydt[2] = beta[2];
  Element::Field field;
  if (!field_at(par, y[0], y[1], y[2], par.t_origin + t, field))
    return par.met_loss = true, MOTION_LOST;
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

void init_motion_drivers(Parallel_ODE_Solver &solver, const std::vector<gsl_odeiv2_system> &systems, double epsabs,
                         double epsrel)
{
  if (epsabs == 0.0 && epsrel == 0.0)
    return solver.init_scaled_gsl_drivers(systems, DEFAULT_MOTION_ACCURACY);
  solver.init_gsl_drivers(systems, epsabs, epsrel);
}

double MotionCycle::step_start(uint64_t j) const
{
  return std::min(t_max_mm, std::max(t_min_mm, t + static_cast<double>(j) * h));
}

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

void advance_gsl(ParticleT &p, const MotionCycle &c, int algorithm, gsl_odeiv2_driver *driver, MotionParams &par,
                 std::atomic<bool> &error)
{
  const double t_end = c.end();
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
  par.met_loss = false;
  double y[MOTION_STATE_SIZE];
  particle_to_state(p, y);
  std::atomic<bool> not_interrupted{false};
  double elapsed = 0.0;
  const double span = te - ts;
  int status;
  {
    const ScopedValue<double> origin(par.t_origin, ts);
    status = integrate_bounded(algorithm, driver, &elapsed, span, c.h, y,
                               par.interrupted ? *par.interrupted : not_interrupted);
  }
  ts = elapsed == span ? te : ts + elapsed;
  if (status != GSL_SUCCESS)
    gsl_odeiv2_driver_reset(driver);
  rethrow_failure(par);
  state_to_particle(y, p);
  if (is_loss(status) || (status == GSL_ENOPROG && par.met_loss) || !(p.lifetime > 0.0))
    p.lost_at(ts);
  else if (status == GSL_EMAXITER)
    p.lost_at(ts), ++par.gave_up;
  else if (status != GSL_SUCCESS)
    error.store(true, std::memory_order_relaxed);
}

// ---- leapfrog ---------------------------------------------------------------------------
//
// Kick-drift-kick with a Boris kick: half the electric kick, a rotation about the magnetic
// field, half the electric kick, the rotation's rate taken at the momentum between the
// two electric halves.  The kick at a step boundary is done as two halves in the field
// sampled there: the closing half of the step before (electric half, half the rotation)
// leaves the momentum at the boundary's time, and the opening half of the step after
// (the other half of the rotation, electric half) starts from there.  So a cycle ends, and
// the next starts, with the particle's momentum at the bunch's time, and the halves of
// consecutive cycles compose into the kicks of one long cycle: the motion does not depend
// on where the cycles end.  A pure magnetic field keeps |P| exactly; the scheme is of
// second order and time-reversible.  The spin turns about the Thomas-BMT vector of the
// boundary, half a step before it and half after; the proper time runs with the drift.
// Inside a cycle, between two steps of one length, the two halves of a rotation about the
// same vector are one Boris rotation (no root), where no spin turns between them: the
// same motion to rounding, at the cost of a plain Boris pusher.

struct BoundaryField {
  StaticVector<3> E, cB;   // V/m
};

// The field at the particle's point, false where the particle is lost there.
bool sample_field(MotionParams &par, const double y[], double t, BoundaryField &f)
{
  Element::Field field;
  if (par.outside_aperture(y[0], y[1], y[2]) || !field_at(par, y[0], y[1], y[2], t, field))
    return false;
  f.E = field.first;
  f.cB = field.second * C_LIGHT;
  return true;
}

// Turns v by 2 atan(|t|) about t, |v| kept: the Boris rotation.
inline void boris_rotation(double v[3], const StaticVector<3> &t)
{
  const StaticVector<3> s = t * (2.0 / (1.0 + dot(t, t)));
  const StaticVector<3> u(v[0], v[1], v[2]);
  const StaticVector<3> u1 = u + cross(u, t);
  const StaticVector<3> u2 = u + cross(u1, s);
  v[0] = u2[0];
  v[1] = u2[1];
  v[2] = u2[2];
}

// Turns v by atan(|w|) about w (the half of a Boris rotation by 2 atan(|w|)), to first
// order v += v x w.
inline void half_rotation(double v[3], const StaticVector<3> &w)
{
  const double w2 = dot(w, w);
  if (w2 > 0.0)
    boris_rotation(v, w / (1.0 + std::sqrt(1.0 + w2)));
}

// Turns v by 2 atan(|w|) about w: both halves above in one.
inline void full_rotation(double v[3], const StaticVector<3> &w)
{
  if (dot(w, w) > 0.0)
    boris_rotation(v, w);
}

class Leapfrog {
public:
  Leapfrog() = default;
  Leapfrog(const ParticleT &p, const double y[])
    : k(p.Q / 1e9), mass(p.mass), a(p.anomalous_magnetic_moment), E(energy(y))
  {
  }

  // The closing half over dt/2 (dt the step before), ending at the boundary.
  void close(double y[], const BoundaryField &f, double dt)
  {
    electric_half(y, f, dt);
    magnetic_half(y, f, dt);
    spin_half(y, f, dt);
  }
  // The opening half over dt/2 (dt the step after), from the boundary.
  void open(double y[], const BoundaryField &f, double dt)
  {
    spin_half(y, f, dt);
    magnetic_half(y, f, dt);
    electric_half(y, f, dt);
  }
  // The closing half of a step and the opening half of the next, of the same length dt,
  // as one kick; only without spin (its halves turn about the momentum between them).
  void join(double y[], const BoundaryField &f, double dt)
  {
    electric_half(y, f, dt);
    if (!uniform_field_push::is_zero(f.cB))
      full_rotation(y + 3, f.cB * (0.5 * dt * k / E));
    electric_half(y, f, dt);
  }
  bool turns_spin() const { return !std::isnan(a); }
  // Position and proper time over dt with the momentum between the kicks.
  void drift(double y[], double dt) const
  {
    const double v = dt / E;
    for (int i = 0; i < 3; ++i)
      y[i] += y[3 + i] * v;
    y[6] -= mass * v;
  }

private:
  double k = 0.0, mass = 0.0, a = 0.0;
  double E = 0.0;   // the total energy of the momentum y[3..5]: only the electric kicks change it

  // Momenta of accelerator particles are far from where the squares would overflow.
  double energy(const double y[]) const { return std::sqrt(mass * mass + y[3] * y[3] + y[4] * y[4] + y[5] * y[5]); }

  void electric_half(double y[], const BoundaryField &f, double dt)
  {
    if (uniform_field_push::is_zero(f.E))
      return;
    const double c = 0.5 * dt * k;
    y[3] += c * f.E[0];
    y[4] += c * f.E[1];
    y[5] += c * f.E[2];
    E = energy(y);
  }
  // dP/dt = P x (k cB / E); half of the full step's Boris rotation by 2 atan(k |cB| dt / 2 E).
  void magnetic_half(double y[], const BoundaryField &f, double dt) const
  {
    if (!uniform_field_push::is_zero(f.cB))
      half_rotation(y + 3, f.cB * (0.5 * dt * k / E));
  }
  // dS/dt = S x (Q / m) Omega (Thomas-BMT), at the boundary's momentum.
  void spin_half(double y[], const BoundaryField &f, double dt) const
  {
    if (std::isnan(a))
      return;
    const double gamma = E / mass;
    const StaticVector<3> beta = StaticVector<3>(y[3], y[4], y[5]) / E;
    const StaticVector<3> Omega = f.cB * (a + 1.0 / gamma) - beta * (a * gamma / (gamma + 1.0) * dot(beta, f.cB)) -
                                  cross(beta, f.E) * (a + 1.0 / (gamma + 1.0));
    half_rotation(y + 7, Omega * (0.5 * dt * k / mass));
  }
};

// The part of step j in which the particle exists.
struct StepPart {
  Window window;
  double ta = 0.0, tb = 0.0;
  StepPart(const ParticleT &p, const MotionCycle &c, uint64_t j)
  {
    window = step_window(p, c.step_start(j), c.step_end(j), c.backward, ta, tb);
  }
};

void advance_leapfrog(ParticleT &p, const MotionCycle &c, MotionParams &par)
{
  double y[MOTION_STATE_SIZE];
  particle_to_state(p, y);
  Leapfrog leapfrog(p, y);
  const bool finite_lifetime = std::isfinite(p.lifetime), joins = !leapfrog.turns_spin();
  double lost_time = std::nan("");
  BoundaryField f;
  bool sampled = false;   // f holds the field at the start of the next step
  bool opened = false;    // the next step's opening half is done
  bool looked = false;    // `step` holds step j already
  StepPart step(p, c, 0);
  for (uint64_t j = 0; j < c.chunk; ++j) {
    look_at_step(j, par.interrupted);
    if (j != 0 && !looked)
      step = StepPart(p, c, j);
    looked = false;
    if (step.window == Window::STOP)
      break;
    if (step.window == Window::SKIP)
      continue;
    const double ta = step.ta, tb = step.tb, dt = tb - ta;
    if (!sampled && !(sampled = sample_field(par, y, ta, f))) {
      lost_time = ta;
      break;
    }
    if (!opened)
      leapfrog.open(y, f, dt);
    leapfrog.drift(y, dt);
    if (finite_lifetime && !(y[6] > 0.0)) {
      lost_time = ta;
      break;
    }
    if (!sample_field(par, y, tb, f)) {
      lost_time = tb;
      break;
    }
    opened = false;
    if (joins && j + 1 < c.chunk) {
      step = StepPart(p, c, j + 1);
      looked = true;
      opened = step.window == Window::INTEGRATE && step.ta == tb && step.tb - step.ta == dt;
    }
    if (opened)
      leapfrog.join(y, f, dt);
    else
      leapfrog.close(y, f, dt);
  }
  rethrow_failure(par);
  state_to_particle(y, p);
  if (!std::isnan(lost_time))
    p.lost_at(lost_time);
}

// The steps of a cycle as a particle that exists throughout them sees them: step j from
// ta(j) to tb(j) for j < count, as StepPart gives them; [lo, hi] is the span they cover.
class StepSchedule {
public:
  StepSchedule(const MotionCycle &c, std::atomic<bool> *interrupted) : c(c)
  {
    for (; count < c.chunk; ++count) {
      look_at_step(count, interrupted);
      const double t_j = ta(count), t_next = tb(count);
      if (t_next == t_j)
        break;
      lo = std::min({lo, t_j, t_next});
      hi = std::max({hi, t_j, t_next});
    }
  }
  uint64_t count = 0;
  double ta(uint64_t j) const { return c.step_start(j); }
  double tb(uint64_t j) const { return c.step_end(j); }
  // Whether every step is whole for p: it exists from before the first to after the last.
  bool is_whole_for(const ParticleT &p) const { return p.t0 <= lo && p.t1 >= hi; }
  // Whether the kick between steps j and j + 1 joins their halves (see advance_leapfrog).
  bool joins_after(uint64_t j, double dt) const
  {
    return j + 1 < count && ta(j + 1) == tb(j) && tb(j + 1) - ta(j + 1) == dt;
  }

private:
  const MotionCycle &c;
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
};

// The leapfrog of advance_leapfrog for a block of particles without spin that exist
// throughout the cycle: the same operations on each particle in the same order, step by
// step for the whole block, so that the volume's field is asked once per step for the
// block (one call per element instead of one per particle).  Losses drop a particle from
// the block where advance_leapfrog would stop it.
class LeapfrogBlock {
public:
  static constexpr size_t capacity = FieldBlock::capacity;

  LeapfrogBlock(MotionParams &par, const StepSchedule &steps) : par(par), steps(steps) {}

  void add(ParticleT &p)
  {
    const size_t k = n++;
    particle[k] = &p;
    particle_to_state(p, y[k]);
    leapfrog[k] = Leapfrog(p, y[k]);
    finite_lifetime[k] = std::isfinite(p.lifetime);
    lost_time[k] = std::nan("");
    live[live_count++] = k;
  }
  size_t size() const { return n; }
  ParticleT &operator[](size_t k) { return *particle[k]; }

  void advance()
  {
    bool joined = false;
    for (uint64_t j = 0; j < steps.count && live_count != 0; ++j) {
      look_at_step(j, par.interrupted);
      const double ta = steps.ta(j), tb = steps.tb(j), dt = tb - ta;
      if (j == 0)
        sample(ta);
      if (!joined)
        each([&](size_t k) { leapfrog[k].open(y[k], f[k], dt); });
      each([&](size_t k) { leapfrog[k].drift(y[k], dt); });
      drop_if([&](size_t k) { return finite_lifetime[k] && !(y[k][6] > 0.0); }, ta);
      sample(tb);
      joined = steps.joins_after(j, dt);
      if (joined)
        each([&](size_t k) { leapfrog[k].join(y[k], f[k], dt); });
      else
        each([&](size_t k) { leapfrog[k].close(y[k], f[k], dt); });
    }
  }

  // Writes the states back, the losses with their times; then passes on a field's failure.
  void finish()
  {
    for (size_t k = 0; k < n; ++k) {
      state_to_particle(y[k], *particle[k]);
      if (!std::isnan(lost_time[k]))
        particle[k]->lost_at(lost_time[k]);
    }
    rethrow_failure(par);
  }

private:
  MotionParams &par;
  const StepSchedule &steps;
  size_t n = 0, live_count = 0;
  ParticleT *particle[capacity];
  double y[capacity][MOTION_STATE_SIZE];
  Leapfrog leapfrog[capacity];
  BoundaryField f[capacity];
  bool finite_lifetime[capacity];
  double lost_time[capacity];
  size_t live[capacity];   // the particles still moving, live[0, live_count)
  FieldBlock points;

  template <class Op>
  void each(Op op)
  {
    for (size_t i = 0; i < live_count; ++i)
      op(live[i]);
  }
  // Stops, at time t, the moving particles for which `lost` holds.
  template <class Test>
  void drop_if(Test lost, double t)
  {
    size_t kept = 0;
    for (size_t i = 0; i < live_count; ++i) {
      const size_t k = live[i];
      if (lost(k))
        lost_time[k] = t;
      else
        live[kept++] = k;
    }
    live_count = kept;
  }

  // The field at time t at the moving particles, as sample_field gives it to each.
  void sample(double t)
  {
    if (!par.volume->get_aperture().lets_everything_through())
      drop_if([&](size_t k) { return par.outside_aperture(y[k][0], y[k][1], y[k][2]); }, t);
    points.n = live_count;
    for (size_t i = 0; i < live_count; ++i) {
      const double *q = y[live[i]];
      points.x[i] = q[0], points.y[i] = q[1], points.z[i] = q[2];
    }
    par.field_evaluations += live_count;
    try {
      par.volume->get_fields(points, t);
    } catch (...) {
      par.failure = std::current_exception();
      drop_if([](size_t) { return true; }, t);
      return;
    }
    size_t kept = 0;
    for (size_t i = 0; i < live_count; ++i) {
      const size_t k = live[i];
      const StaticVector<3> E(points.Ex[i], points.Ey[i], points.Ez[i]), B(points.Bx[i], points.By[i], points.Bz[i]);
      if (!is_finite(E) || !is_finite(B)) {
        lost_time[k] = t;
        continue;
      }
      f[k].E = E;
      f[k].cB = B * C_LIGHT;
      live[kept++] = k;
    }
    live_count = kept;
  }
};

void advance_analytic(ParticleT &p, const MotionCycle &c, MotionParams &par)
{
  for (uint64_t j = 0; j < c.chunk; ++j) {
    look_at_step(j, par.interrupted);
    double ta, tb;
    const Window w = step_window(p, c.step_start(j), c.step_end(j), c.backward, ta, tb);
    if (w == Window::STOP)
      return;
    if (w == Window::SKIP)
      continue;
    const double dt = tb - ta;
    Element::Field field;
    if (par.outside_aperture(p.X, p.Y, p.Z) || !field_at(par, p.X, p.Y, p.Z, ta, field)) {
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

inline bool has_finite_state(const ParticleT &p)
{
  return std::isfinite(p.X) && std::isfinite(p.Y) && std::isfinite(p.Z) && std::isfinite(p.Px) &&
         std::isfinite(p.Py) && std::isfinite(p.Pz);
}

inline void lose_if_not_finite(ParticleT &p, const ParticleT &before, const MotionCycle &c)
{
  const bool finite = has_finite_state(p);
  if (finite && (p.is_valid() || std::isfinite(p.t_lost)))
    return;
  if (!finite)
    p = before;
  p.lost_at(c.backward ? std::min(c.t, before.t1) : std::max(c.t, before.t0));
}

// The leapfrog over p[0, n): the particles without spin that exist throughout the cycle
// in blocks, the others one by one.
size_t advance_leapfrog_particles(ParticleT *p, size_t n, const MotionCycle &cycle, MotionParams &par)
{
  const StepSchedule steps(cycle, par.interrupted);
  size_t lost = 0;
  for (size_t first = 0; first < n; first += LeapfrogBlock::capacity) {
    const size_t end = std::min(n, first + LeapfrogBlock::capacity);
    LeapfrogBlock block(par, steps);
    ParticleT before[LeapfrogBlock::capacity];
    for (size_t i = first; i < end; ++i) {
      if (!p[i].is_valid())
        continue;
      if (std::isnan(p[i].anomalous_magnetic_moment) && steps.is_whole_for(p[i])) {
        before[block.size()] = p[i];
        block.add(p[i]);
        continue;
      }
      const ParticleT alone = p[i];
      advance_leapfrog(p[i], cycle, par);
      lose_if_not_finite(p[i], alone, cycle);
    }
    block.advance();
    block.finish();
    for (size_t k = 0; k < block.size(); ++k)
      lose_if_not_finite(block[k], before[k], cycle);
    for (size_t i = first; i < end; ++i)
      lost += p[i].is_valid() ? 0 : 1;
  }
  return lost;
}

} // namespace

size_t advance_volume_particles(ParticleT *p, size_t n, const MotionCycle &cycle, int algorithm,
                                gsl_odeiv2_driver *driver, MotionParams &par, std::atomic<bool> &error)
{
  par.prepare();
  if (algorithm == Parallel_ODE_Solver::LEAPFROG)
    return advance_leapfrog_particles(p, n, cycle, par);
  size_t lost = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i].is_valid()) {
      const ParticleT before = p[i];
      switch (algorithm) {
      case Parallel_ODE_Solver::ANALYTIC: advance_analytic(p[i], cycle, par); break;
      default: advance_gsl(p[i], cycle, algorithm, driver, par, error); break;
      }
      lose_if_not_finite(p[i], before, cycle);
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
