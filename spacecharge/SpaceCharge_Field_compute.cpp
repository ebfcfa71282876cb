// The frozen field's computation from a bunch: box, charge and velocity meshes, velocity
// slices, far-field data and the four convolutions per slice.
#include "spacecharge/SpaceCharge_Field.hh"

#include "core/Lorentz.hh"
#include "core/Messages.hh"
#include "core/Settings.hh"
#include "core/Storage.hh"
#include "spacecharge/ChangeCoordinates.hh"
#include "spacecharge/SpaceCharge_PIC.hh"
#include "element/InterruptibleBlocks.hh"
#include "spacecharge/PaddedConvolution.hh"
#include "src-numtools/TPSA.hh"

#include <fftw3.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

using ComplexMesh = MeshTransforms::ComplexMesh;

size_t checked_size(size_t n)
{
  if (n == 0)
    return 16;
  if (n < 8)
    throw std::invalid_argument("a frozen space-charge field needs at least 8 mesh nodes per axis, not " +
                                std::to_string(n));
  return n;
}

// The z plane of a fractional index: nearest, halves away from zero.
inline long plane_of(double mz) { return std::lround(mz); }

// Every stage of a build asks for Ctrl-C at least every few tens of milliseconds: its
// parallel work goes out in interruptible blocks, and a serial pass over the particles
// asks every so many of them (one of 10^8 particles takes seconds).
inline void poll_particles(size_t i)
{
  if (i % 65536 == 0)
    HLV::check_for_interruption();
}

void run_interruptibly(size_t n_blocks, const GreensFunction::BlockBody &body)
{
  interruptible_blocks(HLV::number_of_threads, n_blocks, [&](size_t, size_t b) { body(b); });
}

// body(i0, i1) over blocks of [0, n) (particles or mesh nodes) on the pool, interruptibly.
template <typename Body>
void for_blocks(size_t n, Body body)
{
  constexpr size_t block = size_t(1) << 15;
  run_interruptibly((n + block - 1) / block, [&](size_t b) { body(b * block, std::min(n, (b + 1) * block)); });
}

// Per-particle and mesh storage is made unwritten and then written on the pool: zeroing
// hundreds of MB on one thread takes seconds.
template <typename T>
using Unwritten = std::vector<T, UninitialisedAllocator<T, std::allocator>>;

template <typename T>
void clear(T *data, size_t n)
{
  for_blocks(n, [&](size_t i0, size_t i1) { std::fill(data + i0, data + i1, T()); });
}

} // namespace

double SpaceCharge_Field_Base::boundary_mm(double metres)
{
  if (!(std::isfinite(metres) && metres > 0.0))
    throw std::invalid_argument("the boundary of a frozen space-charge field must be a positive finite length");
  return 1000.0 * metres;
}

// What a node of the mesh costs while the field is made: the charge, velocity and current
// meshes, the sources and a slice's potentials, the doubled kernel and the half spectrum
// of the doubled mesh.
constexpr size_t bytes_per_node =
  sizeof(double) + 2 * sizeof(StaticVector<3>) + 2 * sizeof(StaticVector<4>) + 8 * sizeof(double) +
  4 * sizeof(std::complex<double>);

void SpaceCharge_Field_Base::set_sizes(size_t nx, size_t ny, size_t nz, size_t n_slices)
{
  nx = checked_size(nx), ny = checked_size(ny), nz = checked_size(nz);
  // A mesh or a slice table larger than the machine is refused before anything is
  // allocated (each product is bounded by the memory before the next is formed).
  HLV::require_storage(nx, bytes_per_node);
  HLV::require_storage(ny, nx * bytes_per_node);
  HLV::require_storage(nz, nx * ny * bytes_per_node);
  HLV::require_storage(n_slices, sizeof(V_SLICE) + sizeof(double));
  Nx = nx, Ny = ny, Nz = nz;
  velocity_slices = n_slices;
  mesh_Q = decltype(mesh_Q)(Nx, Ny, Nz);
  mesh_V = decltype(mesh_V)(Nx, Ny, Nz);
}

void SpaceCharge_Field_Base::init_field_from_bunch(const Bunch6dT &bunch, const KernelFill &kernel)
{
  const auto &particles = bunch.get_particles();
  const size_t n = particles.size();
  empty = n == 0;
  if (empty)
    return;

  // Box: the alive particles span N - 7 cells, 3 cells of margin on each side; an axis
  // without extent gets 1 um.
  std::vector<uint8_t> alive(n);
  double lo[3], hi[3];
  for (int a = 0; a < 3; ++a)
    lo[a] = std::numeric_limits<double>::infinity(), hi[a] = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i) {
    poll_particles(i);
    const ParticleT &p = particles[i];
    // A particle without a finite position has no place on the mesh.
    alive[i] = p.is_valid() && std::isfinite(p.X) && std::isfinite(p.Y) && std::isfinite(p.Z);
    if (!alive[i])
      continue;
    const double r[3] = {p.X, p.Y, p.Z};
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], r[a]);   // NaN coordinates are passed over
      hi[a] = std::max(hi[a], r[a]);
    }
  }
  const size_t nodes[3] = {Nx, Ny, Nz};
  double *origin[3] = {&x0, &y0, &z0}, *step[3] = {&hx, &hy, &hz}, *extent[3] = {&Lx, &Ly, &Lz};
  for (int a = 0; a < 3; ++a) {
    if (!(lo[a] <= hi[a]))
      lo[a] = hi[a] = 0.0;
    const double D = std::max(hi[a] - lo[a], 0.001);
    const double N = double(nodes[a]);
    *extent[a] = (N - 1) / (N - 7) * D;
    *step[a] = *extent[a] / (N - 1);
    *origin[a] = 0.5 * (hi[a] + lo[a]) - 0.5 * *extent[a];
  }

  // Fractional indices, charge and mean-velocity meshes.
  Unwritten<StaticVector<3>> m(n), beta(n), beta_rest(n);
  for_blocks(n, [&](size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i) {
      const ParticleT &p = particles[i];
      m[i] = alive[i] ? StaticVector<3>((p.X - x0) / hx, (p.Y - y0) / hy, (p.Z - z0) / hz) : StaticVector<3>();
      beta[i] = alive[i] ? p.get_Vx_Vy_Vz() : StaticVector<3>();
    }
  });
  TMesh3d<StaticVector<3>, UninitialisedAllocator<StaticVector<3>, std::allocator>> J(Nx, Ny, Nz);
  clear(mesh_Q.data(), Nx * Ny * Nz);
  clear(J.data(), Nx * Ny * Nz);
  for (size_t i = 0; i < n; ++i) {
    poll_particles(i);
    const ParticleT &p = particles[i];
    if (!alive[i])
      continue;
    const double q = p.Q * p.N;
    if (q != 0.0) {
      mesh_Q.add_value(m[i][0], m[i][1], m[i][2], q);
      J.add_value(m[i][0], m[i][1], m[i][2], q * beta[i]);
    }
  }
  for_blocks(Nx * Ny * Nz, [&](size_t i0, size_t i1) {
    for (size_t i = i0; i < i1; ++i)
      mesh_V.data()[i] = mesh_Q.data()[i] != 0.0 ? J.data()[i] / mesh_Q.data()[i] : StaticVector<3>();
  });

  // The four convolutions of each slice's sources, stoppable by Ctrl-C between blocks of
  // lines: a large mesh takes minutes.
  GreensFunction::KernelMesh K(2 * Nx, 2 * Ny, 2 * Nz);
  ComplexMesh work(2 * Nx, 2 * Ny, Nz + 1);
  PaddedConvolution convolution;
  if (!convolution.plan(Nx, Ny, Nz, work, FFTW_ESTIMATE)) {
    HLV::error() << "FFTW cannot plan the transforms of a " << Nx << " x " << Ny << " x " << Nz
                 << " frozen space-charge field: the field is left empty\n";
    empty = true;
    return;
  }
  convolution.set_interruptible(true);
  HLV::check_for_interruption();
  PaddedConvolution::EvenSpectrum spectrum;
  TMesh3d<StaticVector<4>, UninitialisedAllocator<StaticVector<4>, std::allocator>> source(Nx, Ny, Nz);

  // Velocity slices (0 asked for: one).
  double bmin = std::numeric_limits<double>::infinity(), bmax = -bmin;
  for (size_t i = 0; i < n; ++i)
    if (alive[i]) {
      bmin = std::min(bmin, beta[i][2]);
      bmax = std::max(bmax, beta[i][2]);
    }
  const size_t n_slices = std::max<size_t>(velocity_slices, 1);
  // Every slice with particles holds its potentials on the mesh.
  HLV::require_storage(std::min(n_slices, n), Nx * Ny * Nz * sizeof(StaticVector<4>));
  const bool all = n_slices == 1;
  const std::vector<double> edges =
    !(bmin <= bmax) ? std::vector<double>{0.0, 0.0} : linspace(bmin == bmax ? 2 : n_slices + 1, bmin, bmax);
  slices.assign(edges.size() - 1, V_SLICE());
  using Monomials3 = TPSA<3, 6>;
  using Monomials2 = TPSA<2, 6>;

  for (size_t s = 0; s < slices.size(); ++s) {
    V_SLICE &slice = slices[s];
    const double e_lo = edges[s], e_hi = edges[s + 1];
    HLV::check_for_interruption();
    std::vector<uint8_t> selected(n);
    double sum_N = 0.0, sum_Nbz = 0.0;
    bool populated = false;
    for (size_t i = 0; i < n; ++i) {
      poll_particles(i);
      selected[i] = alive[i] && (all || (e_lo <= beta[i][2] && beta[i][2] <= e_hi));
      if (!selected[i])
        continue;
      populated |= particles[i].N != 0.0;
      sum_N += particles[i].N;
      sum_Nbz += particles[i].N * beta[i][2];
    }
    if (!populated) {
      slice.empty = true;
      continue;
    }
    slice.beta = ChangeCoordinates::frame_velocity(StaticVector<3>(0.0, 0.0, sum_N == 0.0 ? 0.0 : sum_Nbz / sum_N));
    slice.gamma = 1.0 / std::sqrt(1.0 - dot(slice.beta, slice.beta));
    slice.mesh = decltype(slice.mesh)(Nx, Ny, Nz);
    const double gamma = slice.gamma;
    for_blocks(n, [&](size_t i0, size_t i1) {
      for (size_t i = i0; i < i1; ++i)
        beta_rest[i] = selected[i] ? HLV::relativistic_velocity_addition(-slice.beta, beta[i]) : StaticVector<3>();
    });
    auto charged = [&](size_t i) { return selected[i] && particles[i].Q * particles[i].N != 0.0; };
    auto in_plane = [&](size_t i, long &k) {
      k = plane_of(m[i][2]);
      return k >= 0 && k < long(Nz);
    };

    // Centroids of the slice and of its z planes.
    slice.centroid = StaticVector<3>();
    slice.centroid_2d.assign(Nz, StaticVector<2>());
    std::vector<double> Q_plane(Nz, 0.0);
    for (size_t i = 0; i < n; ++i) {
      long k;
      poll_particles(i);
      if (!charged(i) || !in_plane(i, k))
        continue;
      const ParticleT &p = particles[i];
      const double q = p.Q * p.N;
      slice.centroid += q * StaticVector<3>(p.X, p.Y, p.Z);
      slice.centroid_2d[size_t(k)] += q * StaticVector<2>(p.X, p.Y);
      Q_plane[size_t(k)] += q;
    }
    double Q_total = 0.0;
    for (size_t k = 0; k < Nz; ++k) {
      Q_total += Q_plane[k];
      if (Q_plane[k] != 0.0)
        slice.centroid_2d[k] /= Q_plane[k];
    }
    if (Q_total != 0.0)
      slice.centroid /= Q_total;

    // Far-field data: sums over fixed blocks of particles, added in block order, so that
    // they do not depend on the number of threads.
    constexpr size_t block = 4096;
    const size_t n_blocks = (n + block - 1) / block;
    if (gamma < gamma_threshold) {
      for (size_t i = 0; i < n; ++i) {
        poll_particles(i);
        if (!charged(i))
          continue;
        const ParticleT &p = particles[i];
        const double q = p.Q * p.N;
        const StaticVector<3> d(p.X - slice.centroid[0], p.Y - slice.centroid[1], (p.Z - slice.centroid[2]) * gamma);
        slice.R_max = std::max(slice.R_max, norm(d));
        slice.sources.push_back({d[0], d[1], d[2], q, q * beta_rest[i][0], q * beta_rest[i][1], q * beta_rest[i][2]});
      }
      std::vector<std::valarray<StaticVector<4>>> partial(n_blocks, std::valarray<StaticVector<4>>(Monomials3::M));
      run_interruptibly(n_blocks, [&](size_t b) {
        for (size_t i = b * block; i < std::min(n, (b + 1) * block); ++i) {
          if (!charged(i))
            continue;
          const ParticleT &p = particles[i];
          const double q = p.Q * p.N;
          const double d[3] = {p.X - slice.centroid[0], p.Y - slice.centroid[1], (p.Z - slice.centroid[2]) * gamma};
          double pw[3][7];
          for (int a = 0; a < 3; ++a) {
            pw[a][0] = 1.0;
            for (int e = 1; e < 7; ++e)
              pw[a][e] = pw[a][e - 1] * -d[a];
          }
          const StaticVector<4> w(q, q * beta_rest[i][0], q * beta_rest[i][1], q * beta_rest[i][2]);
          for (size_t c = 0; c < Monomials3::M; ++c) {
            const auto &E = Monomials3::E[c];
            partial[b][c] += w * (pw[0][size_t(E[0])] * pw[1][size_t(E[1])] * pw[2][size_t(E[2])]);
          }
        }
      });
      slice.moments.resize(Monomials3::M);
      for (const auto &part : partial)
        for (size_t c = 0; c < Monomials3::M; ++c)
          slice.moments[c] += part[c];
    } else {
      slice.R_max_2d.assign(Nz, 0.0);
      slice.sources_2d.assign(Nz, {});
      slice.moments_2d.assign(Nz, std::valarray<double>(0.0, Monomials2::M));
      // Each block's sums per plane are made by the block: for many particles and planes
      // they are too many to be made on one thread.
      std::vector<std::vector<std::valarray<double>>> partial(n_blocks);
      for (size_t i = 0; i < n; ++i) {
        long k;
        poll_particles(i);
        if (!charged(i) || !in_plane(i, k))
          continue;
        const ParticleT &p = particles[i];
        const double dx = p.X - slice.centroid_2d[size_t(k)][0], dy = p.Y - slice.centroid_2d[size_t(k)][1];
        slice.R_max_2d[size_t(k)] = std::max(slice.R_max_2d[size_t(k)], hypot2(dx, dy));
        slice.sources_2d[size_t(k)].push_back({dx, dy, p.Q * p.N});
      }
      run_interruptibly(n_blocks, [&](size_t b) {
        partial[b].assign(Nz, std::valarray<double>(0.0, Monomials2::M));
        for (size_t i = b * block; i < std::min(n, (b + 1) * block); ++i) {
          long k;
          if (!charged(i) || !in_plane(i, k))
            continue;
          const ParticleT &p = particles[i];
          const double d[2] = {p.X - slice.centroid_2d[size_t(k)][0], p.Y - slice.centroid_2d[size_t(k)][1]};
          double pw[2][7];
          for (int a = 0; a < 2; ++a) {
            pw[a][0] = 1.0;
            for (int e = 1; e < 7; ++e)
              pw[a][e] = pw[a][e - 1] * -d[a];
          }
          for (size_t c = 0; c < Monomials2::M; ++c) {
            const auto &E = Monomials2::E[c];
            partial[b][size_t(k)][c] += p.Q * p.N * pw[0][size_t(E[0])] * pw[1][size_t(E[1])];
          }
        }
      });
      for (const auto &part : partial)
        for (size_t k = 0; k < Nz; ++k)
          slice.moments_2d[k] += part[k];
    }

    // The kernel of the slice's rest frame and the four convolutions.
    HLV::check_for_interruption();
    kernel(K, hx, hy, gamma * hz, run_interruptibly);
    convolution.even_spectrum(K.data(), spectrum);
    clear(source.data(), Nx * Ny * Nz);
    for (size_t i = 0; i < n; ++i) {
      poll_particles(i);
      if (!charged(i))
        continue;
      const double q = particles[i].Q * particles[i].N;
      source.add_value(m[i][0], m[i][1], m[i][2],
                       StaticVector<4>(q, q * beta_rest[i][0], q * beta_rest[i][1], q * beta_rest[i][2]));
    }
    convolution.convolve(source.data(), spectrum, work, slice.mesh.data());
  }
}
