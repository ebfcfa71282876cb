#include "volume/VolumeCrossings.hh"

#include <gsl/gsl_errno.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// The record of the state y at time tau, in the plane's coordinates.
Particle on_plane(const ParticleT &p, const double y[MOTION_STATE_SIZE], double tau, const Frame &plane)
{
  const StaticVector<3> X = StaticVector<3>(y[0], y[1], y[2]) / plane;
  const StaticVector<3> P = StaticVector<3>(y[3], y[4], y[5]) / plane.rotation;
  Particle r;
  r.mass = p.mass;
  r.Q = p.Q;
  r.N = p.N;
  r.x = X[0];
  r.y = X[1];
  r.xp = 1000.0 * P[0] / P[2];
  r.yp = 1000.0 * P[1] / P[2];
  r.t = tau;
  r.Pc = norm(P);
  r.lifetime = std::isfinite(p.lifetime) ? y[6] : p.lifetime;
  r.set_id(p.get_id());
  r.set_pdg_id(p.get_pdg_id());
  r.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const StaticVector<3> S = StaticVector<3>(y[7], y[8], y[9]) / plane.rotation;
    r.Sx = S[0];
    r.Sy = S[1];
    r.Sz = S[2];
  }
  return r;
}

} // namespace

bool refine_onto_plane(const ParticleT &p, double t, const Frame &plane, double h, gsl_odeiv2_driver *driver,
                       MotionParams &par, Particle &record)
{
  par.take(p);
  double y[MOTION_STATE_SIZE];
  particle_to_state(p, y);
  double tau = p.is_valid() ? t : p.t_lost;
  for (int iteration = 0; iteration < MAX_REFINEMENTS; ++iteration) {
    const double z = local_z(plane, y[0], y[1], y[2]);
    const double E = hypot4(p.mass, y[3], y[4], y[5]);
    const double beta_z = (StaticVector<3>(y[3] / E, y[4] / E, y[5] / E) / plane.rotation)[2];
    if (!(beta_z != 0.0) || !std::isfinite(z)) {
      if (iteration == 0)
        return false;
      break;
    }
    const double delta = -z / beta_z;
    const double sigma = std::copysign(std::min(std::fabs(h), std::fabs(delta)), delta);
    if (sigma == 0.0)
      break;
    gsl_odeiv2_driver_reset_hstart(driver, sigma);
    const int status = gsl_odeiv2_driver_apply(driver, &tau, tau + sigma, y);
    if (par.failure)
      std::rethrow_exception(std::exchange(par.failure, nullptr));
    if (status != GSL_SUCCESS) {
      gsl_odeiv2_driver_reset(driver);
      break;
    }
    if (std::fabs(sigma) * 1e4 <= std::fabs(h))
      break;
  }
  record = on_plane(p, y, tau, plane);
  return true;
}

void set_side_marks(const ParticleT *p, size_t i0, size_t i1, const Frame &plane, int8_t *marks)
{
  for (size_t i = i0; i < i1; ++i)
    marks[i] = !p[i].is_valid() ? 0 : local_z(plane, p[i].X, p[i].Y, p[i].Z) >= 0.0 ? 1 : -1;
}

Bunch6d bunch_from_crossing_records(CrossingList &records, double S)
{
  std::sort(records.begin(), records.end(),
            [](const CrossingRecord &a, const CrossingRecord &b) { return a.index < b.index; });
  Bunch6d bunch(records.size());
  for (size_t i = 0; i < records.size(); ++i)
    bunch.get_particle(i) = records[i].particle;
  bunch.S = S;
  return bunch;
}
