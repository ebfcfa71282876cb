// The particle-in-cell force on a bunch at a common position (Bunch6d) or at a common time
// (Bunch6dT, with the cathode mirror).  With a mirror the slices are computed in the
// mirror's frame (the slice velocity, the particles' velocities and the field transform
// all in its axes) and the forces turned back at the end.
#include "spacecharge/SpaceCharge_PIC.hh"

#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "core/ParallelBlocks.hh"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace {

struct Extent {
  double lo[3], hi[3];
  Extent()
  {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::numeric_limits<double>::infinity();
      hi[a] = -std::numeric_limits<double>::infinity();
    }
  }
  void add(const StaticVector<3> &r)
  {
    for (int a = 0; a < 3; ++a) {
      if (r[a] < lo[a])   // NaN components are passed over
        lo[a] = r[a];
      if (r[a] > hi[a])
        hi[a] = r[a];
    }
  }
  void add(const Extent &e)
  {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], e.lo[a]);
      hi[a] = std::max(hi[a], e.hi[a]);
    }
  }
};

// Selected particles counted and the range of their beta_z (NaN passed over).
struct Range {
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  size_t count = 0;
};

// A velocity slice's population and population-weighted velocity, summed per block of
// sum_block particles: blocks of fixed size, added in block order, so that the sums do
// not depend on the threads.  A block sums into a local and stores it once at its end:
// the sums of neighbouring blocks share cache lines, and threads adding to them particle
// by particle would pass those lines back and forth.
constexpr size_t sum_block = 1024;
struct SliceSums {
  StaticVector<3> beta;
  double N = 0.0;
  bool populated = false;
  void add(double population, const StaticVector<3> &b)
  {
    populated |= population != 0.0;
    N += population;
    beta += population * b;
  }
};

// Adds the time since the last lap to one stage.
class Stopwatch {
public:
  void lap(double &stage)
  {
    const auto now = std::chrono::steady_clock::now();
    stage += std::chrono::duration<double>(now - last).count();
    last = now;
  }

private:
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

} // namespace

SpaceCharge_PIC_Base::KickTimings SpaceCharge_PIC_Base::get_kick_timings() const
{
  std::lock_guard<std::mutex> lock(busy);
  return timings;
}

void SpaceCharge_PIC_Base::compute_force(MatrixNd &F, const Bunch6d &bunch, const ParticleSelector &selector)
{
  std::lock_guard<std::mutex> lock(busy);
  compute_force_(F, bunch, selector);
}

void SpaceCharge_PIC_Base::compute_force(MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector)
{
  std::lock_guard<std::mutex> lock(busy);
  compute_force_(F, bunch, selector);
}

template <typename Bunch>
void SpaceCharge_PIC_Base::compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector)
{
  const size_t nthreads = std::max<size_t>(HLV::number_of_threads, 1);
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size();
  timings = KickTimings();
  Stopwatch clock;
  // Sized here, zeroed row by row in the first parallel pass: a new matrix is then first
  // touched by the threads, not zeroed on this one.
  F.resize(Eigen::Index(N), 3);
  if (N == 0)
    return;
  if (!convolution.ready()) {
    F.setZero();
    throw std::runtime_error("the space-charge engine has no FFT plans (FFTW could not plan its mesh)");
  }

  // The caller's selection, the lab velocities (and for a common time the positions),
  // with the range of beta_z; with one velocity slice also the slice's sums (below), so
  // that the particle records are read once.
  constexpr bool timed = std::is_same_v<Bunch, Bunch6dT>;
  const bool one_slice = velocity_slices == 1;
  selected.resize(N);
  lab_beta.resize(N);
  charges.resize(N);
  slice_member.resize(N);
  if (timed)
    lab_position.resize(N);
  const size_t n_blocks = (N + sum_block - 1) / sum_block;
  std::vector<SliceSums> sums(n_blocks);
  std::vector<Range> ranges(n_blocks);
  const SelectorCall accepted(selector);
  parallel_blocks(nthreads, n_blocks, [&](size_t, size_t b) {
    Range r;
    SliceSums sum;
    for (size_t i = b * sum_block; i < std::min(N, (b + 1) * sum_block); ++i) {
      const auto &p = particles[i];
      F(Eigen::Index(i), 0) = F(Eigen::Index(i), 1) = F(Eigen::Index(i), 2) = 0.0;
      selected[i] = accepted(p);
      lab_beta[i] = p.get_Vx_Vy_Vz();
      charges[i] = Charge{p.Q, p.N};
      if constexpr (timed)
        lab_position[i] = StaticVector<3>(p.X, p.Y, p.Z);
      if (!selected[i])
        continue;
      ++r.count;
      const double vz = lab_beta[i][2];
      r.lo = std::min(r.lo, vz);   // a NaN beta_z is passed over
      r.hi = std::max(r.hi, vz);
      if (std::isnan(r.lo)) r.lo = std::numeric_limits<double>::infinity();
      if (std::isnan(r.hi)) r.hi = -std::numeric_limits<double>::infinity();
      // The one slice spans the whole range: its members are the selected particles
      // with a beta_z (that is not NaN).
      if (one_slice && !std::isnan(vz))
        sum.add(charges[i].N, lab_beta[i]);
    }
    ranges[b] = r;
    sums[b] = sum;
  });
  Range all;
  for (const Range &r : ranges) {
    all.count += r.count;
    all.lo = std::min(all.lo, r.lo);
    all.hi = std::max(all.hi, r.hi);
  }
  if (all.count < 2)
    return;

  const std::vector<double> edges = linspace(all.lo == all.hi ? 2 : velocity_slices + 1, all.lo, all.hi);
  const bool mirror_on = timed && !std::isnan(mirror_position[0]);
  const Rotation mirror = mirror_rotation;

  for (size_t slice = 0; slice + 1 < edges.size(); ++slice) {
    const double lo = edges[slice], hi = edges[slice + 1];

    // The slice's members (the caller's selection, and with several slices a beta_z in
    // [lo, hi], both edges included, a NaN beta_z in none) and its mean velocity,
    // weighted by the population N: partial sums over blocks of fixed size, added in
    // block order, so that the sum does not depend on the threads.
    if (one_slice) {
      std::copy(selected.begin(), selected.end(), slice_member.begin());
    } else {
      std::fill(sums.begin(), sums.end(), SliceSums());
      parallel_blocks(nthreads, n_blocks, [&](size_t, size_t b) {
        SliceSums sum;
        for (size_t i = b * sum_block; i < std::min(N, (b + 1) * sum_block); ++i) {
          const double vz = lab_beta[i][2];
          const bool in_range = lo <= vz && vz <= hi;
          slice_member[i] = selected[i] && in_range;
          if (slice_member[i])
            sum.add(charges[i].N, lab_beta[i]);
        }
        sums[b] = sum;
      });
    }
    SliceSums total;
    for (const SliceSums &part : sums) {
      total.populated |= part.populated;
      total.N += part.N;
      total.beta += part.beta;
    }
    if (!total.populated)
      continue;
    StaticVector<3> beta = total.N == 0.0 ? StaticVector<3>() : total.beta / total.N;
    if (mirror_on)
      beta = beta / mirror;
    const double gamma = 1.0 / std::sqrt(1.0 - dot(beta, beta));

    // The slice frame's positions and velocities of the selected particles, and the box
    // around them.
    std::vector<Extent> extents(n_blocks);
    if constexpr (timed) {
      if (mirror_on) {
        const StaticVector<3> origin = mirror_position;
        frame.change_reference_frame(bunch, beta, selected, [&](const ParticleT &p) {
          ParticleT q = p;
          const StaticVector<3> d = StaticVector<3>(p.X, p.Y, p.Z) - origin, P(p.Px, p.Py, p.Pz);
          const StaticVector<3> d1 = d / mirror, P1 = P / mirror;
          q.X = d1[0], q.Y = d1[1], q.Z = d1[2];
          q.Px = P1[0], q.Py = P1[1], q.Pz = P1[2];
          return q;
        });
      } else {
        // From the lab coordinates read above, with the box in the same pass.
        const ChangeCoordinates::Boost boost(beta, bunch.coasting());
        frame.positions.resize(N);
        frame.betas.resize(N);
        parallel_blocks(nthreads, n_blocks, [&](size_t, size_t b) {
          Extent e;
          for (size_t i = b * sum_block; i < std::min(N, (b + 1) * sum_block); ++i)
            if (selected[i]) {
              boost(lab_position[i], lab_beta[i], frame.positions[i], frame.betas[i]);
              e.add(frame.positions[i]);
            }
          extents[b] = e;
        });
      }
    } else {
      frame.change_reference_frame(bunch, beta, selected);
    }
    if (!timed || mirror_on)
      parallel_blocks(nthreads, n_blocks, [&](size_t, size_t b) {
        Extent e;
        for (size_t i = b * sum_block; i < std::min(N, (b + 1) * sum_block); ++i)
          if (selected[i])
            e.add(frame.positions[i]);
        extents[b] = e;
      });
    Extent box_extent;
    for (const Extent &e : extents)
      box_extent.add(e);
    double raw[3];
    for (int a = 0; a < 3; ++a)
      raw[a] = box_extent.hi[a] - box_extent.lo[a];
    if (!(raw[0] > 0.0) && !(raw[1] > 0.0) && !(raw[2] > 0.0))
      break;   // all particles at one point (or no finite position): no force
    bool images = false;
    if (mirror_on) {
      const double diagonal = hypot3(raw[0], raw[1], raw[2]);
      images = mirror_charge_tolerance == 0.0 ||
               diagonal >= 2.0 * std::max(box_extent.lo[2], 0.0) * std::sqrt(mirror_charge_tolerance);
      if (images) {
        box_extent.lo[2] = -box_extent.hi[2];
        raw[2] = 2.0 * box_extent.hi[2];
      }
    }
    Box box;
    const size_t nodes[3] = {Nx, Ny, Nz};
    for (int a = 0; a < 3; ++a) {
      const bool thin = !(raw[a] > 0.001);
      box.L[a] = thin ? 0.001 : raw[a];
      box.o[a] = thin ? 0.5 * (box_extent.lo[a] + box_extent.hi[a]) - 0.0005 : box_extent.lo[a];
      box.h[a] = box.L[a] / double(nodes[a] - 1);
      box.s[a] = double(nodes[a] - 1) / box.L[a];
    }

    clock.lap(timings.deposit);
    prepare_green_spectrum(box, gamma * bunch.coasting());
    clock.lap(timings.green);
    deposit(bunch, box, images, F);
    clock.lap(timings.deposit);
    convolve_components();
    clock.lap(timings.fft);
    gather(bunch, selector, box, beta, mirror_on ? &mirror : nullptr, F);
    clock.lap(timings.gather);
  }
  if (mirror_on)
    rotate_forces_from_mirror(selected, F);
  clock.lap(timings.gather);
}

template void SpaceCharge_PIC_Base::compute_force_(MatrixNd &, const Bunch6d &, const ParticleSelector &);
template void SpaceCharge_PIC_Base::compute_force_(MatrixNd &, const Bunch6dT &, const ParticleSelector &);
