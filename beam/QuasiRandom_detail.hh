#pragma once
// The pieces of qrand that the bunch generator uses to make Halton points tile by tile on
// its own threads.  Kept out of the public header: they write through a raw pointer with
// no bounds the caller could check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The sequence that qrand uses for `name`: the name itself, or "halton" after the error
// line that qrand writes for a name it does not know.
std::string qrand_sequence(const std::string &name);

// The bases of the first M dimensions of the Halton sequence: the first M primes.
std::vector<uint32_t> halton_bases(size_t M);

// Points i0+1 … i1 of the Halton sequence in base b, written to out[0], out[stride], …:
// rows i0 … i1−1 of the column of qrand(N, M, "halton") whose base is b, bit for bit.  A
// point depends only on its index, so any range can be made on any thread.
void halton_points(uint32_t b, size_t i0, size_t i1, double *out, size_t stride);
