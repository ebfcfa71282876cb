#pragma once
// The pair of 3-D real transforms of one size, real to half spectrum (forward) and back
// (backward, which destroys its input, as FFTW's complex-to-real transforms do),
// unnormalised: both planned, or neither, under the process-wide planner lock
// (src-numtools/FFTPlanCache.hh) with HLV::number_of_threads threads.  The plans run on
// the arrays they were planned with, or on any others of their size allocated by
// fftw_malloc (fftwAllocator).
#include "core/FFTW.hh"
#include "src-numtools/fftwAllocator.hh"

#include <fftw3.h>

#include <complex>
#include <cstddef>
#include <vector>

using RealArray3d = std::vector<double, fftwAllocator<double>>;
using HalfSpectrum3d = std::vector<std::complex<double>, fftwAllocator<std::complex<double>>>;

class RealFFT3d {
public:
  RealFFT3d() = default;   // no plans until plan()
  // Plans n0 x n1 x n2 with FFTW_ESTIMATE, which reads no data, on arrays of its own.
  RealFFT3d(size_t n0, size_t n1, size_t n2);
  ~RealFFT3d() { release(); }
  RealFFT3d(const RealFFT3d &) = delete;
  RealFFT3d &operator=(const RealFFT3d &) = delete;

  // Plans between `real` (real_size() values) and `spectrum` (spectrum_size() values) with
  // FFTW's planner flags (FFTW_MEASURE overwrites both), in place of the plans held
  // before.  Returns ok().
  bool plan(size_t n0, size_t n1, size_t n2, double *real, std::complex<double> *spectrum, unsigned flags);
  void release();

  // False when FFTW could not make both plans (nothing may then be transformed).
  bool ok() const { return forward_plan != nullptr; }
  size_t real_size() const { return n0 * n1 * n2; }
  size_t spectrum_size() const { return n0 * n1 * (n2 / 2 + 1); }

  // On the arrays planned with.
  void forward() const { fftw_execute(forward_plan); }
  void backward() const { fftw_execute(backward_plan); }
  // On other arrays of the size.
  void forward(double *in, std::complex<double> *out) const;
  void backward(std::complex<double> *in, double *out) const;

private:
  size_t n0 = 0, n1 = 0, n2 = 0;
  fftw_plan forward_plan = nullptr, backward_plan = nullptr;
  HLV::FFTWPlanOwner owner;
};
