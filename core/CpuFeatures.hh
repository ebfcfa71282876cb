#pragma once
// What the processor offers beyond the baseline instruction set, asked once.

// Whether it runs the kernels written in AVX-512 instructions (its F, DQ, VL and BW sets,
// and popcnt), which are called only then.
inline bool avx512_runs()
{
  static const bool runs = (__builtin_cpu_init(), true) && __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("popcnt");
  return runs;
}
