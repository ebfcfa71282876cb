#include "spacecharge/PaddedConvolution.hh"

#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "core/ParallelBlocks.hh"
#include "element/InterruptibleBlocks.hh"
#include "src-numtools/FFTPlanCache.hh"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

fftw_complex *fc(std::complex<double> *p) { return reinterpret_cast<fftw_complex *>(p); }

} // namespace

template <typename Body>
void PaddedConvolution::run_blocks(size_t nthreads, size_t n_blocks, Body body) const
{
  if (interruptible)
    interruptible_blocks(nthreads, n_blocks, body);
  else
    parallel_blocks(nthreads, n_blocks, body);
}

bool PaddedConvolution::plan(size_t nx_, size_t ny_, size_t nz_, ComplexMesh &work, unsigned flags)
{
  release();
  nx = nx_, ny = ny_, nz = nz_;
  scratches.clear();
  prepare_scratch();
  Scratch &s = scratches[0];
  const int Nz2 = int(2 * nz), Ny2 = int(2 * ny), Nx2 = int(2 * nx), H = int(nz + 1);
  EvenSpectrum plane(4 * ny * nz);   // one x plane of a real doubled mesh
  EvenSpectrum even((nx + 1) * (ny + 1) * (nz + 1));
  double *lines = s.lines.data();
  fftw_complex *hat = fc(work.data()), *slab = fc(s.slab.data());
  std::lock_guard<std::mutex> planner(fftw_planner_mutex());
  fftw_plan_with_nthreads(1);   // each plan runs on one pool thread
  plans[z_forward] = fftw_plan_many_dft_r2c(1, &Nz2, int(ny), lines, nullptr, 1, Nz2, hat, nullptr, 1, H, flags);
  plans[y_forward] = fftw_plan_many_dft(1, &Ny2, H, hat, nullptr, H, 1, hat, nullptr, H, 1, FFTW_FORWARD, flags);
  plans[x_forward] = fftw_plan_many_dft(1, &Nx2, H, slab, nullptr, H, 1, slab, nullptr, H, 1, FFTW_FORWARD, flags);
  plans[x_inverse] = fftw_plan_many_dft(1, &Nx2, H, slab, nullptr, H, 1, slab, nullptr, H, 1, FFTW_BACKWARD, flags);
  plans[y_inverse] = fftw_plan_many_dft(1, &Ny2, H, hat, nullptr, H, 1, hat, nullptr, H, 1, FFTW_BACKWARD, flags);
  plans[z_inverse] = fftw_plan_many_dft_c2r(1, &Nz2, int(ny), hat, nullptr, 1, H, lines, nullptr, 1, Nz2, flags);
  // The cosine transforms run on lines of a spectrum block whose planes and lines are
  // not all aligned as the planner saw them.
  const int ex = int(nx + 1), ey = int(ny + 1), ez = int(nz + 1);
  const fftw_r2r_kind redft00 = FFTW_REDFT00;
  double *block = even.data();
  plans[z_even] = fftw_plan_many_r2r(1, &ez, ey, plane.data(), nullptr, 1, Nz2, block, nullptr, 1, ez, &redft00,
                                     flags | FFTW_UNALIGNED);
  plans[y_even] = fftw_plan_many_r2r(1, &ey, ez, block, nullptr, ez, 1, block, nullptr, ez, 1, &redft00,
                                     flags | FFTW_UNALIGNED);
  plans[x_even] = fftw_plan_many_r2r(1, &ex, ez, block, nullptr, ey * ez, 1, block, nullptr, ey * ez, 1, &redft00,
                                     flags | FFTW_UNALIGNED);
  if (std::find(plans, plans + n_plans, nullptr) != plans + n_plans) {
    for (fftw_plan &p : plans)
      if (p)
        fftw_destroy_plan(std::exchange(p, nullptr));
    return false;
  }
  return true;
}

void PaddedConvolution::release()
{
  std::lock_guard<std::mutex> planner(fftw_planner_mutex());
  for (fftw_plan &p : plans)
    if (p)
      fftw_destroy_plan(std::exchange(p, nullptr));
}

size_t PaddedConvolution::prepare_scratch()
{
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1);
  if (scratches.size() < nthreads) {
    scratches.resize(nthreads);
    for (Scratch &s : scratches) {
      s.lines.resize(ny * 2 * nz);
      s.slab.resize(2 * nx * (nz + 1));
      s.mirror_slab.resize(2 * nx * (nz + 1));
    }
  }
  return nthreads;
}

template <typename Along>
void PaddedConvolution::convolve_components(const StaticVector<4> *source, ComplexMesh &work, StaticVector<4> *phi,
                                            Along along)
{
  const size_t nthreads = prepare_scratch();
  // A plane's inverse transforms for one component and its forward ones for the next
  // are one task, on the plane while it is in cache: one pass over the planes fewer per
  // component, and one wait for the slowest thread fewer.
  Complex *hat = work.data();
  run_blocks(nthreads, nx, [&](size_t t, size_t i) { forward_plane(t, source, 0, hat, i); });
  for (size_t m = 0; m < 4; ++m) {
    along(nthreads, m, hat);
    run_blocks(nthreads, nx, [&](size_t t, size_t i) {
      inverse_plane(t, hat, m, phi, i);
      if (m + 1 < 4)
        forward_plane(t, source, m + 1, hat, i);
    });
  }
}

void PaddedConvolution::convolve(const StaticVector<4> *source, const EvenSpectrum &kernel, ComplexMesh &work,
                                 StaticVector<4> *phi)
{
  convolve_components(source, work, phi,
                      [&](size_t nthreads, size_t, Complex *hat) { along_x(nthreads, kernel.data(), hat); });
}

void PaddedConvolution::convolve(const StaticVector<4> *source, const EvenSpectrum &kernel,
                                 const ImageSpectrum &image, const double (&sign)[4], ComplexMesh &work,
                                 StaticVector<4> *phi)
{
  convolve_components(source, work, phi, [&](size_t nthreads, size_t m, Complex *hat) {
    along_x_with_images(nthreads, kernel.data(), image, sign[m], hat);
  });
}

void PaddedConvolution::even_spectrum(const double *real, EvenSpectrum &spectrum)
{
  const size_t nthreads = prepare_scratch();
  const size_t ey = ny + 1, ez = nz + 1;
  spectrum.resize((nx + 1) * ey * ez);
  double *block = spectrum.data();
  run_blocks(nthreads, nx + 1, [&](size_t, size_t i) {
    fftw_execute_r2r(plans[z_even], const_cast<double *>(real + i * 4 * ny * nz), block + i * ey * ez);
  });
  even_xy(nthreads, block);
}

void PaddedConvolution::even_xy(size_t nthreads, double *block)
{
  const size_t ey = ny + 1, ez = nz + 1;
  run_blocks(nthreads, nx + 1, [&](size_t, size_t i) {
    double *p = block + i * ey * ez;
    fftw_execute_r2r(plans[y_even], p, p);
  });
  run_blocks(nthreads, ey, [&](size_t, size_t j) {
    fftw_execute_r2r(plans[x_even], block + j * ez, block + j * ez);
  });
}

void PaddedConvolution::image_spectrum(const double *real, ImageSpectrum &spectrum)
{
  const size_t nthreads = prepare_scratch();
  const size_t ey = ny + 1, ez = nz + 1, n = 2 * nz;
  spectrum.re.resize((nx + 1) * ey * ez);
  spectrum.im.resize((nx + 1) * ey * ez);
  run_blocks(nthreads, nx + 1, [&](size_t, size_t i) {
    std::vector<Complex> line(n), hat(n);
    for (size_t j = 0; j < ey; ++j) {
      const double *from = real + (i * 2 * ny + j) * n;
      std::copy(from, from + n, line.begin());
      fft_c2c(line.data(), hat.data(), n, FFTDirection::Forward);
      for (size_t k = 0; k < ez; ++k) {
        spectrum.re[(i * ey + j) * ez + k] = hat[k].real();
        spectrum.im[(i * ey + j) * ez + k] = hat[k].imag();
      }
    }
  });
  even_xy(nthreads, spectrum.re.data());
  even_xy(nthreads, spectrum.im.data());
}

// X plane i of the source: the z lines padded with zeros, transformed into the plane's
// first ny rows; the other rows zero; then the transforms along y.
void PaddedConvolution::forward_plane(size_t thread, const StaticVector<4> *source, size_t m, Complex *hat, size_t i)
{
  const size_t H = nz + 1, plane = 2 * ny * H;
  double *lines = scratch(thread).lines.data();
  for (size_t j = 0; j < ny; ++j) {
    const StaticVector<4> *from = source + (i * ny + j) * nz;
    double *line = lines + j * 2 * nz;
    for (size_t k = 0; k < nz; ++k)
      line[k] = from[k][m];
    std::fill(line + nz, line + 2 * nz, 0.0);
  }
  Complex *p = hat + i * plane;
  fftw_execute_dft_r2c(plans[z_forward], lines, fc(p));
  std::fill(p + ny * H, p + plane, Complex());
  fftw_execute_dft(plans[y_forward], fc(p), fc(p));
}

// Per y row of the spectrum: the (x, z) slab of the first nx planes (the others are
// zero), transformed along x, multiplied by the kernel's spectrum (folded into its block)
// and transformed back; only its first nx planes are kept.
void PaddedConvolution::along_x(size_t nthreads, const double *kernel, Complex *hat)
{
  const size_t H = nz + 1, row = 2 * ny * H;
  run_blocks(nthreads, 2 * ny, [&](size_t t, size_t j) {
    Complex *slab = scratch(t).slab.data();
    for (size_t i = 0; i < nx; ++i)
      std::copy_n(hat + i * row + j * H, H, slab + i * H);
    std::fill(slab + nx * H, slab + 2 * nx * H, Complex());
    fftw_execute_dft(plans[x_forward], fc(slab), fc(slab));
    const size_t fj = j <= ny ? j : 2 * ny - j;
    for (size_t i = 0; i < 2 * nx; ++i) {
      const double *g = kernel + ((i <= nx ? i : 2 * nx - i) * (ny + 1) + fj) * H;
      Complex *s = slab + i * H;
      for (size_t k = 0; k < H; ++k)
        s[k] = Complex(s[k].real() * g[k], s[k].imag() * g[k]);
    }
    fftw_execute_dft(plans[x_inverse], fc(slab), fc(slab));
    for (size_t i = 0; i < nx; ++i)
      std::copy_n(slab + i * H, H, hat + i * row + j * H);
  });
}

// As along_x, for rows j and 2 ny - j at once (j = 0 and ny alone): each output at
// (u, v, w) takes the kernel times the source there plus sign times the image kernel times
// the conjugate source at (-u, -v, w), computed for u and -u together before either is
// written.
void PaddedConvolution::along_x_with_images(size_t nthreads, const double *kernel, const ImageSpectrum &image,
                                            double sign, Complex *hat)
{
  const size_t H = nz + 1, row = 2 * ny * H;
  run_blocks(nthreads, ny + 1, [&](size_t t, size_t j) {
    const size_t rows[2] = {j, (2 * ny - j) % (2 * ny)};
    const bool paired = rows[1] != rows[0];
    Complex *slabs[2] = {scratch(t).slab.data(), paired ? scratch(t).mirror_slab.data() : scratch(t).slab.data()};
    for (size_t r = 0; r < (paired ? 2 : 1); ++r) {
      for (size_t i = 0; i < nx; ++i)
        std::copy_n(hat + i * row + rows[r] * H, H, slabs[r] + i * H);
      std::fill(slabs[r] + nx * H, slabs[r] + 2 * nx * H, Complex());
      fftw_execute_dft(plans[x_forward], fc(slabs[r]), fc(slabs[r]));
    }
    Complex *a = slabs[0], *b = slabs[1];
    for (size_t i = 0; i <= nx; ++i) {
      const size_t i2 = (2 * nx - i) % (2 * nx);
      const size_t at = (i * (ny + 1) + j) * H;
      const double *g = kernel + at, *kr = image.re.data() + at, *ki = image.im.data() + at;
      Complex *a1 = a + i * H, *a2 = a + i2 * H, *b1 = b + i * H, *b2 = b + i2 * H;
      for (size_t k = 0; k < H; ++k) {
        const Complex K(sign * kr[k], sign * ki[k]);
        const Complex A1 = a1[k], A2 = a2[k], B1 = b1[k], B2 = b2[k];
        a1[k] = g[k] * A1 + K * std::conj(B2);
        a2[k] = g[k] * A2 + K * std::conj(B1);
        b1[k] = g[k] * B1 + K * std::conj(A2);
        b2[k] = g[k] * B2 + K * std::conj(A1);
      }
    }
    for (size_t r = 0; r < (paired ? 2 : 1); ++r) {
      fftw_execute_dft(plans[x_inverse], fc(slabs[r]), fc(slabs[r]));
      for (size_t i = 0; i < nx; ++i)
        std::copy_n(slabs[r] + i * H, H, hat + i * row + rows[r] * H);
    }
  });
}

// Kept x plane i: the transforms back along y, then along z for the kept rows, whose
// first nz values, normalised, are component m of phi.
void PaddedConvolution::inverse_plane(size_t thread, Complex *hat, size_t m, StaticVector<4> *phi, size_t i)
{
  const size_t H = nz + 1, plane = 2 * ny * H;
  const double norm = 1.0 / (8.0 * double(nx * ny * nz));
  double *lines = scratch(thread).lines.data();
  Complex *p = hat + i * plane;
  fftw_execute_dft(plans[y_inverse], fc(p), fc(p));
  fftw_execute_dft_c2r(plans[z_inverse], fc(p), lines);
  for (size_t j = 0; j < ny; ++j) {
    StaticVector<4> *to = phi + (i * ny + j) * nz;
    const double *line = lines + j * 2 * nz;
    for (size_t k = 0; k < nz; ++k)
      to[k][m] = line[k] * norm;
  }
}
