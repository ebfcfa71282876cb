#include "beam/Beam.hh"
#include "beam/Beam_spacing.hh"

void Beam::append(Bunch6d bunch, double dt)
{
  bunch_detail::append_spaced(*this, std::move(bunch), dt, &Particle::t);
}

void Beam::append(size_t n, const Bunch6d &bunch, double dt)
{
  // The bunch may be one of this train's, which growing the train moves.
  const Bunch6d original(bunch);
  for (size_t i = 0; i < n; ++i)
    append(original, dt);
}
