#pragma once
// The global random-number engine: one of six standard engines, selected by name.
// Every function below holds the engine's lock while it runs, so threads may share the
// engine; a caller that wants a run of draws in one piece (a seeded bunch that comes out
// the same whatever other threads draw) holds rng_lock() around the run.  Parallel-loop
// bodies never draw from it: they seed their own per-thread generators from
// rng_get_value() before the loop.
#include <cstdint>
#include <mutex>
#include <random>
#include <variant>

namespace HLV {

using RandomEngine = std::variant<std::mt19937, std::ranlux24_base, std::ranlux48_base,
                                  std::ranlux24, std::ranlux48, std::knuth_b>;

extern RandomEngine rng;   // mt19937 with seed 5489 at load; use it through the functions below

// The engine's lock (recursive: the functions below take it again).
std::unique_lock<std::recursive_mutex> rng_lock();

// Selects an engine by its exact name ("mt19937", "ranlux24_base", "ranlux48_base",
// "ranlux24", "ranlux48", "knuth_b"), default-constructed (also when it is the active
// one); any other name prints "unknown random number generator '<name>'" on error().
void rng_set(const char *name);
const char *rng_get();                   // the active engine's name, or "unknown"
void rng_set_seed(unsigned long seed);   // the active engine's standard one-value seeding
uint64_t rng_get_value();                // the next raw output of the active engine
// Variates built on the canonical draw u in [0, 1) of ceil(53 / log2 R) raw outputs.
// A degenerate argument (a == b, mean 0, sigma 0) returns at once without drawing.
double rng_uniform(double a, double b);  // a + (b - a) u
double rng_exponential(double mean);     // -ln(1 - u) / (1 / mean)
double rng_gaussian(double sigma);       // Marsaglia's polar method, no cached variate

} // namespace HLV
