/*
 * Stores a copy of the passing beam, whole or filtered bunch by bunch, in place of the last
 * record, after fixing the reference time if it is unset.
 */
#include "magnets/Screen.hh"

#include "beam/ParticleSelector.hh"
#include "element/TransportTable.hh"

#include <cmath>

HLV_VISITED_AS_ELEMENT(Screen)

TransportTable Screen::track_beam(Beam &beam, bool)
{
  // An empty beam leaves the last record and t0 untouched.
  if (beam.empty())
    return TransportTable();
  // A particle whose state is not finite is lost alone and sets no reference time.
  if (t0_is_unset())
    set_t0(beam.front().get_t_mean(FiniteSelector()));
  // Without limits, lost particles are copied too; the loop below drops them.
  if (std::isinf(half_width) && std::isinf(half_height) && std::isinf(half_time_window)) {
    record.set(beam);
    return TransportTable();
  }
  const double t_ref = get_t0();
  Beam kept;
  // A bunch with no particle inside still gets an entry, so indices match the incoming beam.
  for (const auto &bunch : beam) {
    std::vector<Particle> inside;
    for (const auto &p : bunch.get_particles())
      if (p.is_valid() && std::fabs(p.x) <= half_width && std::fabs(p.y) <= half_height &&
          std::fabs(p.t - t_ref) <= half_time_window)
        inside.push_back(p);
    Bunch6d recorded;
    recorded.append(inside);
    recorded.S = bunch.S;
    kept.push_back(std::move(recorded));
  }
  record.set(std::move(kept));
  return TransportTable();
}

Bunch6d Screen::get_bunch() const
{
  const Beam beam = record.get();
  return beam.empty() ? Bunch6d() : beam.front();
}
