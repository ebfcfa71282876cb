// The particle-in-cell engine's parallel kernels: the kernel spectrum, the deposition of
// charge and currents, the four convolutions and the gather of the forces.
//
// Deposition is parallel and deterministic: the deposit records (a particle, or its image
// behind the cathode) are sorted by their x cell, stably, and each task owns a block of x
// planes, taking the records of the cells that touch its planes in that order.  Every node
// thus sums its contributions in one fixed order, whatever the number of threads.
#include "spacecharge/SpaceCharge_PIC.hh"

#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <algorithm>
#include <cmath>
#include <limits>

bool SpaceCharge_PIC_Base::Box::contains(const StaticVector<3> &r) const
{
  for (int a = 0; a < 3; ++a) {
    const double d = r[a] - o[a];
    if (!(d >= 0.0 && d <= L[a]))
      return false;
  }
  return true;
}

bool SpaceCharge_PIC_Base::GreenKey::operator==(const GreenKey &k) const
{
  return valid && k.valid && h[0] == k.h[0] && h[1] == k.h[1] && h[2] == k.h[2] && Lz == k.Lz &&
         parameter == k.parameter;
}

void SpaceCharge_PIC_Base::prepare_green_spectrum(const Box &box, double Lz)
{
  const GreenKey key{{box.h[0], box.h[1], box.h[2]}, Lz, green_parameter(), true};
  if (key == green_key)
    return;
  green_key.valid = false;
  compute_green(box.h[0], box.h[1], box.h[2], Lz);
  std::complex<double> *hat = mesh_green_hat.data();
  fftw_execute_dft_r2c(plan_r2c, mesh_green.data(), reinterpret_cast<fftw_complex *>(hat));
  const std::complex<double> *smooth_hat = mesh_smooth_hat.data();
  parallel_for(HLV::number_of_threads, size_t(0), 4 * Nx * Ny * (Nz + 1), [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      hat[i] *= smooth_hat[i];
  });
  green_key = key;
}

namespace {

// Cell and offset of a fractional index u in [0, n - 1]: the cell's lower node is at most
// n - 2, so both nodes of a cell always exist.
inline size_t cell_of(double u, size_t n, double &f)
{
  const size_t i = std::min(static_cast<size_t>(u), n - 2);
  f = std::clamp(u - double(i), 0.0, 1.0);
  return i;
}

constexpr size_t no_cell = std::numeric_limits<size_t>::max();

} // namespace

template <typename Bunch>
void SpaceCharge_PIC_Base::deposit(const Bunch &bunch, const ParticleSelector &slice_selector, const Box &box,
                                   bool images, MatrixNd &F)
{
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size(), records = images ? 2 * N : N;
  const size_t nthreads = HLV::number_of_threads;
  cell_x.resize(records);
  const SelectorCall accepted(slice_selector);
  auto fractional_x = [&](const StaticVector<3> &r) { return (r[0] - box.o[0]) * box.s[0]; };
  parallel_for(nthreads, size_t(0), N, [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      cell_x[i] = no_cell;
      if (images)
        cell_x[N + i] = no_cell;
      const auto &p = particles[i];
      if (!accepted(p) || p.Q == 0.0 || p.N == 0.0)
        continue;
      StaticVector<3> r = positions[i];
      if (images && r[2] < 0.0) {
        // Behind the cathode: no charge, and the kick marks the particle lost.
        F(Eigen::Index(i), 0) = F(Eigen::Index(i), 1) = F(Eigen::Index(i), 2) =
          std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      double f;
      if (box.contains(r))
        cell_x[i] = cell_of(fractional_x(r), Nx, f);
      r[2] = -r[2];
      if (images && box.contains(r))
        cell_x[N + i] = cell_of(fractional_x(r), Nx, f);
    }
  });
  // Stable counting sort of the records by x cell.
  bucket_start.assign(Nx + 1, 0);
  for (size_t rec = 0; rec < records; ++rec)
    if (cell_x[rec] != no_cell)
      ++bucket_start[cell_x[rec] + 1];
  for (size_t b = 0; b < Nx; ++b)
    bucket_start[b + 1] += bucket_start[b];
  order.resize(bucket_start[Nx]);
  {
    std::vector<size_t> cursor(bucket_start.begin(), bucket_start.end() - 1);
    for (size_t rec = 0; rec < records; ++rec)
      if (cell_x[rec] != no_cell)
        order[cursor[cell_x[rec]]++] = rec;
  }
  const size_t plane = Ny * Nz;
  parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t a0, size_t a1) {
    std::fill(mesh_source.begin() + Eigen::Index(a0 * plane), mesh_source.begin() + Eigen::Index(a1 * plane),
              StaticVector<4>());
    const size_t first_cell = a0 == 0 ? 0 : a0 - 1;
    for (size_t n = bucket_start[first_cell]; n < bucket_start[a1]; ++n) {
      const size_t rec = order[n], i = rec < N ? rec : rec - N;
      const bool image = rec >= N;
      const auto &p = particles[i];
      StaticVector<3> r = positions[i];
      const StaticVector<3> &b = betas[i];
      const double q = p.Q * p.N;
      StaticVector<4> w(q, q * b[0], q * b[1], q * b[2]);
      if (image) {
        r[2] = -r[2];
        w = StaticVector<4>(-q, -q * b[0], -q * b[1], q * b[2]);
      }
      double fx, fy, fz;
      const size_t ix = cell_of((r[0] - box.o[0]) * box.s[0], Nx, fx);
      const size_t iy = cell_of((r[1] - box.o[1]) * box.s[1], Ny, fy);
      const size_t iz = cell_of((r[2] - box.o[2]) * box.s[2], Nz, fz);
      const double wx[2] = {1.0 - fx, fx}, wy[2] = {1.0 - fy, fy}, wz[2] = {1.0 - fz, fz};
      for (size_t ax = 0; ax < 2; ++ax) {
        if (ix + ax < a0 || ix + ax >= a1)
          continue;
        for (size_t ay = 0; ay < 2; ++ay) {
          StaticVector<4> *line = &mesh_source[((ix + ax) * Ny + iy + ay) * Nz + iz];
          const double wxy = wx[ax] * wy[ay];
          line[0] += w * (wxy * wz[0]);
          line[1] += w * (wxy * wz[1]);
        }
      }
    }
  });
}

void SpaceCharge_PIC_Base::convolve_components()
{
  const size_t nthreads = HLV::number_of_threads;
  const size_t NY = 2 * Ny, NZ = 2 * Nz;
  const size_t n_hat = 4 * Nx * Ny * (Nz + 1);
  const double norm = 1.0 / (8.0 * double(Nx * Ny * Nz));
  double *rho = mesh_rho.data();
  std::complex<double> *rho_hat = mesh_rho_hat.data();
  const std::complex<double> *green_hat = mesh_green_hat.data();
  StaticVector<4> *phi = mesh_phi.data();
  for (size_t m = 0; m < 4; ++m) {
    parallel_for(nthreads, size_t(0), 2 * Nx, [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i) {
        double *slab = rho + i * NY * NZ;
        std::fill(slab, slab + NY * NZ, 0.0);
        if (i >= Nx)
          continue;
        for (size_t j = 0; j < Ny; ++j)
          for (size_t k = 0; k < Nz; ++k)
            slab[j * NZ + k] = mesh_source[(i * Ny + j) * Nz + k][m];
      }
    });
    fftw_execute(plan_r2c);
    parallel_for(nthreads, size_t(0), n_hat, [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        rho_hat[i] *= green_hat[i];
    });
    fftw_execute(plan_c2r);
    parallel_for(nthreads, size_t(0), Nx, [&](size_t, size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        for (size_t j = 0; j < Ny; ++j)
          for (size_t k = 0; k < Nz; ++k)
            phi[(i * Ny + j) * Nz + k][m] = rho[(i * NY + j) * NZ + k] * norm;
    });
  }
}

namespace {

// The value and first-derivative weights of the cubic B-spline along one axis, on one
// window of 4 nodes from `first` (nodes beyond the axis weigh 0).
struct AxisWeights {
  size_t first;
  double v[4] = {}, d[4] = {};
};

double factor_value(cubic_bspline_detail::Factor f)
{
  using cubic_bspline_detail::Factor;
  return f == Factor::Half ? 0.5 : f == Factor::Sixth ? 1.0 / 6.0 : 1.0;
}

AxisWeights axis_weights(double u, size_t n)
{
  const CubicBSplineStencil s0 = cubic_bspline_stencil<0>(u, n), s1 = cubic_bspline_stencil<1>(u, n);
  AxisWeights a;
  a.first = std::min(s0.first, s1.first);
  for (size_t c = 0; c < s0.count; ++c)
    a.v[s0.first - a.first + c] = s0.w[c] * factor_value(s0.factor);
  for (size_t c = 0; c < s1.count; ++c)
    a.d[s1.first - a.first + c] = s1.w[c] * factor_value(s1.factor);
  return a;
}

// The gradient per index unit of the four potentials at (ux, uy, uz).
void potential_gradient(const TMesh3d_CINT<StaticVector<4>> &phi, double ux, double uy, double uz,
                        StaticVector<4> grad[3])
{
  const size_t nx = phi.size1(), ny = phi.size2(), nz = phi.size3();
  const AxisWeights X = axis_weights(ux, nx), Y = axis_weights(uy, ny), Z = axis_weights(uz, nz);
  const StaticVector<4> *f = phi.data();
  grad[0] = grad[1] = grad[2] = StaticVector<4>();
  for (size_t a = 0; a < 4 && X.first + a < nx; ++a)
    for (size_t b = 0; b < 4 && Y.first + b < ny; ++b) {
      const StaticVector<4> *line = f + ((X.first + a) * ny + Y.first + b) * nz + Z.first;
      StaticVector<4> value, slope;
      for (size_t c = 0; c < 4 && Z.first + c < nz; ++c) {
        value += line[c] * Z.v[c];
        slope += line[c] * Z.d[c];
      }
      grad[0] += value * (X.d[a] * Y.v[b]);
      grad[1] += value * (X.v[a] * Y.d[b]);
      grad[2] += slope * (X.v[a] * Y.v[b]);
    }
}

} // namespace

template <typename Bunch>
void SpaceCharge_PIC_Base::gather(const Bunch &bunch, const ParticleSelector &, const Box &box,
                                  const StaticVector<3> &beta, const Rotation *mirror, MatrixNd &F)
{
  // e/eps0 in V m: with charges in e, lengths in mm and 1/(4 pi) in the kernel, this times
  // the field is in MV/m.
  constexpr double e_over_eps0 = 1.8095127390584238e-8;
  const auto &particles = bunch.get_particles();
  const double b2 = dot(beta, beta), gamma = 1.0 / std::sqrt(1.0 - b2), g2 = gamma * gamma / (1.0 + gamma);
  parallel_for(HLV::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const Eigen::Index row = Eigen::Index(i);
      if (!selected[i] || std::isnan(F(row, 0)))
        continue;
      const StaticVector<3> &r = positions[i];
      if (!box.contains(r))
        continue;
      StaticVector<4> g[3];
      potential_gradient(mesh_phi, (r[0] - box.o[0]) * box.s[0], (r[1] - box.o[1]) * box.s[1],
                         (r[2] - box.o[2]) * box.s[2], g);
      for (int a = 0; a < 3; ++a)
        g[a] *= box.s[a];
      const StaticVector<3> E1(-g[0][0], -g[1][0], -g[2][0]);
      const StaticVector<3> B1(g[1][3] - g[2][2], g[2][1] - g[0][3], g[0][2] - g[1][1]);
      const StaticVector<3> E = gamma * (E1 - cross(beta, B1)) - (g2 * dot(beta, E1)) * beta;
      const StaticVector<3> B = gamma * (B1 + cross(beta, E1)) - (g2 * dot(beta, B1)) * beta;
      const StaticVector<3> v = mirror ? lab_beta[i] / *mirror : lab_beta[i];
      const StaticVector<3> f = (particles[i].Q * e_over_eps0) * (E + cross(v, B));
      for (int a = 0; a < 3; ++a)
        F(row, a) += f[a];
    }
  });
}

void SpaceCharge_PIC_Base::rotate_forces_from_mirror(const std::vector<uint8_t> &sel, MatrixNd &F) const
{
  parallel_for(HLV::number_of_threads, size_t(0), size_t(F.rows()), [&](size_t, size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const Eigen::Index row = Eigen::Index(i);
      if (!sel[i] || std::isnan(F(row, 0)))
        continue;
      const StaticVector<3> f = mirror_rotation * StaticVector<3>(F(row, 0), F(row, 1), F(row, 2));
      for (int a = 0; a < 3; ++a)
        F(row, a) = f[a];
    }
  });
}

template void SpaceCharge_PIC_Base::deposit(const Bunch6d &, const ParticleSelector &, const Box &, bool, MatrixNd &);
template void SpaceCharge_PIC_Base::deposit(const Bunch6dT &, const ParticleSelector &, const Box &, bool, MatrixNd &);
template void SpaceCharge_PIC_Base::gather(const Bunch6d &, const ParticleSelector &, const Box &,
                                           const StaticVector<3> &, const Rotation *, MatrixNd &);
template void SpaceCharge_PIC_Base::gather(const Bunch6dT &, const ParticleSelector &, const Box &,
                                           const StaticVector<3> &, const Rotation *, MatrixNd &);
