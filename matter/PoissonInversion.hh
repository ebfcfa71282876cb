#pragma once
// A Poisson number of small mean mu from one uniform deviate u, by inversion of its
// distribution; at most `cap`, since rounding may leave the summed probabilities a little
// below 1.
#include <cmath>
#include <cstdint>

inline uint64_t poisson_by_inversion(double u, double mu, uint64_t cap)
{
  double p = std::exp(-mu), sum = p;
  uint64_t k = 0;
  while (u > sum && k < cap)
    ++k, p *= mu / double(k), sum += p;
  return k;
}
