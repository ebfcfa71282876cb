#include "element/UserElement.hh"

#include "core/Messages.hh"
#include "element/FiniteSteps.hh"

#include <vector>

namespace {

// A particle that the script leaves with a coordinate that is not finite, alive or lost by
// the script itself, is lost where it entered (S, element-local m), with the state it
// entered with while the script kept the bunch's particles in their places.
void lose_non_finite(Bunch6d &bunch, const std::vector<Particle> &before, double S)
{
  auto &particles = bunch.get_particles();
  const bool in_place = particles.size() == before.size();
  for (size_t i = 0; i < particles.size(); ++i) {
    Particle &p = particles[i];
    if (has_finite_coordinates(p) || !(p.is_valid() || (in_place && before[i].is_valid())))
      continue;
    if (in_place)
      p = before[i];
    p.lost_at(S);
  }
}

} // namespace

TransportTable UserElement::track_beam(Beam &beam, bool backward)
{
  std::vector<Particle> before;
  for (Bunch6d &bunch : beam) {
    const auto &particles = bunch.get_particles();
    before.assign(particles.begin(), particles.end());
    if (backward) {
      btrack(bunch);
      lose_non_finite(bunch, before, length);
      bunch.S -= length;
    } else {
      track(bunch);
      lose_non_finite(bunch, before, 0.0);
      bunch.S += length;
    }
  }
  return TransportTable();
}

void UserElement::track(Bunch6d &)
{
  HLV::error() << "track(Bunch6d) must be overridden in UserElement subclass\n";
}

void UserElement::btrack(Bunch6d &)
{
  HLV::error() << "btrack(Bunch6d) must be overridden in UserElement subclass\n";
}
