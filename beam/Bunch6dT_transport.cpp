/*
 * Advances a bunch in time and applies forces, rigid displacements and decay or spin settings to
 * its particles. drift and apply_force move the bunch clock t, whereas kick changes momenta only
 * and leaves the clock to a separate drift. Force rows are matched to particles by index, so the
 * particle order must not change between computing a force and applying it.
 */
#include "beam/Bunch6dT.hh"
#include "beam/Bunch6d_common.hh"
#include "beam/Bunch6d_temperature.hh"

#include <cmath>

using namespace bunch_detail;

void Bunch6dT::drift(double dt)
{
  check_finite_step(dt, "Bunch6dT::drift()");
  for_each_alive(particles, [dt](size_t, ParticleT &p) { p.drift(dt); });
  t += dt;
}

void Bunch6dT::kick(const MatrixNd &force, double dt, const ParticleSelector &selector)
{
  check_force_matrix(force, particles.size(), "Bunch6dT::kick()");
  const double t_now = t;
  for_each_selected(particles, selector, [&force, dt, t_now](size_t i, ParticleT &p) {
    const double *F = force_row(force, i);
    // A loss row marks the particle as lost at the current time instead of kicking it.
    if (is_loss_row(F)) {
      p.lost_at(t_now);
      return;
    }
    // With dt in mm/c, the 1000 converts it to m/c: a force of 10 over dt = 50 adds 0.5.
    p.Px += F[0] * dt / 1000.0;
    p.Py += F[1] * dt / 1000.0;
    p.Pz += F[2] * dt / 1000.0;
  });
}

// The alive particles that the selector accepts take the full force step.
void Bunch6dT::apply_force(const MatrixNd &force, double dt, const ParticleSelector &selector)
{
  check_force_matrix(force, particles.size(), "Bunch6dT::apply_force()");
  const double t_now = t;
  for_each_selected(particles, selector, [&force, dt, t_now](size_t i, ParticleT &p) {
    // A failed step loses the particle at the time the step began, as t advances only after the
    // loop.
    if (p.is_valid() && !p.apply_force(force_row(force, i), dt))
      p.lost_at(t_now);
  });
  t += dt;
}

Bunch6dT Bunch6dT::displaced(double dx, double dy, double dz, double dt, double a1, double a2,
                             double a3) const
{
  const Rotation R(a1 / 1000.0, a3 / 1000.0, a2 / 1000.0);
  const StaticVector<3> offset(dx, dy, dz);
  Bunch6dT result;
  result.coasting_length = coasting_length;
  result.t = t + dt;
  result.particles.reserve(get_ngood());
  for (const ParticleT &p : particles) {
    if (!p.is_valid())
      continue;
    ParticleT q = p;
    // Rotates about the origin, not the bunch centre, and then shifts; momenta are only rotated.
    // Lost particles were skipped, so indices can differ from the source bunch.
    set_position_momentum(q, R * StaticVector<3>(p.X, p.Y, p.Z) + offset, R * p.get_Px_Py_Pz());
    result.particles.push_back(q);
  }
  return result;
}

void Bunch6dT::set_lifetime(double tau)
{
  bunch_detail::set_lifetime(particles, tau);
}

void Bunch6dT::set_polarization(double a, double p, double nx, double ny, double nz)
{
  set_random_polarization(particles, a, p, nx, ny, nz);
}

void Bunch6dT::set_polarization(double a, const MatrixNd &spins)
{
  set_given_polarization(particles, a, spins);
}

StaticVector<3> Bunch6dT::get_bunch_temperature()
{
  return bunch_temperature(particles);
}
