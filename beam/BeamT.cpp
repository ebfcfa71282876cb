#include "beam/BeamT.hh"
#include "beam/Beam_spacing.hh"

BeamT::BeamT(const Beam &beam)
{
  reserve(beam.size());
  for (const Bunch6d &bunch : beam)
    emplace_back(bunch);
}

BeamT::BeamT(const Beam &beam, const Frame &frame, bool backward)
{
  reserve(beam.size());
  for (const Bunch6d &bunch : beam)
    append(Bunch6dT(bunch, frame, backward), 0.0);
}

void BeamT::append(Bunch6dT bunch, double dz)
{
  bunch_detail::append_spaced(*this, std::move(bunch), dz, &ParticleT::Z);
}

void BeamT::append(size_t n, const Bunch6dT &bunch, double dz)
{
  // The bunch may be one of this train's, which growing the train moves.
  const Bunch6dT original(bunch);
  for (size_t i = 0; i < n; ++i)
    append(original, dz);
}
