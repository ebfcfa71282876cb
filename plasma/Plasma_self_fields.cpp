// The self fields of a plasma: its charge and current convolved with the Green's function
// on a mesh doubled along each axis (free space, no period), by 3-D real FFTs.  The deposit
// is one value per node; the smoothing over one cell is applied in the spectrum through
// sinc factors.  The kernel is transformed once (with its smoothing) and serves the four
// sources q, q bx, q by, q bz, which give Phi, Ax, Ay, Az.
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "fieldmaps/Static_Electric_FieldMap.hh"
#include "fieldmaps/Static_Magnetic_FieldMap.hh"
#include "plasma/DebugDump.hh"
#include "plasma/Plasma.hh"
#include "core/RunFailure.hh"
#include "src-numtools/GreensFunction.hh"
#include "src-numtools/RealFFT3d.hh"

#include <climits>
#include <cmath>
#include <complex>
#include <vector>

namespace {

// Potentials from the convolution of charges q [e] with a kernel in 1/mm (1/(4 pi r) for
// a point): Phi [V] = raw 1000 e/eps0, A [T um] = raw 1e9 mu0 e c, with eps0/e =
// 7433.942156800665^2 (SI) and 1/(e c) = 20819434167.55394 (SI), mu0 = 4 pi 1e-7.
constexpr double phi_divisor = 7433.942156800665 * 7433.942156800665 / 1000.0;
constexpr double A_divisor = 20819434167.55394 / (4.0 * 3.141592653589793 * 100.0);

double sinc(double x)
{
  const double a = std::fabs(x);
  if (a >= 0.011048543456039806)
    return std::sin(x) / x;
  if (a >= 0.0001220703125)
    return 1.0 - x * x / 6.0 + x * x * x * x / 120.0;
  if (a >= 1.4901161193847656e-08)
    return 1.0 - x * x / 6.0;
  return 1.0;
}

// sinc(pi m'/n2) for the n2 = 2N modes of an axis, m' the signed mode (m, or m - n2 above N).
std::vector<double> sinc_factors(size_t n2, size_t modes)
{
  std::vector<double> s(modes);
  for (size_t m = 0; m < modes; ++m) {
    const double signed_mode = m <= n2 / 2 ? double(m) : double(m) - double(n2);
    s[m] = sinc(3.141592653589793 * signed_mode / double(n2));
  }
  return s;
}

// The spectrum of the kernel, times the smoothing of the deposit over one cell.
HalfSpectrum3d smoothed_kernel_spectrum(const RealFFT3d &fft, GreensFunction::KernelMesh &K, size_t Nx, size_t Ny,
                                        size_t Nz)
{
  HalfSpectrum3d Khat(fft.spectrum_size());
  fft.forward(K.data(), Khat.data());
  const std::vector<double> sx = sinc_factors(2 * Nx, 2 * Nx), sy = sinc_factors(2 * Ny, 2 * Ny),
                            sz = sinc_factors(2 * Nz, Nz + 1);
  parallel_for(HLV::number_of_threads, size_t(0), 2 * Nx, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      for (size_t j = 0; j < 2 * Ny; ++j)
        for (size_t k = 0; k <= Nz; ++k)
          Khat[(i * 2 * Ny + j) * (Nz + 1) + k] *= sx[i] * sy[j] * sz[k];
  });
  return Khat;
}

} // namespace

std::pair<Static_Electric_FieldMap, Static_Magnetic_FieldMap> Plasma::get_self_fields() const
{
  const size_t Nx = nx(), Ny = ny(), Nz = nz();
  const bool fits = Nx > 0 && Ny > 0 && Nz > 0 && Nx <= INT_MAX / 2 && Ny <= INT_MAX / 2 && Nz <= INT_MAX / 2;
  const RealFFT3d fft(fits ? 2 * Nx : 0, 2 * Ny, 2 * Nz);
  if (!fft.ok())
    HLV::fail_run("failed to compute Plasma's self fields");
  const double hx = dx(), hy = dy(), hz = dz();
  GreensFunction::KernelMesh K(2 * Nx, 2 * Ny, 2 * Nz);
  if (get_average_plasma_parameter() > 1.0) {
    if (plasma_debug::enabled())
      HLV::info() << "using Yukawa potential\n";
    GreensFunction::compute_mesh(GreensFunction::Yukawa{1000.0 * get_average_debye_length()}, K, hx, hy, hz, 0.0);
  } else {
    if (plasma_debug::enabled())
      HLV::info() << "using Coulomb potential\n";
    GreensFunction::compute_mesh(GreensFunction::IntegratedCoulomb{}, K, hx, hy, hz, 0.0);
  }
  const HalfSpectrum3d Khat = smoothed_kernel_spectrum(fft, K, Nx, Ny, Nz);

  Mesh3d potential[4] = {Mesh3d(Nx, Ny, Nz), Mesh3d(Nx, Ny, Nz), Mesh3d(Nx, Ny, Nz), Mesh3d(Nx, Ny, Nz)};
  RealArray3d R(fft.real_size());
  HalfSpectrum3d S(fft.spectrum_size());
  const double cell_volume = hx * hy * hz * 1e-9;   // m^3
  const double norm = 1.0 / (8.0 * double(Nx) * double(Ny) * double(Nz));
  for (int s = 0; s < 4; ++s) {
    const double scale = norm / (s == 0 ? phi_divisor : A_divisor);
    std::fill(R.begin(), R.end(), 0.0);
    for (size_t i = 0; i < Nx; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          const Cell &c = plasma_mesh.elem(i, j, k);
          const double q = Q * c.n * cell_volume;
          R[(i * 2 * Ny + j) * 2 * Nz + k] = s == 0 ? q : q * cell_velocity(mass, c)[s - 1];
        }
    fft.forward(R.data(), S.data());
    for (size_t m = 0; m < S.size(); ++m)
      S[m] *= Khat[m];
    fft.backward(S.data(), R.data());
    for (size_t i = 0; i < Nx; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k)
          potential[s].elem(i, j, k) = R[(i * 2 * Ny + j) * 2 * Nz + k] * scale;
  }
  const double x0 = -rx / 1000.0, y0 = -ry / 1000.0, L = length / 1000.0;
  const Mesh3d no_scalar_potential(Nx, Ny, Nz);
  return {Static_Electric_FieldMap(potential[0], x0, y0, hx / 1000.0, hy / 1000.0, hz / 1000.0, L),
          Static_Magnetic_FieldMap(potential[1], potential[2], potential[3], no_scalar_potential, x0, y0, hx / 1000.0,
                                   hy / 1000.0, hz / 1000.0, L)};
}
