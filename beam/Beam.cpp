#include "beam/Beam.hh"
#include "beam/Beam_spacing.hh"

void Beam::append(Bunch6d bunch, double dt)
{
  bunch_detail::append_spaced(*this, std::move(bunch), dt, &Particle::t);
}

void Beam::append(size_t n, const Bunch6d &bunch, double dt)
{
  bunch_detail::append_spaced(*this, n, bunch, dt, &Particle::t);
}
