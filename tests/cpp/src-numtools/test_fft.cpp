/*
 * Checks the complex and real Fourier transforms by two means: comparison with sums written
 * straight from the definition, and round trips that must return the input. Random data comes from
 * fixed seeds, so a failing case can be repeated. The transforms differ in scale: a mesh's ifft
 * gives the values back as they were, while fft_c2c and RealFFT3d leave a factor of the number of
 * elements, which the tests divide out or expect.
 */
#include "src-numtools/FFTPlanCache.hh"
#include "src-numtools/RealFFT3d.hh"
#include "src-numtools/TMesh1d.hh"

#include <gtest/gtest.h>
#include <cmath>
#include <array>
#include <complex>
#include <random>
#include <thread>
#include <vector>

namespace {

using Spectrum = std::vector<std::complex<double>>;

// Direct sum of the unnormalised forward transform of v zero-padded to length m.
Spectrum naive_dft(const Spectrum &v, size_t m)
{
  Spectrum out(m);
  // The sum stops at the shorter of the two lengths, so a larger m pads with zeros and a smaller
  // one drops the tail. Reducing j * k modulo m keeps the angle below one turn and its rounding
  // small: for m = 7, j = 5, k = 4 the product 20 becomes 6.
  for (size_t k = 0; k < m; ++k)
    for (size_t j = 0; j < v.size() && j < m; ++j)
      out[k] += v[j] * std::polar(1.0, -2 * M_PI * double(j * k % m) / double(m));
  return out;
}

void expect_close(const Spectrum &a, const Spectrum &b, double tol)
{
  // A failed ASSERT leaves only this helper, before b[k] could run past its end; the calling test
  // goes on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) EXPECT_LT(std::abs(a[k] - b[k]), tol) << k;
}

Spectrum random_values(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::normal_distribution<double> g;
  Spectrum v(n);
  for (auto &x : v) x = {g(gen), g(gen)};
  return v;
}

ComplexMesh1d complex_mesh(const Spectrum &v)
{
  ComplexMesh1d m(v.size());
  for (size_t i = 0; i < v.size(); ++i) m.elem(i) = v[i];
  return m;
}

} // namespace

TEST(MeshFFT, ForwardTransformMatchesTheDirectSumWithZeroPadding)
{
  const Spectrum v = random_values(7, 1);
  const ComplexMesh1d m = complex_mesh(v);
  expect_close(m.fft(), naive_dft(v, 7), 1e-12);
  expect_close(m.fft(0), naive_dft(v, 7), 1e-12);
  expect_close(m.fft(14), naive_dft(v, 14), 1e-12);
  expect_close(m.fft(3), naive_dft(v, 3), 1e-12); // shorter: the first values alone

  Mesh1d real(5);
  Spectrum re(5);
  for (size_t i = 0; i < 5; ++i) re[i] = real.elem(i) = 1.5 * i - 2;
  expect_close(real.fft(12), naive_dft(re, 12), 1e-12);
}

TEST(MeshFFT, ConstantMeshTransformsToNTimesTheValueAtZero)
{
  for (size_t n : {1, 6, 64, 100}) {
    Mesh1d m(n);
    for (size_t i = 0; i < n; ++i) m.elem(i) = 2.5;
    const Spectrum &s = m.fft();
    ASSERT_EQ(s.size(), n);
    EXPECT_NEAR(s[0].real(), 2.5 * n, 1e-12 * n);
    EXPECT_NEAR(s[0].imag(), 0, 1e-12 * n);
    // The n-th roots of unity cancel in every other bin. For n = 1 there is none and the loop is
    // skipped.
    for (size_t k = 1; k < n; ++k) EXPECT_LT(std::abs(s[k]), 1e-12 * n) << n << " " << k;
  }
}

TEST(MeshFFT, InverseUndoesTheForwardTransform)
{
  for (size_t n : {1, 2, 5, 64, 97, 360}) {
    const Spectrum v = random_values(n, unsigned(n));
    const ComplexMesh1d m = complex_mesh(v);
    const ComplexMesh1d spectrum = complex_mesh(m.fft());
    expect_close(spectrum.ifft(), v, 1e-12);
  }
  Mesh1d real(9);
  for (size_t i = 0; i < 9; ++i) real.elem(i) = std::sin(double(i));
  const Spectrum back = complex_mesh(real.fft()).ifft();
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_NEAR(back[i].real(), std::sin(double(i)), 1e-12);
    EXPECT_NEAR(back[i].imag(), 0, 1e-12);
  }
}

TEST(MeshFFT, EmptyMeshesGiveEmptyResults)
{
  EXPECT_TRUE(ComplexMesh1d(0).ifft().empty());
  EXPECT_TRUE(Mesh1d(0).fft().empty());
  EXPECT_EQ(Mesh1d(0).fft(4).size(), 4u);
}

TEST(MeshFFT, CopiesCarryTheirOwnScratchBuffers)
{
  Mesh1d a(4);
  a.elem(0) = 1;
  // Kept by value for the last comparison. An impulse of height 1 transforms to all ones and b's
  // to all threes, so values taken from b would be off by 2.
  const Spectrum first = a.fft();
  Mesh1d b = a;
  b.elem(0) = 3;
  b.fft();
  expect_close(a.fft(), first, 1e-15);
}

// Plans are created on first use of a length from many threads at once; every thread
// must get correct transforms.
TEST(MeshFFT, ConcurrentTransformsOfManyLengths)
{
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so no lock is needed; the main thread reads them
  // after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &failures] {
      for (size_t n = 20; n < 60; ++n) {
        const Spectrum v = random_values(n, unsigned(100 * t + n));
        Spectrum out(n), back(n);
        fft_c2c(v.data(), out.data(), n, FFTDirection::Forward);
        fft_c2c(out.data(), back.data(), n, FFTDirection::Backward);
        for (size_t k = 0; k < n; ++k)
          if (std::abs(back[k] / double(n) - v[k]) > 1e-12)
            ++failures[t];
      }
    });
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

namespace {

// The half spectrum (k2 <= n2 / 2) of a real n0 x n1 x n2 array by the direct sum.
Spectrum naive_half_spectrum(const RealArray3d &x, size_t n0, size_t n1, size_t n2)
{
  // Real input makes the remaining bins complex conjugates of these: n2 = 5 keeps 3 of them, n2 =
  // 6 keeps 4.
  const size_t h = n2 / 2 + 1;
  Spectrum out(n0 * n1 * h);
  for (size_t k0 = 0; k0 < n0; ++k0)
    for (size_t k1 = 0; k1 < n1; ++k1)
      for (size_t k2 = 0; k2 < h; ++k2)
        for (size_t j = 0; j < x.size(); ++j) {
          // The last index runs fastest: in a 3 x 4 x 5 array j = 37 is (1, 3, 2), as 1 * 20 + 3 *
          // 5 + 2 = 37.
          const size_t j0 = j / (n1 * n2), j1 = j / n2 % n1, j2 = j % n2;
          const double turns = double(j0 * k0 % n0) / double(n0) + double(j1 * k1 % n1) / double(n1) +
                               double(j2 * k2 % n2) / double(n2);
          out[(k0 * n1 + k1) * h + k2] += x[j] * std::polar(1.0, -2 * M_PI * turns);
        }
  return out;
}

} // namespace

TEST(RealFFT3d, MatchesTheDirectSumAndGoesBackOnEitherArrays)
{
  for (auto [n0, n1, n2] : {std::array<size_t, 3>{3, 4, 5}, {4, 2, 6}, {1, 1, 7}, {2, 3, 1}}) {
    const size_t n = n0 * n1 * n2;
    RealArray3d real(n);
    HalfSpectrum3d spectrum(n0 * n1 * (n2 / 2 + 1));
    RealFFT3d planned;
    ASSERT_TRUE(planned.plan(n0, n1, n2, real.data(), spectrum.data(), FFTW_ESTIMATE)) << n0 << n1 << n2;
    std::mt19937 gen{static_cast<unsigned>(n)};
    std::normal_distribution<double> g;
    // Filled after planning, because FFTW may overwrite the arrays while planning with flags other
    // than FFTW_ESTIMATE.
    for (double &v : real) v = g(gen);
    // The backward transform writes over real, so the input is kept here.
    const RealArray3d x = real;

    planned.forward();
    expect_close(Spectrum(spectrum.begin(), spectrum.end()), naive_half_spectrum(x, n0, n1, n2), 1e-12 * double(n));

    // The plans of another object of the size, on other arrays: the same transforms.
    const RealFFT3d own(n0, n1, n2);
    ASSERT_TRUE(own.ok());
    RealArray3d in = x, back(n);
    HalfSpectrum3d out(spectrum.size());
    own.forward(in.data(), out.data());
    EXPECT_EQ(Spectrum(out.begin(), out.end()), Spectrum(spectrum.begin(), spectrum.end()));
    // Runs after the spectra are compared, since FFTW's multidimensional complex-to-real transform
    // can destroy its input.
    own.backward(out.data(), back.data());
    planned.backward();
    for (size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(real[i], double(n) * x[i], 1e-12 * double(n)) << i;
      EXPECT_EQ(back[i], real[i]) << i;
    }
  }
}

TEST(RealFFT3d, AnEmptySizeHasNoPlans)
{
  EXPECT_FALSE(RealFFT3d(0, 4, 4).ok());
  // The half spectrum's size would still be 4 * 4 * (0 / 2 + 1) = 16 here, so it cannot reveal the
  // empty axis.
  EXPECT_FALSE(RealFFT3d(4, 4, 0).ok());
  EXPECT_FALSE(RealFFT3d().ok());
}
