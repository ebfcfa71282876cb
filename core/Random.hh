#pragma once
// The global random-number engine: one of six standard engines, selected by name.
// Draw only on the thread that drives the computation; parallel-loop bodies seed
// their own per-thread generators from rng_get_value() before the loop.
#include <cstdint>
#include <random>
#include <variant>

namespace HLV {

using RandomEngine = std::variant<std::mt19937, std::ranlux24_base, std::ranlux48_base,
                                  std::ranlux24, std::ranlux48, std::knuth_b>;

extern RandomEngine rng;

void rng_set(const char *name);
const char *rng_get();
void rng_set_seed(unsigned long seed);
uint64_t rng_get_value();
double rng_uniform(double a, double b);
double rng_exponential(double mean);
double rng_gaussian(double sigma);

} // namespace HLV
