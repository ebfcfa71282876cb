// The potentials of a static magnetic map from its field components: spectrally (a
// Helmholtz split of the mirrored field by 3-D real FFTs) or by boundary integrals over
// the faces of the mesh box.
#include "fieldmaps/Static_Magnetic_FieldMap.hh"

#include "beam/Bunch6d_common.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/InterruptibleBlocks.hh"
#include "fieldmaps/TrapezoidWeight.hh"
#include "src-numtools/RealFFT3d.hh"

#include <array>
#include <cmath>
#include <complex>
#include <vector>

namespace {

using bunch_detail::KahanSum;
using cplx = std::complex<double>;

constexpr double TWO_PI = 6.283185307179586;
constexpr double FOUR_PI = 12.566370614359172;

// The three components with NaN nodes zeroed, and the mask of those nodes.
struct MaskedField {
  std::array<Mesh3d, 3> B;
  std::vector<char> nan;
  size_t Nx, Ny, Nz;

  MaskedField(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz)
    : B{Bx, By, Bz}, nan(Bx.size1() * Bx.size2() * Bx.size3()), Nx(Bx.size1()), Ny(Bx.size2()), Nz(Bx.size3())
  {
    parallel_for(HLV::number_of_threads, size_t(0), nan.size(), [&](size_t, size_t m0, size_t m1) {
      for (size_t m = m0; m < m1; ++m) {
        const bool bad = std::isnan(B[0].data()[m]) || std::isnan(B[1].data()[m]) || std::isnan(B[2].data()[m]);
        nan[m] = bad;
        if (bad)
          for (Mesh3d &c : B) c.data()[m] = 0.0;
      }
    });
  }
  StaticVector<3> at(size_t i, size_t j, size_t k) const
  {
    const size_t m = (i * Ny + j) * Nz + k;
    return StaticVector<3>(B[0].data()[m], B[1].data()[m], B[2].data()[m]);
  }
};

// Writes the even extension of `c` (mirror planes half a spacing outside both ends of
// every axis) into the doubled real array.
void mirror_into(const Mesh3d &c, double *real)
{
  const size_t Nx = c.size1(), Ny = c.size2(), Nz = c.size3();
  const size_t Mx = 2 * Nx, My = 2 * Ny, Mz = 2 * Nz;
  parallel_for(HLV::number_of_threads, size_t(0), Nx, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      for (size_t j = 0; j < Ny; ++j)
        for (size_t k = 0; k < Nz; ++k) {
          const double v = c.data()[(i * Ny + j) * Nz + k];
          for (const size_t a : {i, Mx - 1 - i})
            for (const size_t b : {j, My - 1 - j}) {
              double *line = real + (a * My + b) * Mz;
              line[k] = line[Mz - 1 - k] = v;
            }
        }
  });
}

// Signed mode index on a doubled axis of 2N points whose half spectrum keeps N + 1 modes.
double doubled_mode(size_t i, size_t N) { return i < N ? double(i) : double(i) - 2.0 * double(N); }

bool spectral_potentials(const MaskedField &f, double hx, double hy, double hz, double cutoff,
                         Static_Magnetic_FieldMap::Potentials &PhiM_A)
{
  const size_t Nx = f.Nx, Ny = f.Ny, Nz = f.Nz;
  const RealFFT3d fft(2 * Nx, 2 * Ny, 2 * Nz);
  if (!fft.ok())
    return false;
  RealArray3d real(fft.real_size());
  std::array<HalfSpectrum3d, 4> spec;   // Ax, Ay, Az (first Bx, By, Bz), PhiM
  for (size_t c = 0; c < 4; ++c) spec[c].resize(fft.spectrum_size());
  for (size_t c = 0; c < 3; ++c) {
    mirror_into(f.B[c], real.data());
    fft.forward(real.data(), spec[c].data());
  }
  const double kx_max = cutoff * TWO_PI * 0.5 / hx, ky_max = cutoff * TWO_PI * 0.5 / hy,
               kz_max = cutoff * TWO_PI * 0.5 / hz;
  const size_t My = 2 * Ny, L = Nz + 1;
  parallel_for(HLV::number_of_threads, size_t(0), 2 * Nx, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      for (size_t j = 0; j < My; ++j)
        for (size_t l = 0; l < L; ++l) {
          const size_t m = (i * My + j) * L + l;
          const double kx = TWO_PI * doubled_mode(i, Nx) / (2.0 * double(Nx) * hx);
          const double ky = TWO_PI * doubled_mode(j, Ny) / (2.0 * double(Ny) * hy);
          const double kz = TWO_PI * doubled_mode(l, Nz) / (2.0 * double(Nz) * hz);
          const double k2 = kx * kx + ky * ky + kz * kz;
          if (std::abs(kx) > kx_max || std::abs(ky) > ky_max || std::abs(kz) > kz_max || k2 == 0.0) {
            for (auto &s : spec) s[m] = 0.0;
            continue;
          }
          const cplx bx = spec[0][m], by = spec[1][m], bz = spec[2][m];
          const cplx I_k2(0.0, 1.0 / k2);
          spec[0][m] = I_k2 * (ky * bz - kz * by);
          spec[1][m] = I_k2 * (kz * bx - kx * bz);
          spec[2][m] = I_k2 * (kx * by - ky * bx);
          spec[3][m] = I_k2 * (kx * bx + ky * by + kz * bz);
        }
  });
  PhiM_A.resize(Nx, Ny, Nz);
  const double scale = 1.0 / (8.0 * double(Nx) * double(Ny) * double(Nz));
  const size_t slot[4] = {1, 2, 3, 0};   // where array c lands in (PhiM, Ax, Ay, Az)
  for (size_t c = 0; c < 4; ++c) {
    fft.backward(spec[c].data(), real.data());
    parallel_for(HLV::number_of_threads, size_t(0), Nx, [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        for (size_t j = 0; j < Ny; ++j)
          for (size_t k = 0; k < Nz; ++k)
            PhiM_A.data()[(i * Ny + j) * Nz + k][slot[c]] = real[(i * My + j) * 2 * Nz + k] * scale;
    });
  }
  return true;
}

struct Kahan3 {
  KahanSum s[3];
  void add(const StaticVector<3> &v)
  {
    for (int c = 0; c < 3; ++c) s[c].add(v[c]);
  }
  StaticVector<3> value() const { return StaticVector<3>(s[0].sum, s[1].sum, s[2].sum); }
};

// The two boundary sums at one node r [mm] from the source node (i', j', k') of the face
// with outward normal n and area element dS.
void add_boundary_source(const StaticVector<3> &r, const StaticVector<3> &r_src, const StaticVector<3> &n,
                         double dS, const StaticVector<3> &B, Kahan3 &normal, Kahan3 &tangential)
{
  const StaticVector<3> R = r - r_src;
  const double m = std::max({std::abs(R[0]), std::abs(R[1]), std::abs(R[2])});
  if (m == 0.0)
    return;
  const double a = R[0] / m, b = R[1] / m, c = R[2] / m;
  const double Rn = m * std::sqrt(a * a + b * b + c * c);
  const double nR = dot(n, R);
  if (Rn - nR != 0.0)
    normal.add(cross(n, R) * (dot(n, B) * dS / (FOUR_PI * Rn * (Rn - nR))));
  tangential.add(cross(n, B) * (-dS / (FOUR_PI * Rn)));
}

// A at node (i, j, k) from the sources on the six faces.
StaticVector<3> boundary_vector_potential(const MaskedField &f, double hx, double hy, double hz, size_t i, size_t j,
                                          size_t k)
{
  const size_t Nx = f.Nx, Ny = f.Ny, Nz = f.Nz;
  const auto pos = [&](size_t a, size_t b, size_t c) {
    return StaticVector<3>(double(a) * hx, double(b) * hy, double(c) * hz);
  };
  const StaticVector<3> r = pos(i, j, k);
  Kahan3 normal, tangential;
  const auto source = [&](size_t a, size_t b, size_t c, int axis, double sign, double dS) {
    StaticVector<3> n;
    n[size_t(axis)] = sign;
    add_boundary_source(r, pos(a, b, c), n, dS, f.at(a, b, c), normal, tangential);
  };
  // Each face's area element is shared out by the trapezoid weights of its two axes: with
  // full weights on its rim a face is counted half a spacing too wide on every side, an
  // error of first order in the spacing.
  for (size_t b = 0; b < Ny; ++b)
    for (size_t c = 0; c < Nz; ++c) {
      const double dS = hy * hz * trapezoid_weight(b, Ny) * trapezoid_weight(c, Nz);
      source(0, b, c, 0, -1.0, dS);
      source(Nx - 1, b, c, 0, 1.0, dS);
    }
  for (size_t a = 0; a < Nx; ++a)
    for (size_t c = 0; c < Nz; ++c) {
      const double dS = hz * hx * trapezoid_weight(a, Nx) * trapezoid_weight(c, Nz);
      source(a, 0, c, 1, -1.0, dS);
      source(a, Ny - 1, c, 1, 1.0, dS);
    }
  for (size_t a = 0; a < Nx; ++a)
    for (size_t b = 0; b < Ny; ++b) {
      const double dS = hx * hy * trapezoid_weight(a, Nx) * trapezoid_weight(b, Ny);
      source(a, b, 0, 2, -1.0, dS);
      source(a, b, Nz - 1, 2, 1.0, dS);
    }
  return tangential.value() + normal.value();
}

// Every node sums over every node of the six faces, so a mesh of N^3 nodes costs 6 N^5
// terms (a minute and more at 50^3): one node per block, and a Ctrl-C stops the sums
// between two nodes.
void boundary_potentials(const MaskedField &f, double hx, double hy, double hz,
                         Static_Magnetic_FieldMap::Potentials &PhiM_A)
{
  PhiM_A.resize(f.Nx, f.Ny, f.Nz);
  interruptible_blocks(HLV::number_of_threads, f.Nx * f.Ny * f.Nz, [&](size_t, size_t m) {
    const size_t k = m % f.Nz, j = m / f.Nz % f.Ny, i = m / f.Nz / f.Ny;
    const StaticVector<3> A = boundary_vector_potential(f, hx, hy, hz, i, j, k);
    PhiM_A.data()[m] = StaticVector<4>(0.0, A[0], A[1], A[2]);
  });
}

} // namespace

bool magnetic_potentials(const Mesh3d &Bx, const Mesh3d &By, const Mesh3d &Bz, double hx, double hy, double hz,
                         double cutoff, Static_Magnetic_FieldMap::Potentials &PhiM_A, StaticVector<3> &B0)
{
  const MaskedField f(Bx, By, Bz);
  B0 = StaticVector<3>();
  PhiM_A.resize(f.Nx, f.Ny, f.Nz);
  if (f.nan.empty())
    return true;
  if (cutoff > 0.0) {
    B0 = StaticVector<3>(mesh_mean(f.B[0]), mesh_mean(f.B[1]), mesh_mean(f.B[2]));
    if (!spectral_potentials(f, hx, hy, hz, cutoff, PhiM_A))
      return false;
  } else {
    boundary_potentials(f, hx, hy, hz, PhiM_A);
  }
  const double nan = std::nan("");
  for (size_t m = 0; m < f.nan.size(); ++m)
    if (f.nan[m])
      PhiM_A.data()[m] = StaticVector<4>(nan, nan, nan, nan);
  return true;
}
