// Smoothing of nodes along an axis: a Gaussian convolution by FFT with the field taken as
// zero beyond both ends, or sweeps of neighbour averaging with fixed ends.
#include "fieldmaps/Static_Magnetic_FieldMap_1d.hh"

#include "src-numtools/GaussianConvolution.hh"
#include "src-numtools/NeighbourAveraging.hh"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

namespace {

using cplx = std::complex<double>;

// The nodes followed by n zeros: a linear, not a circular, convolution of the n nodes.
bool gaussian_smoothing(double *P, size_t n, double s)
{
  const size_t N = 2 * n;
  std::vector<cplx> D(N);
  for (size_t j = 0; j < n; ++j) D[j] = P[j];
  if (!gaussian_convolution(D, n, s))
    return false;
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
