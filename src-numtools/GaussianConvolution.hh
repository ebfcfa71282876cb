#pragma once
// Convolution of the 2n points of D (n nodes followed by their padding: zeros or a mirror
// image, as the caller chooses) with exp(-(j/s)^2), normalised to unit sum, through the
// process-wide plan cache.  D is left holding N times the convolution (N = 2n, the
// backward transform unnormalised); false when FFTW cannot plan the transforms.
#include "src-numtools/FFTPlanCache.hh"

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

inline bool gaussian_convolution(std::vector<std::complex<double>> &D, size_t n, double s)
{
  using cplx = std::complex<double>;
  const size_t N = 2 * n;
  std::vector<cplx> K(N), K_hat(N), D_hat(N);
  K[0] = 1.0;
  for (size_t j = 1; j <= n; ++j) {
    const double a = static_cast<double>(j) / s;
    K[j] = K[N - j] = std::exp(-a * a);
  }
  double sum = 0.0;
  for (const cplx &k : K) sum += k.real();
  for (cplx &k : K) k /= sum;
  try {
    fft_c2c(K.data(), K_hat.data(), N, FFTDirection::Forward);
    fft_c2c(D.data(), D_hat.data(), N, FFTDirection::Forward);
    for (size_t j = 0; j < N; ++j) D_hat[j] *= K_hat[j];
    fft_c2c(D_hat.data(), D.data(), N, FFTDirection::Backward);
  } catch (const std::runtime_error &) {
    return false;
  }
  return true;
}
