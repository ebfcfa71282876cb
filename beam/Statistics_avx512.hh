#pragma once
// ExtentCollector's two passes over a block's kept values in AVX-512 instructions, eight
// values at a time: the bins, their keys and the checks in vector lanes, where one value at
// a time they took most of the selection's time.  Only where avx512_runs()
// (core/CpuFeatures.hh).  A value's bin is (order_key(value) − base) >> by for a value at
// or above floor; the values below it are left out.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace statistics_avx512 {

// Counts each value of v[0 … m−1] at or above floor in its bin of h[0 … bins−1]; the eight
// counts h[bins … bins+7] take the values left out, and are not for reading.  False at a NaN
// (h then partly counted).
bool count_bins(const double *v, size_t m, double floor, uint64_t base, int by, uint32_t *h, size_t bins);

// Appends each value of v[0 … m−1] at or above floor whose bin is bin_of_part[j] to
// parts[j], in order, through append().
void gather_bins(const double *v, size_t m, double floor, uint64_t base, int by, const size_t *bin_of_part,
                 std::vector<double> *parts);

// part.push_back(v), built for the baseline instruction set in another file: the vector's
// code that it instantiates is then never AVX-512 code that the linker could hand to every
// other caller.
void append(std::vector<double> &part, double v);

} // namespace statistics_avx512
