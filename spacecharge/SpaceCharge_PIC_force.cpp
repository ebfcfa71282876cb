// The particle-in-cell force on a bunch at a common position (Bunch6d) or at a common time
// (Bunch6dT, with the cathode mirror).  With a mirror the slices are computed in the
// mirror's frame (the slice velocity, the particles' velocities and the field transform
// all in its axes, turned into them once as the particles are read) and each force turned
// back as it is gathered.
//
// A particle without a finite position, velocity or charge cannot be placed: its row is
// NaN (the kick marks it lost) and it takes no part.  A particle far from the others of
// its slice (beyond ten times their largest rms size from their centroid along some axis)
// would stretch the mesh over the empty space between them: it is left out of the box and
// the deposit, and receives the slice's field as that of a point charge (of a coasting
// bunch: of a line charge) at the slice's centroid.
#include "spacecharge/SpaceCharge_PIC.hh"

#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "core/ParallelBlocks.hh"
#include "element/Interruption.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Selected particles counted and the range of their beta_z (NaN passed over).
struct Range {
  double lo = inf, hi = -inf;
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
  void add(const SliceSums &s)
  {
    populated |= s.populated;
    N += s.N;
    beta += s.beta;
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

bool finite(const StaticVector<3> &r) { return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]); }

void set_nan(MatrixNd &F, size_t i)
{
  for (int a = 0; a < 3; ++a)
    F(Eigen::Index(i), a) = std::numeric_limits<double>::quiet_NaN();
}

// Outliers: the moments are taken over the particles within `clip` times the largest rms
// size of those so taken from their centroid, until that set settles; particles beyond
// `far` times it are outliers.  A Gaussian bunch of 10^7 particles reaches about 5.5 rms
// sizes along its longest axis: it needs no clipping pass.
constexpr double clip = 8.0, far = 10.0;
// The moments that decide whether a slice has outliers at all are those of every
// moment_stride-th particle, when they are at least min_sample.
constexpr size_t moment_stride = 8, min_sample = 512;
constexpr int clip_passes = 16;

} // namespace

// Per axis the lowest and highest position; the count, and the sums of the positions and
// of their squares about a reference (a block's first position, for their precision), of
// the particles given to `moment` (a sample, or all of them); blocks merged in block order.
struct SpaceCharge_PIC_Base::Extent {
  double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
  size_t count = 0;
  StaticVector<3> ref, sum, sum2;

  void bound(const StaticVector<3> &r)
  {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], r[a]);   // NaN passed over
      hi[a] = std::max(hi[a], r[a]);
    }
  }
  void moment(const StaticVector<3> &r)
  {
    if (!finite(r))
      return;
    if (count++ == 0)
      ref = r;
    for (int a = 0; a < 3; ++a) {
      const double d = r[a] - ref[a];
      sum[a] += d;
      sum2[a] += d * d;
    }
  }
  void add(const Extent &e)
  {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], e.lo[a]);
      hi[a] = std::max(hi[a], e.hi[a]);
    }
    if (e.count == 0)
      return;
    if (count == 0) {
      count = e.count, ref = e.ref, sum = e.sum, sum2 = e.sum2;
      return;
    }
    for (int a = 0; a < 3; ++a) {
      const double shift = e.ref[a] - ref[a], n = double(e.count);
      sum2[a] += e.sum2[a] + 2.0 * shift * e.sum[a] + n * shift * shift;
      sum[a] += e.sum[a] + n * shift;
    }
    count += e.count;
  }
  bool empty() const { return !(lo[0] <= hi[0]); }
  StaticVector<3> centroid() const { return ref + sum / double(count); }
  // The largest rms size over the first `axes` axes.
  double largest_rms(int axes) const
  {
    double s = 0.0;
    for (int a = 0; a < axes; ++a) {
      const double mean = sum[a] / double(count);
      s = std::max(s, sum2[a] / double(count) - mean * mean);
    }
    return std::sqrt(s);
  }
  // Within k times the largest rms size from the centroid along the first `axes` axes.
  Bounds bounds(double k, int axes) const
  {
    const StaticVector<3> c = centroid();
    const double w = k * largest_rms(axes);
    Bounds b;
    for (int a = 0; a < 3; ++a) {
      b.lo[a] = a < axes ? c[a] - w : -inf;
      b.hi[a] = a < axes ? c[a] + w : inf;
    }
    return b;
  }
  bool within(const Bounds &b) const
  {
    for (int a = 0; a < 3; ++a)
      if (!(lo[a] >= b.lo[a] && hi[a] <= b.hi[a]))
        return false;
    return true;
  }
};

bool SpaceCharge_PIC_Base::Bounds::inside(const StaticVector<3> &r) const
{
  for (int a = 0; a < 3; ++a)
    if (!(r[a] >= lo[a] && r[a] <= hi[a]))
      return false;
  return true;
}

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

// The caller's selection, the lab velocities (and for a common time the positions), the
// side of the mirror plane, with the range of beta_z; with one velocity slice also the
// slice's sums, so that the particle records are read once.  The force matrix is zeroed
// row by row here: a new matrix is then first touched by the threads, not on this one.
template <typename Bunch, typename Sums>
size_t SpaceCharge_PIC_Base::read_particles(const Bunch &bunch, const ParticleSelector &selector, MatrixNd &F,
                                            double range[2], std::vector<Sums> &sums)
{
  constexpr bool timed = std::is_same_v<Bunch, Bunch6dT>;
  const auto &particles = bunch.get_particles();
  const size_t N = particles.size(), n_blocks = (N + sum_block - 1) / sum_block;
  const bool one_slice = velocity_slices == 1, mirror_on = timed && !std::isnan(mirror_position[0]);
  selected.resize(N);
  seen_beta.resize(N);
  charges.resize(N);
  slice_member.resize(N);
  behind.assign(mirror_on ? N : 0, 0);
  if (any_outlier || outlier.size() != N)
    outlier.assign(N, 0);
  any_outlier = false;
  if (timed)
    seen_position.resize(N);
  mirror_turned = mirror_on && !(static_cast<const Quaternion &>(mirror_rotation) == Quaternion());
  // The identity turns nothing, bit for bit: passed over.
  auto mirror_axes = [&](const StaticVector<3> &v) { return mirror_turned ? v / mirror_rotation : v; };
  sums.assign(n_blocks, Sums());
  std::vector<Range> ranges(n_blocks);
  std::vector<uint8_t> block_behind(n_blocks, 0);
  const SelectorCall accepted(selector);
  // The neighbouring blocks' flags share a cache line: each block sets its own once.
  parallel_blocks(std::max<size_t>(HLV::number_of_threads, 1), n_blocks, [&](size_t, size_t b) {
    Range r;
    Sums sum;
    uint8_t any_behind_here = 0;
    for (size_t i = b * sum_block; i < std::min(N, (b + 1) * sum_block); ++i) {
      const auto &p = particles[i];
      F(Eigen::Index(i), 0) = F(Eigen::Index(i), 1) = F(Eigen::Index(i), 2) = 0.0;
      selected[i] = accepted(p);
      seen_beta[i] = p.get_Vx_Vy_Vz();
      charges[i] = Charge{p.Q, p.N};
      if (selected[i] && !(ChangeCoordinates::finite_particle(p) && finite(seen_beta[i]))) {
        selected[i] = 0;
        set_nan(F, i);
      }
      if constexpr (timed) {
        seen_position[i] = StaticVector<3>(p.X, p.Y, p.Z);
        if (mirror_on && selected[i]) {
          seen_position[i] = mirror_axes(seen_position[i] - mirror_position);
          seen_beta[i] = mirror_axes(seen_beta[i]);
          behind[i] = seen_position[i][2] < 0.0;
          any_behind_here |= behind[i];
        }
      }
      if (!selected[i])
        continue;
      ++r.count;
      const double vz = lab_beta_z(i);
      r.lo = std::min(r.lo, vz);
      r.hi = std::max(r.hi, vz);
      // The one slice spans the whole range: its members are the selected particles.
      if (one_slice)
        sum.add(charges[i].N, seen_beta[i]);
    }
    ranges[b] = r;
    sums[b] = sum;
    block_behind[b] = any_behind_here;
  });
  any_behind = std::find(block_behind.begin(), block_behind.end(), 1) != block_behind.end();
  Range all;
  for (const Range &r : ranges) {
    all.count += r.count;
    all.lo = std::min(all.lo, r.lo);
    all.hi = std::max(all.hi, r.hi);
  }
  range[0] = all.lo, range[1] = all.hi;
  return all.count;
}

namespace {

// The members of the slice [lo, hi] (the selected particles, and with several slices a
// lab beta_z(i) in [lo, hi], both edges included) and their sums of the velocities as the
// slices see them, in fixed blocks added in block order.  False when no member has a
// population.
bool slice_velocity(bool one_slice, double lo, double hi, const std::vector<uint8_t> &selected,
                    const std::vector<StaticVector<3>> &seen_beta, const auto &beta_z, const auto &charges,
                    std::vector<uint8_t> &slice_member, std::vector<SliceSums> &sums, StaticVector<3> &beta)
{
  const size_t N = selected.size(), n_blocks = sums.size();
  if (one_slice) {
    std::copy(selected.begin(), selected.end(), slice_member.begin());
  } else {
    parallel_blocks(std::max<size_t>(HLV::number_of_threads, 1), n_blocks, [&](size_t, size_t b) {
      SliceSums sum;
      for (size_t i = b * sum_block; i < std::min(N, (b + 1) * sum_block); ++i) {
        const double vz = beta_z(i);
        slice_member[i] = selected[i] && lo <= vz && vz <= hi;
        if (slice_member[i])
          sum.add(charges[i].N, seen_beta[i]);
      }
      sums[b] = sum;
    });
  }
  SliceSums total;
  for (const SliceSums &part : sums)
    total.add(part);
  beta = total.N == 0.0 ? StaticVector<3>() : total.beta / total.N;
  return total.populated;
}

} // namespace

// The slice frame's positions and velocities of the selected particles, with their extent.
// A Bunch6dT's come from the positions and velocities read before, with the extent in the
// same pass.
template <typename Bunch>
SpaceCharge_PIC_Base::Extent SpaceCharge_PIC_Base::change_frame(const Bunch &bunch, const StaticVector<3> &beta)
{
  if constexpr (std::is_same_v<Bunch, Bunch6dT>) {
    const size_t N = bunch.get_particles().size();
    const ChangeCoordinates::Boost boost(beta, bunch.coasting());
    frame.positions.resize(N);
    frame.betas.resize(N);
    const Extent all = extent_of(N, moment_stride, [&](size_t i) {
      if (!selected[i])
        return false;
      boost(seen_position[i], seen_beta[i], frame.positions[i], frame.betas[i]);
      return true;
    });
    return all.count >= min_sample ? all : measure(false, nullptr, 1);
  } else {
    frame.change_reference_frame(bunch, beta, selected);
    const Extent sampled = measure(false, nullptr, moment_stride);
    return sampled.count >= min_sample ? sampled : measure(false, nullptr, 1);
  }
}

// The extent of the selected particles that are not outliers (nor, with images, behind
// the plane), within `within` when given, with the moments of every stride-th of them.
SpaceCharge_PIC_Base::Extent SpaceCharge_PIC_Base::measure(bool images, const Bounds *within, size_t stride) const
{
  return extent_of(selected.size(), stride, [&](size_t i) {
    return selected[i] && !(any_outlier && outlier[i]) && !(images && behind[i]) &&
           (!within || within->inside(frame.positions[i]));
  });
}

// The extent of the slice-frame positions of the particles i that take(i) accepts (it may
// set them first), every stride-th of them in the moments: per fixed block of particles,
// merged in block order.
template <typename Take>
SpaceCharge_PIC_Base::Extent SpaceCharge_PIC_Base::extent_of(size_t N, size_t stride, Take take) const
{
  const size_t n_blocks = (N + sum_block - 1) / sum_block;
  std::vector<Extent> extents(n_blocks);
  parallel_blocks(std::max<size_t>(HLV::number_of_threads, 1), n_blocks, [&](size_t, size_t b) {
    Extent e;
    for (size_t i = b * sum_block; i < std::min(N, (b + 1) * sum_block); ++i)
      if (take(i)) {
        e.bound(frame.positions[i]);
        if (i % stride == 0)
          e.moment(frame.positions[i]);
      }
    extents[b] = e;
  });
  Extent all;
  for (const Extent &e : extents)
    all.add(e);
  return all;
}

// Marks the slice's outliers (along x and y only for a coasting bunch, whose positions
// span its period along z) and measures the others; false when there are none.  The
// outlier marks are all clear on entry.
bool SpaceCharge_PIC_Base::find_outliers(Extent &extent, bool coasting)
{
  const int axes = coasting ? 2 : 3;
  if (extent.count == 0 || extent.within(extent.bounds(clip, axes)))
    return false;
  Extent core = extent;
  Bounds window = extent.bounds(clip, axes);
  for (int pass = 0; pass < clip_passes; ++pass) {
    const Extent next = measure(false, &window, 1);
    const bool settled = next.count == core.count || next.count == 0;
    if (next.count != 0)
      core = next;
    if (settled)
      break;
    window = core.bounds(clip, axes);
  }
  const Bounds keep = core.bounds(far, axes);
  const size_t N = selected.size(), n_blocks = (N + sum_block - 1) / sum_block;
  std::vector<uint8_t> found(n_blocks, 0);
  parallel_blocks(std::max<size_t>(HLV::number_of_threads, 1), n_blocks, [&](size_t, size_t b) {
    for (size_t i = b * sum_block; i < std::min(N, (b + 1) * sum_block); ++i) {
      outlier[i] = selected[i] && finite(frame.positions[i]) && !keep.inside(frame.positions[i]);
      found[b] |= outlier[i];
    }
  });
  any_outlier = std::find(found.begin(), found.end(), 1) != found.end();
  if (any_outlier)
    extent = measure(false, nullptr, 1);
  return any_outlier;
}

// Image charges are used when the tolerance is 0 or the box's diagonal reaches twice its
// height above the plane times the root of the tolerance.
bool SpaceCharge_PIC_Base::use_images(const Extent &e) const
{
  const double diagonal = hypot3(e.hi[0] - e.lo[0], e.hi[1] - e.lo[1], e.hi[2] - e.lo[2]);
  return mirror_charge_tolerance == 0.0 ||
         diagonal >= 2.0 * std::max(e.lo[2], 0.0) * std::sqrt(mirror_charge_tolerance);
}

// The box around the extent; an axis thinner than 1 um gets 1 um around its particles;
// a coasting bunch's box spans its period (in the slice frame) along z.
SpaceCharge_PIC_Base::Box SpaceCharge_PIC_Base::make_box(const Extent &e, double period) const
{
  Box box;
  const size_t nodes[3] = {Nx, Ny, Nz};
  for (int a = 0; a < 3; ++a) {
    const double raw = e.hi[a] - e.lo[a];
    const bool thin = !(raw > 0.001);
    box.L[a] = thin ? 0.001 : raw;
    box.o[a] = thin ? 0.5 * (e.lo[a] + e.hi[a]) - 0.0005 : e.lo[a];
  }
  if (period != 0.0) {
    box.period = Nz - 3;
    const double h = std::fabs(period) / double(box.period);
    box.o[2] = -0.5 * std::fabs(period) - h;
    box.L[2] = double(Nz - 1) * h;
  }
  for (int a = 0; a < 3; ++a) {
    box.h[a] = box.L[a] / double(nodes[a] - 1);
    box.s[a] = double(nodes[a] - 1) / box.L[a];
  }
  return box;
}

namespace {

// Edge k of n slices over the range: the values linspace(n + 1, ...) would hold, made one
// at a time, so that no table of edges is ever allocated.
double slice_edge(size_t k, size_t n, const double range[2])
{
  return (double(k) * range[1] + double(n - k) * range[0]) / double(n);
}

} // namespace

// The slices that may hold particles, in order: all of them when they are no more than the
// particles; otherwise those next to the slice of some particle's beta_z (its edges
// rounded either way), as there cannot be more of them.
std::vector<size_t> SpaceCharge_PIC_Base::slices_to_visit(size_t n, const double range[2]) const
{
  std::vector<size_t> visit;
  const size_t N = selected.size();
  if (n <= N) {
    visit.resize(n);
    for (size_t k = 0; k < n; ++k)
      visit[k] = k;
    return visit;
  }
  const double scale = double(n) / (range[1] - range[0]);
  for (size_t i = 0; i < N; ++i) {
    if (!selected[i])
      continue;
    const double u = (lab_beta_z(i) - range[0]) * scale;   // NaN for a range too thin to scale
    const size_t k = u >= 0.0 ? std::min(size_t(std::min(u, double(n - 1))), n - 1) : 0;
    for (size_t c = k == 0 ? 0 : k - 1; c <= std::min(k + 1, n - 1); ++c)
      visit.push_back(c);
  }
  std::sort(visit.begin(), visit.end());
  visit.erase(std::unique(visit.begin(), visit.end()), visit.end());
  return visit;
}

template <typename Bunch>
void SpaceCharge_PIC_Base::compute_force_(MatrixNd &F, const Bunch &bunch, const ParticleSelector &selector)
{
  const size_t N = bunch.get_particles().size();
  timings = KickTimings();
  Stopwatch clock;
  F.resize(Eigen::Index(N), 3);
  if (N == 0)
    return;
  if (!convolution.ready()) {
    F.setZero();
    throw std::runtime_error("the space-charge engine has no FFT plans (FFTW could not plan its mesh)");
  }
  std::vector<SliceSums> sums;
  double range[2];
  if (read_particles(bunch, selector, F, range, sums) < 2)
    return;

  const size_t n_slices = range[0] == range[1] ? 1 : velocity_slices;
  const std::vector<size_t> visited = slices_to_visit(n_slices, range);
  const bool mirror_on = std::is_same_v<Bunch, Bunch6dT> && !std::isnan(mirror_position[0]);
  const double coasting = bunch.coasting();

  for (const size_t slice : visited) {
    HLV::check_for_interruption();
    StaticVector<3> beta;
    if (!slice_velocity(velocity_slices == 1, slice_edge(slice, n_slices, range), slice_edge(slice + 1, n_slices, range),
                        selected, seen_beta, [this](size_t i) { return lab_beta_z(i); }, charges, slice_member,
                        sums, beta))
      continue;
    const double gamma = 1.0 / std::sqrt(1.0 - dot(beta, beta));

    if (any_outlier) {   // the last slice's
      std::fill(outlier.begin(), outlier.end(), 0);
      any_outlier = false;
    }
    Extent extent = change_frame(bunch, beta);
    find_outliers(extent, coasting != 0.0);
    const bool images = mirror_on && !extent.empty() && use_images(extent);
    if (images && any_behind)
      extent = measure(true, nullptr, 1);
    if (!(extent.hi[0] > extent.lo[0]) && !(extent.hi[1] > extent.lo[1]) && !(extent.hi[2] > extent.lo[2]))
      break;   // all particles at one point (or no finite position): no force
    const Box box = make_box(extent, gamma * coasting);

    clock.lap(timings.deposit);
    prepare_green_spectrum(box, gamma * coasting);
    if (images)
      prepare_image_spectrum(box, gamma * coasting);
    clock.lap(timings.green);
    deposit(bunch, box, images, F);
    fold_period(box);
    clock.lap(timings.deposit);
    convolve_components(images);
    clock.lap(timings.fft);
    gather(bunch, box, beta, F);
    if (any_outlier)
      gather_far(bunch, box, beta, images, F);
    clock.lap(timings.gather);
  }
}

template void SpaceCharge_PIC_Base::compute_force_(MatrixNd &, const Bunch6d &, const ParticleSelector &);
template void SpaceCharge_PIC_Base::compute_force_(MatrixNd &, const Bunch6dT &, const ParticleSelector &);
