#include "core/EffectRng.hh"

#include "core/Random.hh"

#include <algorithm>
#include <cmath>

double EffectRng::Stream::normal()
{
  double x, y, r2;
  do {
    x = 2.0 * uniform() - 1.0;
    y = 2.0 * uniform() - 1.0;
    r2 = x * x + y * y;
  } while (!(r2 < 1.0) || r2 == 0.0);
  return x * std::sqrt(-2.0 * std::log(r2) / r2);
}

void EffectRng::reseed(size_t chunks)
{
  count = std::max<size_t>(chunks, 1);
  if (streams.size() < count)
    streams.resize(count);
  const auto lock = HLV::rng_lock();
  for (size_t k = 0; k < count; ++k)
    streams[k].seed(static_cast<uint32_t>(HLV::rng_get_value()));
}
