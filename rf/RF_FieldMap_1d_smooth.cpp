// Smoothing of the on-axis RF map, always from the nodes given to the constructor: a
// Gaussian convolution by FFT over the nodes followed by their mirror image (s > 0), or
// sweeps of neighbour averaging with fixed ends (s < 0).
#include "rf/RF_FieldMap_1d.hh"

#include "core/Messages.hh"
#include "src-numtools/GaussianConvolution.hh"
#include "src-numtools/NeighbourAveraging.hh"

#include <cmath>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

namespace {

using cplx = std::complex<double>;

// The nodes followed by their mirror image; false when FFTW cannot plan the transforms.
bool gaussian_smoothing(const cplx *P, size_t n, double s, cplx *out)
{
  const size_t N = 2 * n;
  std::vector<cplx> D(N);
  for (size_t j = 0; j < n; ++j) D[j] = D[N - 1 - j] = P[j];
  if (!gaussian_convolution(D, n, s))
    return false;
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
