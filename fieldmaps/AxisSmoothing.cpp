// Smoothing of nodes along an axis: a Gaussian convolution by FFT with the field taken as
// zero beyond both ends, or sweeps of neighbour averaging with fixed ends.
#include "fieldmaps/Static_Magnetic_FieldMap_1d.hh"

#include "src-numtools/FFTPlanCache.hh"
#include "src-numtools/NeighbourAveraging.hh"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

namespace {

using cplx = std::complex<double>;

// Convolution with exp(-(j/s)^2) normalised to unit sum over the 2n points of the zero-
// padded nodes: a linear, not a circular, convolution of the n nodes.
bool gaussian_smoothing(double *P, size_t n, double s)
{
  const size_t N = 2 * n;
  std::vector<cplx> K(N), D(N), K_hat(N), D_hat(N);
  K[0] = 1.0;
  for (size_t j = 1; j <= n; ++j) {
    const double a = static_cast<double>(j) / s;
    K[j] = K[N - j] = std::exp(-a * a);
  }
  double sum = 0.0;
  for (const cplx &k : K) sum += k.real();
  for (cplx &k : K) k /= sum;
  for (size_t j = 0; j < n; ++j) D[j] = P[j];
  try {
    fft_c2c(K.data(), K_hat.data(), N, FFTDirection::Forward);
    fft_c2c(D.data(), D_hat.data(), N, FFTDirection::Forward);
    for (size_t j = 0; j < N; ++j) D_hat[j] *= K_hat[j];
    fft_c2c(D_hat.data(), D.data(), N, FFTDirection::Backward);
  } catch (const std::runtime_error &) {
    return false;
  }
  for (size_t j = 0; j < n; ++j) P[j] = D[j].real() / static_cast<double>(N);
  return true;
}

} // namespace

bool smooth_axis_nodes(double *P, size_t n, double s)
{
  if (s > 0.0 && n > 0)
    return gaussian_smoothing(P, n, s);
  if (s <= -1.0)
    neighbour_averaging_sweeps(P, n, std::floor(-s));
  return true;
}
