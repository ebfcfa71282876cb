#include "beam/Bunch6d.hh"
#include "beam/Bunch6d_common.hh"
#include "beam/Bunch6d_temperature.hh"
#include "beam/FrameChange.hh"

using namespace bunch_detail;

void Bunch6d::drift(double dS)
{
  check_finite_step(dS, "Bunch6d::drift()");
  for_each_alive(particles, [dS](size_t, Particle &p) { p.drift(dS); });
  S += dS;
}

void Bunch6d::kick(const MatrixNd &force, double dS) { kick(force, dS, S); }

void Bunch6d::kick(const MatrixNd &force, double dS, double S_lost)
{
  check_force_matrix(force, particles.size(), "Bunch6d::kick()");
  Particle *const p = particles.data();
  const size_t stride = size_t(force.cols());
  parallel_for(HLV::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t i0, size_t i1) {
    kick_in_blocks(p + i0, i1 - i0, force_row(force, i0), stride, dS, S_lost);
  });
}

void Bunch6d::apply_force(const MatrixNd &force, double dS)
{
  check_force_matrix(force, particles.size(), "Bunch6d::apply_force()");
  const double S_now = S;
  const double dS_m = dS / 1000.0;
  for_each_alive(particles, [&force, dS_m, S_now](size_t i, Particle &p) {
    if (!p.apply_force(force_row(force, i), dS_m))
      p.lost_at(S_now);
  });
  S += dS_m;
}

// Each alive particle is placed by R (x, y, 0) + (dx, dy, dz) with its momentum turned by
// R, then carried along its new direction back to the plane z = 0 and delayed by dt.  A
// rotation that turns the momentum away from the direction of travel (P'z of another sign
// than Pc, or zero) leaves no slopes to describe it: such a particle is marked lost.
Bunch6d Bunch6d::displaced(double dx, double dy, double dz, double dt, double a1, double a2,
                           double a3) const
{
  const Rotation R(a1 / 1000.0, a3 / 1000.0, a2 / 1000.0);
  const StaticVector<3> offset(dx, dy, dz);
  Bunch6d result;
  result.coasting_length = coasting_length;
  result.S = S;
  result.particles.reserve(get_ngood());
  for (const Particle &p : particles) {
    if (!p.is_valid())
      continue;
    Particle q = p;
    const StaticVector<3> position = R * StaticVector<3>(p.x, p.y, 0.0) + offset;
    if (!frame_change::carry_to_plane(q, position, R * p.get_Px_Py_Pz(), 0.0, dt))
      q.lost_at(S);
    result.particles.push_back(q);
  }
  return result;
}

void Bunch6d::set_lifetime(double tau)
{
  bunch_detail::set_lifetime(particles, tau);
}

void Bunch6d::set_polarization(double a, double p, double nx, double ny, double nz)
{
  set_random_polarization(particles, a, p, nx, ny, nz);
}

void Bunch6d::set_polarization(double a, const MatrixNd &spins)
{
  set_given_polarization(particles, a, spins);
}

StaticVector<3> Bunch6d::get_bunch_temperature()
{
  return bunch_temperature(particles);
}
