/*
 * Plans FFTW's forward and backward transforms of one 3-D size as a pair, dropping any plans held
 * before, and runs them without taking a lock; running them needs ok() to be true.
 */
#include "src-numtools/RealFFT3d.hh"

#include "core/Settings.hh"
#include "src-numtools/FFTPlanCache.hh"

#include <climits>
#include <mutex>

namespace {

// FFTW's planner takes sizes as int.
bool plannable(size_t a, size_t b, size_t c)
{
  return a != 0 && b != 0 && c != 0 && a <= INT_MAX && b <= INT_MAX && c <= INT_MAX;
}

} // namespace

RealFFT3d::RealFFT3d(size_t a, size_t b, size_t c) : n0(a), n1(b), n2(c)
{
  if (!plannable(a, b, c))
    return;
  // These arrays die with the constructor, so its plans serve only the overloads that are handed
  // arrays.
  RealArray3d real(real_size());
  HalfSpectrum3d spectrum(spectrum_size());
  plan(a, b, c, real.data(), spectrum.data(), FFTW_ESTIMATE);
}

bool RealFFT3d::plan(size_t a, size_t b, size_t c, double *real, std::complex<double> *spectrum, unsigned flags)
{
  // Comes before the planner scope opens, since release() locks the planner mutex itself.
  release();
  n0 = a, n1 = b, n2 = c;
  if (!plannable(a, b, c))
    return false;
  const int d0 = static_cast<int>(a), d1 = static_cast<int>(b), d2 = static_cast<int>(c);
  auto *hat = reinterpret_cast<fftw_complex *>(spectrum);
  FFTWPlannerScope planner(HLV::number_of_threads);
  forward_plan = fftw_plan_dft_r2c_3d(d0, d1, d2, real, hat, flags);
  if (forward_plan)
    backward_plan = fftw_plan_dft_c2r_3d(d0, d1, d2, hat, real, flags);
  // ok() looks at forward_plan alone, so a forward plan without its partner must not stay.
  if (!backward_plan && forward_plan) {
    fftw_destroy_plan(forward_plan);
    forward_plan = nullptr;
  }
  return ok();
}

void RealFFT3d::release()
{
  std::lock_guard<std::mutex> planner(fftw_planner_mutex());
  if (backward_plan)
    fftw_destroy_plan(backward_plan);
  if (forward_plan)
    fftw_destroy_plan(forward_plan);
  forward_plan = backward_plan = nullptr;
}

void RealFFT3d::forward(double *in, std::complex<double> *out) const
{
  fftw_execute_dft_r2c(forward_plan, in, reinterpret_cast<fftw_complex *>(out));
}

// Forward then backward on 4 x 4 x 6 gives the input times 96.
void RealFFT3d::backward(std::complex<double> *in, double *out) const
{
  fftw_execute_dft_c2r(backward_plan, reinterpret_cast<fftw_complex *>(in), out);
}
