// Smoothing of the 3-D RF map: each field component is convolved with a normalised
// Gaussian by 3-D FFTs on a grid twice the map's size along each axis, holding the
// component and its mirror images, so that the map's faces act as mirror planes.  NaN
// nodes (lost-particle markers) enter as 0 and stay NaN.
#include "rf/RF_FieldMap.hh"

#include "core/FFTW.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "src-numtools/FFTPlanCache.hh"

#include <fftw3.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace {

using cplx = std::complex<double>;

// Memory from fftw_alloc_complex has to go back through fftw_free, not delete[].
struct FFTWFree {
  void operator()(cplx *p) const { fftw_free(p); }
};
using FFTWBuffer = std::unique_ptr<cplx[], FFTWFree>;

FFTWBuffer zero_buffer(size_t n)
{
  // The cast holds because std::complex<double> has the layout of fftw_complex, two consecutive
  // doubles.
  FFTWBuffer b(reinterpret_cast<cplx *>(fftw_alloc_complex(n)));
  if (!b)
    throw std::bad_alloc();
  // The zeros matter for the kernel: fill_kernel leaves index n of each doubled axis unwritten.
  std::fill(b.get(), b.get() + n, cplx());
  return b;
}

// The three in-place plans of one call, destroyed under the planner lock.
struct SmoothingPlans {
  fftw_plan kernel = nullptr, forward = nullptr, backward = nullptr;
  HLV::FFTWPlanOwner owner;   // FFTW's exit clean-up waits while plans exist

  // FFTW_ESTIMATE plans without touching the arrays. Each plan is bound to the buffer given here,
  // so K and D must outlive the plans.
  SmoothingPlans(int Nx, int Ny, int Nz, cplx *K, cplx *D)
  {
    FFTWPlannerScope planner(HLV::number_of_threads);
    auto *k = reinterpret_cast<fftw_complex *>(K), *d = reinterpret_cast<fftw_complex *>(D);
    kernel = fftw_plan_dft_3d(Nx, Ny, Nz, k, k, FFTW_FORWARD, FFTW_ESTIMATE);
    forward = fftw_plan_dft_3d(Nx, Ny, Nz, d, d, FFTW_FORWARD, FFTW_ESTIMATE);
    backward = fftw_plan_dft_3d(Nx, Ny, Nz, d, d, FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  ~SmoothingPlans()
  {
    FFTWPlannerScope planner(HLV::number_of_threads);
    // Planning can fail for some of the three, so each is tested before it is destroyed.
    for (fftw_plan p : {backward, forward, kernel})
      if (p)
        fftw_destroy_plan(p);
  }
  bool ready() const { return kernel && forward && backward; }
};

// The normalised Gaussian of the circular offsets -(n - 1) .. n - 1 along each axis.
void fill_kernel(cplx *K, size_t nx, size_t ny, size_t nz, double s)
{
  // Negative offsets wrap to the end of the doubled axis: with nx = 4, offset -1 sits at index 7
  // and index 4 stays 0.
  const size_t Nx = 2 * nx, Ny = 2 * ny, Nz = 2 * nz;
  for (size_t i = 0; i < nx; ++i)
    for (size_t j = 0; j < ny; ++j)
      for (size_t k = 0; k < nz; ++k) {
        // The weight is exp(-d^2 / s^2) with d in node spacings: for s = 2 a node two spacings
        // away has exp(-1), about 0.37, before normalising.
        const double a = i / s, b = j / s, c = k / s;
        const double g = std::exp(-(a * a + b * b + c * c));
        // At offset 0 both entries are the same index; the value is assigned, not added, so the
        // repeat does no harm.
        for (const size_t ip : {i, i ? Nx - i : 0})
          for (const size_t jp : {j, j ? Ny - j : 0})
            for (const size_t kp : {k, k ? Nz - k : 0})
              K[(ip * Ny + jp) * Nz + kp] = g;
      }
  // Weights that add up to 1 leave a constant field unchanged.
  double sum = 0.0;
  for (size_t p = 0; p < Nx * Ny * Nz; ++p) sum += K[p].real();
  for (size_t p = 0; p < Nx * Ny * Nz; ++p) K[p] /= sum;
}

} // namespace

// Works in place on the evaluated nodes, so a second call smooths the result of the first, and s =
// 0 does not bring earlier nodes back.
template <typename MESH>
void RF_FieldMap<MESH>::set_smooth(double s)
{
  if (cylindrical || s == 0.0 || (noE && noB) || nx == 0 || ny == 0 || nz == 0) {
    smooth = s;
    return;
  }
  // FFTW takes its sizes as int, and the doubled axes have to fit.
  if (nx > INT_MAX / 2 || ny > INT_MAX / 2 || nz > INT_MAX / 2) {
    HLV::error() << "RF_FieldMap::set_smooth(): the map is too large for the transform; it is left unsmoothed\n";
    return;
  }
  // The work data first: a map too large for the memory is refused before anything changes.
  const size_t total = mesh_node_count(2 * nx, 2 * ny, 2 * nz);
  FFTWBuffer K = zero_buffer(total), D = zero_buffer(total);
  std::vector<uint8_t> masked(nx * ny * nz);
  smooth = s;
  // Declared after K and D, hence destroyed before the buffers are freed.
  const SmoothingPlans plans(static_cast<int>(2 * nx), static_cast<int>(2 * ny), static_cast<int>(2 * nz), K.get(),
                             D.get());
  if (!plans.ready()) {
    HLV::error() << "RF_FieldMap::set_smooth(): FFTW cannot plan the transforms; the map is left unsmoothed\n";
    return;
  }
  fill_kernel(K.get(), nx, ny, nz, s);
  // The kernel is transformed once and its spectrum serves every component.
  fftw_execute(plans.kernel);
  for (MESH *field : {&Efield, &Bfield}) {
    if ((field == &Efield && noE) || (field == &Bfield && noB))
      continue;
    for (size_t m = 0; m < 3; ++m)
      smooth_component(*field, m, K.get(), D.get(), masked.data(), plans.forward, plans.backward);
  }
}

// Uses D as scratch space, which must be the buffer both plans were made for; K must already hold
// the kernel's spectrum.
template <typename MESH>
void RF_FieldMap<MESH>::smooth_component(MESH &field, size_t m, const std::complex<double> *K, std::complex<double> *D,
                                         uint8_t *masked, void *forward, void *backward)
{
  const size_t Nx = 2 * nx, Ny = 2 * ny, Nz = 2 * nz, total = Nx * Ny * Nz;
  const size_t nthreads = HLV::number_of_threads;
  Node *f = field.data();
  // Threads share out i. Each i writes only the planes i and Nx - 1 - i, so no two threads meet.
  parallel_for(nthreads, size_t(0), nx, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      for (size_t j = 0; j < ny; ++j)
        for (size_t k = 0; k < nz; ++k) {
          const size_t node = (i * ny + j) * nz + k;
          cplx v = f[node][m];
          // One NaN would spread through the transform to all nodes, so its place is remembered
          // and 0 goes in.
          masked[node] = std::isnan(v.real());
          if (masked[node])
            v = 0.0;
          // With nx = 4, node 0 is copied to 7 and node 3 to 4. The copies fill all of D, so
          // nothing remains of the previous component.
          for (const size_t ip : {i, Nx - 1 - i})
            for (const size_t jp : {j, Ny - 1 - j})
              for (const size_t kp : {k, Nz - 1 - k})
                D[(ip * Ny + jp) * Nz + kp] = v;
        }
  });
  fftw_execute(static_cast<fftw_plan>(forward));
  // A product of spectra is a circular convolution; its wrap-around meets the mirror images
  // instead of the opposite face.
  parallel_for(nthreads, size_t(0), total, [&](size_t, size_t p0, size_t p1) {
    for (size_t p = p0; p < p1; ++p) D[p] *= K[p];
  });
  fftw_execute(static_cast<fftw_plan>(backward));
  // FFTW does not normalise: forward then backward multiplies by the number of points, 512 for a 4
  // x 4 x 4 map.
  const double scale = 1.0 / static_cast<double>(total);
  parallel_for(nthreads, size_t(0), nx, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      for (size_t j = 0; j < ny; ++j)
        for (size_t k = 0; k < nz; ++k) {
          const size_t node = (i * ny + j) * nz + k;
          // Only the first octant is the map itself; the images are dropped.
          f[node][m] = masked[node] ? cplx(std::nan(""), 0.0) : D[(i * Ny + j) * Nz + k] * scale;
        }
  });
}

// The template bodies live here, so both map types must be instantiated here for other sources to
// link.
#define HLV_RF_FIELD_MAP_SMOOTHING(MAP)                                                       \
  template void MAP::set_smooth(double);                                                     \
  template void MAP::smooth_component(MAP::Mesh &, size_t, const cplx *, cplx *, uint8_t *, void *, void *);
HLV_RF_FIELD_MAP_SMOOTHING(RF_FieldMap_LINT)
HLV_RF_FIELD_MAP_SMOOTHING(RF_FieldMap_CINT)
