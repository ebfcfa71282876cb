/*
 * Keeps one process-wide random engine in a variant and turns its raw outputs into uniform,
 * exponential and normal variates. Public calls take the recursive lock, then visit whichever
 * engine is active; the variates share one canonical draw, so a sequence depends on engine, seed
 * and the order of calls.
 */
#include "core/Random.hh"
#include "core/Messages.hh"

#include <cmath>
#include <cstring>
#include <limits>

namespace HLV {

RandomEngine rng{std::in_place_index<0>};

namespace {

std::recursive_mutex rng_mutex;

// Indexed by the variant's alternative number, so the order must match RandomEngine.
const char *const engine_names[] = {"mt19937", "ranlux24_base", "ranlux48_base",
                                    "ranlux24", "ranlux48", "knuth_b"};

template <size_t I = 0>
bool select_engine(const char *name)
{
  if constexpr (I < std::variant_size_v<RandomEngine>) {
    if (std::strcmp(name, engine_names[I]) == 0) {
      // Rebuilds the engine even if it is already active, which restarts its default sequence.
      rng.emplace<I>();
      return true;
    }
    return select_engine<I + 1>(name);
  } else {
    return false;
  }
}

// A uniform draw in [0, 1) built from k = ceil(53 / log2 R) raw outputs, as the
// standard generate_canonical does, so that sequences match other implementations.
template <typename Engine>
double canonical(Engine &e)
{
  using R = typename Engine::result_type;
  const long double range = static_cast<long double>(Engine::max() - Engine::min()) + 1.0L;
  const double r = static_cast<double>(range);
  const size_t bits = static_cast<size_t>(std::log2(range));
  // Rounded up: mt19937 has 32 bits, so (53 + 31) / 32 gives 2 outputs; a 24-bit engine needs 3.
  const size_t k = std::max<size_t>(1, (53 + bits - 1) / bits);
  double sum = 0.0, mult = 1.0;
  for (size_t i = 0; i < k; ++i) {
    sum += static_cast<double>(static_cast<R>(e() - Engine::min())) * mult;
    mult *= r;
  }
  // The division can round up to 1.0, so the result is pulled just below it.
  double u = sum / mult;
  if (u >= 1.0)
    u = std::nextafter(1.0, 0.0);
  return u;
}

// Takes no lock itself; callers must already hold it.
double draw()
{
  return std::visit([](auto &e) { return canonical(e); }, rng);
}

} // namespace

std::unique_lock<std::recursive_mutex> rng_lock()
{
  return std::unique_lock<std::recursive_mutex>(rng_mutex);
}

void rng_set(const char *name)
{
  auto lock = rng_lock();
  if (name == nullptr || !select_engine(name))
    error() << "unknown random number generator '" << (name ? name : "") << "'\n";
}

const char *rng_get()
{
  auto lock = rng_lock();
  const size_t i = rng.index();
  return i < std::size(engine_names) ? engine_names[i] : "unknown";
}

void rng_set_seed(unsigned long seed)
{
  auto lock = rng_lock();
  std::visit([seed](auto &e) { e.seed(static_cast<typename std::decay_t<decltype(e)>::result_type>(seed)); }, rng);
}

uint64_t rng_get_value()
{
  auto lock = rng_lock();
  return std::visit([](auto &e) { return static_cast<uint64_t>(e()); }, rng);
}

double rng_uniform(double a, double b)
{
  if (a == b)
    return a;
  auto lock = rng_lock();
  const double u = draw();
  return a + (b - a) * u;
}

double rng_exponential(double x)
{
  if (x == 0.0)
    return 0.0;
  const double lambda = 1.0 / x;
  auto lock = rng_lock();
  // As the draw stays below 1, the logarithm's argument is never 0.
  return -std::log(1.0 - draw()) / lambda;
}

double rng_gaussian(double sigma)
{
  if (sigma == 0.0)
    return 0.0;
  double x, y, r2;
  auto lock = rng_lock();
  // Rejects points outside the unit circle, and the origin, where log(r2) / r2 breaks down. The
  // number of draws used therefore varies from call to call.
  do {
    x = 2.0 * draw() - 1.0;
    y = 2.0 * draw() - 1.0;
    r2 = x * x + y * y;
  } while (r2 > 1.0 || r2 == 0.0);
  return y * std::sqrt(-2.0 * std::log(r2) / r2) * sigma;
}

} // namespace HLV
