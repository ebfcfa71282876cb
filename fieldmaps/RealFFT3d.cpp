/*
 * Plans both directions on scratch arrays that die with the constructor, then runs the plans on
 * the caller's arrays through FFTW's new-array execute calls. Execution takes no lock, since only
 * making and destroying plans touches the planner's shared state. ok() must hold before either
 * transform, because a refused size leaves both plans null.
 */
#include "fieldmaps/RealFFT3d.hh"

#include "core/Settings.hh"
#include "src-numtools/FFTPlanCache.hh"

#include <algorithm>
#include <climits>
#include <mutex>

RealFFT3d::RealFFT3d(size_t n0, size_t n1, size_t n2) : n0(n0), n1(n1), n2(n2)
{
  // FFTW takes int sizes, so a larger one would not survive the casts below.
  if (n0 == 0 || n1 == 0 || n2 == 0 || n0 > INT_MAX || n1 > INT_MAX || n2 > INT_MAX)
    return;
  // Planning with FFTW_ESTIMATE reads no data, but needs arrays of the right alignment.
  RealArray3d real(real_size());
  HalfSpectrum3d spectrum(spectrum_size());
  double *r = real.data();
  fftw_complex *c = reinterpret_cast<fftw_complex *>(spectrum.data());
  std::lock_guard<std::mutex> lock(fftw_planner_mutex());
  // The planner's thread count is process-wide, so it is restored before the lock is released.
  const int previous = fftw_planner_nthreads();
  fftw_plan_with_nthreads(static_cast<int>(std::clamp<size_t>(HLV::number_of_threads, 1, INT_MAX)));
  const int a = static_cast<int>(n0), b = static_cast<int>(n1), d = static_cast<int>(n2);
  forward_plan = fftw_plan_dft_r2c_3d(a, b, d, r, c, FFTW_ESTIMATE);
  if (forward_plan)
    backward_plan = fftw_plan_dft_c2r_3d(a, b, d, c, r, FFTW_ESTIMATE);
  fftw_plan_with_nthreads(previous);
}

RealFFT3d::~RealFFT3d()
{
  std::lock_guard<std::mutex> lock(fftw_planner_mutex());
  if (backward_plan)
    fftw_destroy_plan(backward_plan);
  if (forward_plan)
    fftw_destroy_plan(forward_plan);
}

void RealFFT3d::forward(double *in, std::complex<double> *out) const
{
  fftw_execute_dft_r2c(forward_plan, in, reinterpret_cast<fftw_complex *>(out));
}

void RealFFT3d::backward(std::complex<double> *in, double *out) const
{
  fftw_execute_dft_c2r(backward_plan, reinterpret_cast<fftw_complex *>(in), out);
}
