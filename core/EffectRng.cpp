/*
 * Draws normal deviates and seeds the per-chunk generators from the global engine.
 */
#include "core/EffectRng.hh"

#include "core/Random.hh"

#include <algorithm>
#include <cmath>

double EffectRng::Stream::normal()
{
  double a, b;
  polar_normal_pair(*this, a, b);
  return a;
}

void EffectRng::reseed(size_t chunks)
{
  // After 8 chunks, a call with 4 reseeds only streams 0 to 3.
  count = std::max<size_t>(chunks, 1);
  if (streams.size() < count)
    streams.resize(count);
  const auto lock = HLV::rng_lock();
  for (size_t k = 0; k < count; ++k)
    streams[k].seed(static_cast<uint32_t>(HLV::rng_get_value()));
}
