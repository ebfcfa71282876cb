/*
 * Supplies the selector overloads for both bunch types, which forward to the template with no
 * transform, and the reference time for Bunch6d.
 */
#include "spacecharge/ChangeCoordinates.hh"

#include "beam/Bunch6d_common.hh"

#include <cmath>

void ChangeCoordinates::change_reference_frame(const Bunch6d &bunch, const StaticVector<3> &beta,
                                               const ParticleSelector &selector)
{
  change_reference_frame(bunch, beta, selector, Identity());
}

void ChangeCoordinates::change_reference_frame(const Bunch6dT &bunch, const StaticVector<3> &beta,
                                               const ParticleSelector &selector)
{
  change_reference_frame(bunch, beta, selector, Identity());
}

double ChangeCoordinates::common_time(const Bunch6d &bunch)
{
  const double t = bunch.get_t_mean();
  if (std::isfinite(t))
    return t;
  // A finite product N t implies that both factors are finite, so one test guards both sums.
  bunch_detail::KahanSum Nt, N;
  for (const Particle &p : bunch.get_particles())
    if (p.is_valid() && std::isfinite(p.N * p.t)) {
      Nt.add(p.N * p.t);
      N.add(p.N);
    }
  // Without usable particles the weight is 0, and time 0 replaces 0/0.
  return N.sum == 0.0 ? 0.0 : Nt.sum / N.sum;
}
