// Smoothing of the on-axis RF map, always from the nodes given to the constructor: a
// Gaussian convolution by FFT over the nodes followed by their mirror image (s > 0), or
// sweeps of neighbour averaging with fixed ends (s < 0).
#include "rf/RF_FieldMap_1d.hh"

#include "core/Messages.hh"
#include "src-numtools/FFTPlanCache.hh"
#include "src-numtools/NeighbourAveraging.hh"

#include <cmath>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

namespace {

using cplx = std::complex<double>;

// Convolution with exp(-(j/s)^2), normalised to unit sum, on 2n points: the nodes and
// their mirror image.  The transforms go through the process-wide plan cache; false when
// FFTW cannot plan them.
bool gaussian_smoothing(const cplx *P, size_t n, double s, cplx *out)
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
  for (size_t j = 0; j < n; ++j) D[j] = D[N - 1 - j] = P[j];
  try {
    fft_c2c(K.data(), K_hat.data(), N, FFTDirection::Forward);
    fft_c2c(D.data(), D_hat.data(), N, FFTDirection::Forward);
    for (size_t j = 0; j < N; ++j) D_hat[j] *= K_hat[j];
    fft_c2c(D_hat.data(), D.data(), N, FFTDirection::Backward);
  } catch (const std::runtime_error &) {
    return false;
  }
  for (size_t j = 0; j < n; ++j) out[j] = D[j] / static_cast<double>(N);
  return true;
}

} // namespace

template <typename MESH>
void RF_FieldMap_1d<MESH>::set_smooth(double s)
{
  MESH smoothed(Ez_orig);
  const size_t n = smoothed.size();
  if (s > 0.0 && n > 0) {
    if (!gaussian_smoothing(Ez_orig.data(), n, s, smoothed.data())) {
      HLV::error() << "RF_FieldMap_1d::set_smooth(): FFTW cannot plan the transforms; the map is left as it was\n";
      return;
    }
  } else if (s <= -1.0) {
    neighbour_averaging_sweeps(smoothed.data(), n, std::floor(-s));
  }
  Ez = std::move(smoothed);
}

template void RF_FieldMap_1d<ComplexMesh1d_LINT>::set_smooth(double);
template void RF_FieldMap_1d<ComplexMesh1d_CINT>::set_smooth(double);
