#pragma once
// A pair of 3-D real-to-complex and complex-to-real transforms of one size, planned once
// (FFTW_ESTIMATE, under the process-wide planner lock, with HLV::number_of_threads
// threads) and run on any arrays of that size allocated by fftw_malloc.  Unnormalised.
#include "core/FFTW.hh"

#include <fftw3.h>

#include <complex>
#include <cstddef>
#include <vector>

#include "src-numtools/fftwAllocator.hh"

using RealArray3d = std::vector<double, fftwAllocator<double>>;
using HalfSpectrum3d = std::vector<std::complex<double>, fftwAllocator<std::complex<double>>>;

class RealFFT3d {
public:
  RealFFT3d(size_t n0, size_t n1, size_t n2);
  ~RealFFT3d();
  RealFFT3d(const RealFFT3d &) = delete;
  RealFFT3d &operator=(const RealFFT3d &) = delete;

  // False when FFTW could not make both plans (nothing may then be transformed).
  bool ok() const { return forward_plan != nullptr && backward_plan != nullptr; }
  size_t real_size() const { return n0 * n1 * n2; }
  size_t spectrum_size() const { return n0 * n1 * (n2 / 2 + 1); }

  void forward(double *in, std::complex<double> *out) const;
  // Destroys its input, as FFTW's complex-to-real transforms do.
  void backward(std::complex<double> *in, double *out) const;

private:
  size_t n0, n1, n2;
  fftw_plan forward_plan = nullptr, backward_plan = nullptr;
  HLV::FFTWPlanOwner owner;
};
