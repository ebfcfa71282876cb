// The particle-in-cell engine's parallel kernels: the kernel spectrum, the deposition of
// charge and currents, the four convolutions and the gather of the forces.
//
// Deposition is parallel and deterministic: the deposit records (one per particle) are
// sorted stably by the (x, y) line of their cell, each task takes
// the records of a range of lines in that order and adds each of a cell's four (x, y)
// corners to a mesh of its own, and the four meshes are summed in a fixed order.  Every
// node thus sums its contributions in one fixed order, whatever the number of threads;
// and no record is read twice, which a task owning the nodes of a range of lines would
// do with the records of the plane of cells before its range (in a dense bunch core, as
// many records as its own).
#include "spacecharge/SpaceCharge_PIC.hh"

#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "core/ParallelBlocks.hh"
#include "spacecharge/PotentialGradients.hh"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

bool SpaceCharge_PIC_Base::GreenKey::operator==(const GreenKey &k) const
{
  return valid && k.valid && h[0] == k.h[0] && h[1] == k.h[1] && h[2] == k.h[2] && Lz == k.Lz &&
         parameter == k.parameter && z0 == k.z0;
}

void SpaceCharge_PIC_Base::prepare_green_spectrum(const Box &box, double Lz)
{
  const GreenKey key{{box.h[0], box.h[1], box.h[2]}, Lz, green_parameter(), 0.0, true};
  if (key == green_key)
    return;
  green_key.valid = false;
  compute_green(box.h[0], box.h[1], box.h[2], Lz);
  convolution.even_spectrum(mesh_green.data(), green_spectrum);   // every kernel is mirrored
  if (smooth != 0.0)   // otherwise the smoothing spectrum is all 1
    smooth_green_spectrum();
  green_key = key;
}

// The images' kernel for the box's height above the plane: node 0 at o_z, its image at
// -o_z, so that the charge at node k' is seen from node k at 2 o_z + (k + k') h_z.
void SpaceCharge_PIC_Base::prepare_image_spectrum(const Box &box, double Lz)
{
  const GreenKey key{{box.h[0], box.h[1], box.h[2]}, Lz, green_parameter(), 2.0 * box.o[2], true};
  if (key == image_key)
    return;
  image_key.valid = false;
  compute_image_green(box.h[0], box.h[1], box.h[2], 2.0 * box.o[2], Lz);
  convolution.image_spectrum(mesh_green.data(), image_spectrum);
  if (smooth != 0.0)
    for (size_t n = 0; n < smooth_spectrum.size(); ++n) {
      image_spectrum.re[n] *= smooth_spectrum[n];
      image_spectrum.im[n] *= smooth_spectrum[n];
    }
  image_key = key;
}

void SpaceCharge_PIC_Base::smooth_green_spectrum()
{
  for (size_t n = 0; n < green_spectrum.size(); ++n)
    green_spectrum[n] *= smooth_spectrum[n];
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

} // namespace

namespace {

constexpr uint32_t no_line = UINT32_MAX;

// Blocks of record slots of the counting sort: their number depends on the records alone,
// never on the threads.
size_t sort_blocks(size_t n_records) { return std::clamp<size_t>(n_records / 2048, 1, 64); }

} // namespace

template <typename Bunch>
void SpaceCharge_PIC_Base::deposit(const Bunch &bunch, const Box &box, bool images, MatrixNd &F)
{
  const size_t N = bunch.get_particles().size();
  if (N >= no_line)   // record slots are sorted as 32-bit numbers
    throw std::runtime_error("too many particles for one space-charge kick");
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1);
  const size_t nodes[3] = {Nx, Ny, Nz}, lines = Nx * Ny;
  // The fractional node indices and the weights of particle i's charge and currents, or
  // false when it deposits none.
  auto source = [&](size_t i, StaticVector<3> &u, StaticVector<4> &w) {
    const Charge &p = charges[i];
    if (!slice_member[i] || p.Q == 0.0 || p.N == 0.0 || (any_outlier && outlier[i]) || (images && behind[i]))
      return false;
    const StaticVector<3> &b = frame.betas[i];
    const double q = p.Q * p.N;
    w = StaticVector<4>(q, q * b[0], q * b[1], q * b[2]);
    return box.locate(frame.positions[i], u);
  };

  // A stable counting sort of the records by line, in fixed blocks of record slots:
  // count per block and line ...
  const size_t n_blocks = sort_blocks(N);
  auto block_range = [&](size_t b, size_t &r0, size_t &r1) {
    r0 = b * N / n_blocks;
    r1 = (b + 1) * N / n_blocks;
  };
  record_line.resize(N);
  slot_records.resize(N);
  block_cursor.resize(n_blocks * lines);
  far_blocks.assign(any_outlier ? n_blocks : 0, FarField());
  parallel_blocks(nthreads, n_blocks, [&](size_t, size_t b) {
    size_t *count = &block_cursor[b * lines], r0, r1;
    std::fill(count, count + lines, size_t(0));
    block_range(b, r0, r1);
    FarField far;
    for (size_t r = r0; r < r1; ++r) {
      record_line[r] = no_line;
      const Charge &p = charges[r];
      if (images && slice_member[r] && p.Q != 0.0 && p.N != 0.0 && behind[r]) {
        // Behind the cathode: no charge, and the kick marks the particle lost.
        for (int a = 0; a < 3; ++a)
          F(Eigen::Index(r), a) = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      StaticVector<3> u;
      DepositRecord &d = slot_records[r];
      if (!source(r, u, d.w))
        continue;
      uint32_t c[3];
      for (int a = 0; a < 3; ++a)
        c[a] = uint32_t(cell_of(u[a], nodes[a], d.f[a]));
      d.line = uint32_t(c[0] * Ny + c[1]);
      d.iz = c[2];
      record_line[r] = d.line;
      ++count[d.line];
      if (any_outlier) {
        const double weight = std::fabs(d.w[0]);
        far.w += d.w;
        far.centroid += weight * frame.positions[r];
        far.weight += weight;
      }
    }
    if (any_outlier)
      far_blocks[b] = far;
  });
  sort_records(N, n_blocks);
  deposit_lines();
}

// ... each line's first record and each block's first slot in every line, and every
// record into its place.
void SpaceCharge_PIC_Base::sort_records(size_t n_records, size_t n_blocks)
{
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1), lines = Nx * Ny;
  auto block_range = [&](size_t b, size_t &r0, size_t &r1) {
    r0 = b * n_records / n_blocks;
    r1 = (b + 1) * n_records / n_blocks;
  };
  line_start.resize(lines + 1);
  line_start[0] = 0;
  parallel_for(nthreads, size_t(0), lines, [&](size_t, size_t l0, size_t l1) {
    for (size_t l = l0; l < l1; ++l) {
      size_t total = 0;
      for (size_t b = 0; b < n_blocks; ++b)
        total += block_cursor[b * lines + l];
      line_start[l + 1] = total;
    }
  });
  for (size_t l = 0; l < lines; ++l)
    line_start[l + 1] += line_start[l];
  parallel_for(nthreads, size_t(0), lines, [&](size_t, size_t l0, size_t l1) {
    for (size_t l = l0; l < l1; ++l)
      for (size_t b = 0, at = line_start[l]; b < n_blocks; ++b)
        at += std::exchange(block_cursor[b * lines + l], at);
  });
  // The slots of consecutive blocks lie side by side in every line, a few to a cache
  // line: each thread takes a run of consecutive blocks, so that threads share those
  // cache lines only at the ends of their runs.
  record_order.resize(line_start[lines]);
  parallel_for(nthreads, size_t(0), n_blocks, [&](size_t, size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b) {
      size_t *cursor = &block_cursor[b * lines], r0, r1;
      block_range(b, r0, r1);
      for (size_t r = r0; r < r1; ++r)
        if (record_line[r] != no_line)
          record_order[cursor[record_line[r]]++] = uint32_t(r);
    }
  });
}

void SpaceCharge_PIC_Base::deposit_lines()
{
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1), lines = Nx * Ny;
  // Each task takes a range of lines, with about as many records as the others, and adds
  // each corner's share of their records to that corner's mesh, in sorted order; no task
  // reads a record another one reads, and each corner mesh node has one writer.  The four
  // corner meshes are then summed in one fixed order: every node's sum is the same
  // however the lines are shared out.  Several ranges per thread, taken as threads come
  // free, keep a thread slowed by another process from holding the others up.
  //
  // The three corner meshes other than mesh_source are all zero between kicks: the sum
  // clears each node as it reads it, while the node is in its cache, instead of the
  // tasks clearing whole meshes before they deposit.  A task clears only its own lines
  // of mesh_source, which the sum overwrites.
  const size_t n_ranges = std::min(lines, 4 * nthreads);
  std::vector<size_t> range_start(n_ranges + 1, lines);
  for (size_t t = 0; t < n_ranges; ++t)
    range_start[t] = size_t(
      std::lower_bound(line_start.begin(), line_start.end(), t * line_start[lines] / n_ranges) - line_start.begin());
  range_start[0] = 0;
  StaticVector<4> *const corner_mesh[4] = {corner_source[0].data(), corner_source[1].data(), corner_source[2].data(),
                                           mesh_source.data()};
  parallel_blocks(nthreads, n_ranges, [&](size_t, size_t t) {
    const size_t l0 = range_start[t], l1 = std::max(range_start[t + 1], l0);
    std::fill(mesh_source.begin() + ptrdiff_t(l0 * Nz), mesh_source.begin() + ptrdiff_t(l1 * Nz), StaticVector<4>());
    deposit_corners(corner_mesh, Ny, Nz, slot_records.data(), record_order.data() + line_start[l0],
                    line_start[l1] - line_start[l0]);
  });
  // A line that no record reaches in any mesh is zero in all four (mesh_source cleared by
  // its task, the others left clear by the last sum): the sum passes it over, which on a
  // bunch's round section in a square box is a good part of the lines.
  auto reached = [&](size_t l) {
    for (size_t c = 0; c < 4; ++c) {
      const size_t back = corner_axes[c][0] * Ny + corner_axes[c][1];
      if (l >= back && line_start[l - back + 1] > line_start[l - back])
        return true;
    }
    return false;
  };
  parallel_for(nthreads, size_t(0), lines, [&](size_t, size_t l0, size_t l1) {
    for (size_t l = l0; l < l1; ++l) {
      if (!reached(l))
        continue;
      for (size_t n = l * Nz; n < (l + 1) * Nz; ++n) {
        mesh_source[n] = ((corner_mesh[0][n] + corner_mesh[1][n]) + corner_mesh[2][n]) + mesh_source[n];
        corner_mesh[0][n] = corner_mesh[1][n] = corner_mesh[2][n] = StaticVector<4>();
      }
    }
  });
}

void SpaceCharge_PIC_Base::fold_period(const Box &box)
{
  if (box.period == 0)
    return;
  parallel_for(std::max<size_t>(HLV::number_of_threads, 1), size_t(0), Nx * Ny, [&](size_t, size_t l0, size_t l1) {
    for (size_t l = l0; l < l1; ++l) {
      StaticVector<4> &end = mesh_source[l * Nz + box.period + 1];
      mesh_source[l * Nz + 1] += end;
      end = StaticVector<4>();
    }
  });
}

void SpaceCharge_PIC_Base::convolve_components(bool images)
{
  // An image has the opposite charge and transverse currents and the same longitudinal
  // current.
  static constexpr double image_sign[4] = {-1.0, -1.0, -1.0, 1.0};
  if (images)
    convolution.convolve(mesh_source.data(), green_spectrum, image_spectrum, image_sign, mesh_rho_hat,
                         mesh_phi.data());
  else
    convolution.convolve(mesh_source.data(), green_spectrum, mesh_rho_hat, mesh_phi.data());
}

namespace {

// e/eps0 in V m: with charges in e, lengths in mm and 1/(4 pi) in the kernel, this times
// the field is in MV/m.
constexpr double e_over_eps0 = 1.8095127390584238e-8;

} // namespace

template <typename Bunch>
void SpaceCharge_PIC_Base::gather(const Bunch &bunch, const Box &box, const StaticVector<3> &beta, MatrixNd &F)
{
  const auto &particles = bunch.get_particles();
  const double b2 = dot(beta, beta), gamma = 1.0 / std::sqrt(1.0 - b2), g2 = gamma * gamma / (1.0 + gamma);
  const SliceFrame slice{{box.s[0], box.s[1], box.s[2]}, beta, gamma, g2};
  // Blocks of particles taken as threads come free (small enough that the last ones even
  // the threads out: a bunch of 10^5 makes about two hundred); within one, groups of
  // particles: their node coordinates, then their gradients in one call.
  constexpr size_t gather_block = 512;
  const size_t n_particles = particles.size();
  parallel_blocks(HLV::number_of_threads, (n_particles + gather_block - 1) / gather_block, [&](size_t, size_t g) {
    const size_t i0 = g * gather_block, i1 = std::min(n_particles, i0 + gather_block);
    constexpr size_t block = 64;
    StaticVector<3> u[block], v[block], f[block];
    PotentialGradient grad[block];
    size_t index[block];
    for (size_t first = i0; first < i1; first += block) {
      size_t n = 0;
      for (size_t i = first; i < std::min(i1, first + block); ++i) {
        if (!selected[i] || std::isnan(F(Eigen::Index(i), 0)) || !box.locate(frame.positions[i], u[n]))
          continue;
        index[n] = i;
        v[n++] = seen_beta[i];
      }
      potential_gradients(mesh_phi, u, n, grad);
      lorentz_terms(grad, v, n, slice, f);
      for (size_t p = 0; p < n; ++p) {
        const size_t i = index[p];
        const StaticVector<3> force = lab_axes((charges[i].Q * e_over_eps0) * f[p]);
        for (int a = 0; a < 3; ++a)
          F(Eigen::Index(i), a) += force[a];
      }
    }
  });
}

// The potentials' gradients (per node index, as the mesh gives them) of the slice's
// deposited sources seen from far: a point charge at their centroid, and its image behind
// the plane; for a coasting bunch a line charge along z of the sources over one period.
template <typename Bunch>
void SpaceCharge_PIC_Base::gather_far(const Bunch &bunch, const Box &box, const StaticVector<3> &beta, bool images,
                                      MatrixNd &F)
{
  FarField far;
  for (const FarField &b : far_blocks) {
    far.w += b.w;
    far.centroid += b.centroid;
    far.weight += b.weight;
  }
  if (far.weight == 0.0)
    return;
  const StaticVector<3> c = far.centroid / far.weight;
  auto add_point = [&](const StaticVector<3> &r, const StaticVector<4> &w, PotentialGradient &g) {
    const double r2 = dot(r, r), inv_r3 = 1.0 / (GreensFunction::four_pi * r2 * std::sqrt(r2));
    for (int a = 0; a < 3; ++a)
      g.d[a] += (-r[a] * inv_r3 * box.h[a]) * w;
  };
  auto gradient = [&](const StaticVector<3> &position, PotentialGradient &g) {
    g = PotentialGradient();
    if (box.period != 0) {
      const double x = position[0] - c[0], y = position[1] - c[1], rho2 = x * x + y * y;
      const double scale = 1.0 / (2.0 * M_PI * rho2 * double(box.period) * box.h[2]);
      g.d[0] = (-x * scale * box.h[0]) * far.w;
      g.d[1] = (-y * scale * box.h[1]) * far.w;
      return;
    }
    add_point(position - c, far.w, g);
    if (images) {
      const StaticVector<4> image(-far.w[0], -far.w[1], -far.w[2], far.w[3]);
      add_point(position - StaticVector<3>(c[0], c[1], -c[2]), image, g);
    }
  };
  const double b2 = dot(beta, beta), gamma = 1.0 / std::sqrt(1.0 - b2), g2 = gamma * gamma / (1.0 + gamma);
  const SliceFrame slice{{box.s[0], box.s[1], box.s[2]}, beta, gamma, g2};
  const size_t n_particles = bunch.get_particles().size();
  for (size_t i = 0; i < n_particles; ++i) {
    if (!outlier[i] || std::isnan(F(Eigen::Index(i), 0)))
      continue;
    PotentialGradient g;
    gradient(frame.positions[i], g);
    StaticVector<3> f;
    lorentz_terms(&g, &seen_beta[i], 1, slice, &f);
    const StaticVector<3> force = lab_axes((charges[i].Q * e_over_eps0) * f);
    for (int a = 0; a < 3; ++a)
      F(Eigen::Index(i), a) += force[a];
  }
}

template void SpaceCharge_PIC_Base::deposit(const Bunch6d &, const Box &, bool, MatrixNd &);
template void SpaceCharge_PIC_Base::deposit(const Bunch6dT &, const Box &, bool, MatrixNd &);
template void SpaceCharge_PIC_Base::gather(const Bunch6d &, const Box &, const StaticVector<3> &, MatrixNd &);
template void SpaceCharge_PIC_Base::gather(const Bunch6dT &, const Box &, const StaticVector<3> &, MatrixNd &);
template void SpaceCharge_PIC_Base::gather_far(const Bunch6d &, const Box &, const StaticVector<3> &, bool,
                                               MatrixNd &);
template void SpaceCharge_PIC_Base::gather_far(const Bunch6dT &, const Box &, const StaticVector<3> &, bool,
                                               MatrixNd &);
