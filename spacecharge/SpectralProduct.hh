#pragma once
// The element-wise complex product a[i] *= b[i] of two spectra on the pool: the kernel
// times the smoothing spectrum, a source times the kernel.
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <complex>
#include <cstddef>

inline void multiply_spectrum(std::complex<double> *a, const std::complex<double> *b, size_t n)
{
  parallel_for(HLV::number_of_threads, size_t(0), n, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      a[i] *= b[i];
  });
}
