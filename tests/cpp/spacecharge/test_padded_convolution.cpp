#include "core/Settings.hh"
#include "spacecharge/PaddedConvolution.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Uneven sizes, so that an axis mixed up with another shows.
constexpr size_t nx = 5, ny = 4, nz = 6;

// Values spread over [-0.5, 0.5), different for nearby n.
double pseudo_random(size_t n) { return double(n * 7919 % 1009) / 1009.0 - 0.5; }

size_t fold(size_t i, size_t n) { return i <= n ? i : 2 * n - i; }

// A kernel mirrored about the origin of the doubled mesh along every axis, as the Green's
// functions are, with values different for nearby nodes of its block at the origin.
struct Fixture {
  PaddedConvolution convolution;
  MeshTransforms::ComplexMesh work{2 * nx, 2 * ny, nz + 1};
  MeshTransforms::RealMesh kernel{2 * nx, 2 * ny, 2 * nz};
  PaddedConvolution::EvenSpectrum kernel_spectrum;
  std::vector<StaticVector<4>> source = std::vector<StaticVector<4>>(nx * ny * nz);

  Fixture()
  {
    EXPECT_TRUE(convolution.plan(nx, ny, nz, work, FFTW_ESTIMATE));
    for (size_t i = 0; i < 2 * nx; ++i)
      for (size_t j = 0; j < 2 * ny; ++j)
        for (size_t k = 0; k < 2 * nz; ++k)
          kernel.elem(i, j, k) = pseudo_random((fold(i, nx) * (ny + 1) + fold(j, ny)) * (nz + 1) + fold(k, nz));
    for (size_t n = 0; n < source.size(); ++n)
      source[n] = StaticVector<4>(pseudo_random(n + 1000), pseudo_random(n + 2000), pseudo_random(n + 3000),
                                  pseudo_random(n + 4000));
    convolution.even_spectrum(kernel.data(), kernel_spectrum);
  }
};

} // namespace

// The cosine-transform path gives the 3-D transform of the whole mirrored mesh, folded
// into its block at the origin, on any number of threads and whatever lies outside the
// block.
TEST(PaddedConvolution, EvenSpectrumEqualsTheThreeDimensionalTransform)
{
  Fixture f;
  MeshTransforms::RealMesh real = f.kernel;
  MeshTransforms::ComplexMesh expected(2 * nx, 2 * ny, nz + 1);
  fftw_plan p = fftw_plan_dft_r2c_3d(int(2 * nx), int(2 * ny), int(2 * nz), real.data(),
                                     reinterpret_cast<fftw_complex *>(expected.data()), FFTW_ESTIMATE);
  ASSERT_NE(p, nullptr);
  fftw_execute(p);
  fftw_destroy_plan(p);
  for (size_t i = nx + 1; i < 2 * nx; ++i)   // outside the block: not read
    for (size_t j = 0; j < 2 * ny; ++j)
      for (size_t k = 0; k < 2 * nz; ++k)
        real.elem(i, j, k) = std::nan("");
  const size_t saved = HLV::number_of_threads;
  HLV::number_of_threads = 3;
  PaddedConvolution::EvenSpectrum got;
  f.convolution.even_spectrum(real.data(), got);
  HLV::number_of_threads = saved;
  ASSERT_EQ(got.size(), (nx + 1) * (ny + 1) * (nz + 1));
  for (size_t i = 0; i < 2 * nx; ++i)
    for (size_t j = 0; j < 2 * ny; ++j)
      for (size_t k = 0; k <= nz; ++k) {
        const size_t n = (fold(i, nx) * (ny + 1) + fold(j, ny)) * (nz + 1) + k;
        EXPECT_LT(std::abs(std::complex<double>(got[n], 0.0) - expected.elem(i, j, k)), 1e-12)
          << i << " " << j << " " << k;
        EXPECT_EQ(got[n], f.kernel_spectrum[n]);   // as on the default number of threads
      }
}

// The convolution on the first octant equals the direct sum over the source nodes with
// the kernel wrapped round the doubled mesh, for each component; and it is the same bit
// for bit on any number of threads.
TEST(PaddedConvolution, EqualsTheDirectSumOnAnyNumberOfThreads)
{
  Fixture f;
  const size_t saved = HLV::number_of_threads;
  std::vector<StaticVector<4>> phi1(nx * ny * nz), phi3(nx * ny * nz);
  HLV::number_of_threads = 1;
  f.convolution.convolve(f.source.data(), f.kernel_spectrum, f.work, phi1.data());
  HLV::number_of_threads = 3;
  f.convolution.convolve(f.source.data(), f.kernel_spectrum, f.work, phi3.data());
  HLV::number_of_threads = saved;
  for (size_t i = 0; i < nx; ++i)
    for (size_t j = 0; j < ny; ++j)
      for (size_t k = 0; k < nz; ++k) {
        StaticVector<4> sum;
        for (size_t a = 0; a < nx; ++a)
          for (size_t b = 0; b < ny; ++b)
            for (size_t c = 0; c < nz; ++c)
              sum += f.source[(a * ny + b) * nz + c] *
                     f.kernel.elem((i + 2 * nx - a) % (2 * nx), (j + 2 * ny - b) % (2 * ny), (k + 2 * nz - c) % (2 * nz));
        const size_t n = (i * ny + j) * nz + k;
        for (int m = 0; m < 4; ++m) {
          EXPECT_NEAR(phi1[n][m], sum[m], 1e-12) << i << " " << j << " " << k << " component " << m;
          EXPECT_EQ(phi1[n][m], phi3[n][m]);
        }
      }
}
