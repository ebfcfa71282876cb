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

#include <cstdio>
#include <fstream>
#include <string>

// The processor's model and the vector extensions the figures depend on, as one line.
inline void print_cpu()
{
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model = "unknown", flags;
  while (std::getline(cpuinfo, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    if (line.rfind("model name", 0) == 0 && model == "unknown")
      model = line.substr(colon + 2);
    if (line.rfind("flags", 0) == 0 && flags.empty())
      flags.append(" ").append(line, colon + 1).append(" ");
  }
  std::printf("CPU: %s;", model.c_str());
  for (const std::string v : {" sse4_2 ", " avx ", " avx2 ", " fma ", " avx512f "})
    if (flags.find(v) != std::string::npos)
      std::printf("%s", v.substr(0, v.size() - 1).c_str());
  std::printf("\n");
}
