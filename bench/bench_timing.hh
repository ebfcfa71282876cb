#pragma once
// The one timing rule of the C++ benchmarks: the median over `rounds` batches of the time
// of one call (each batch runs `calls` calls), in seconds.  The median keeps one noisy
// batch from moving the figure.
#include <algorithm>
#include <chrono>
#include <vector>

template <typename F>
double median_seconds_per_call(F f, int rounds, int calls = 1)
{
  std::vector<double> t;
  t.reserve(rounds);
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
      f();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls);
  }
  std::nth_element(t.begin(), t.begin() + rounds / 2, t.end());
  return t[rounds / 2];
}
