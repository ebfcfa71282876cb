#pragma once
// Statistical building blocks of the bunch statistics records: the weighted covariance of
// strided arrays, the moments of a selection of particles computed on the thread pool,
// the extent order statistics and the determinant of a covariance block.
#include "core/ParallelBlocks.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// Weighted covariance of a and b about the given centres, with the unbiased (reliability
// weights) normalisation (S·W)/(W·W − Σw²).  Entries whose weight is not positive are
// skipped, so a lost particle whose coordinates are NaN leaves the result untouched.
double stats_wcovariance_m(const double *w, size_t wstride, const double *a, size_t astride,
                           const double *b, size_t bstride, size_t n, double mean_a,
                           double mean_b);

// The largest value and the 0.9, 0.99 and 0.999 order statistics (the value at position
// trunc(p·(m−1)) of the m values sorted ascending, no interpolation) of m values among n,
// the other n − m being placeholders below every value.  The values may be reordered.
// All zero when there are no values.
struct Extents {
  double max = 0.0, q90 = 0.0, q99 = 0.0, q999 = 0.0;
};
Extents extents_of(double *values, size_t n, size_t m);

// Determinant of a symmetric matrix as the product of its eigenvalues; 0 when the
// eigen-solver does not converge.
double symmetric_determinant(const Eigen::MatrixXd &m);

// Moments of the selected particles over K values per particle: sums (exact for equal
// values, summed as deviations from a value of the data) and means of all K,
// unbiased variances of the first V and the unbiased covariance matrix of the first C.
// With one selected particle the variances are 0/0 (NaN); with none the means are 0.
template <size_t C>
using Covariance = std::array<std::array<double, C>, C>;

template <size_t K, size_t C, size_t V = K>
struct SelectionMoments {
  static_assert(C <= V && V <= K);
  size_t count = 0;
  std::array<double, K> sum{}, mean{};
  std::array<double, V> var{};
  Covariance<C> cov{};
};

// On the 6×6 covariance of (position, momentum) in three planes, index 5 being the
// longitudinal momentum:
//   abs_determinant: |det| of the upper-left dim×dim block (0 if not finite or not converged);
//   plane_emittances: √(Σaa·Σbb − Σab²) of the three planes (NaN for a negative radicand),
//     and of the two transverse planes also the dispersion-free forms, from the determinant
//     of the 3×3 block over (a, b, 5); these equal the plain ones when Σ55 is 0 (a NaN Σ55
//     counts as dispersive).
double abs_determinant(const Covariance<6> &s, size_t dim);

struct PlaneEmittances {
  double x, y, z, x0, y0;
  bool dispersive;
};
PlaneEmittances plane_emittances(const Covariance<6> &s);

namespace statistics_detail {

// Fixed-size blocks whose partial sums are added in block order: the results do not
// depend on the number of threads.
inline constexpr size_t block_size = 4096;

inline size_t block_count(size_t n) { return (n + block_size - 1) / block_size; }

// body(b, first, last) for each fixed-size block b of [0, n).  The threads take the blocks
// as they come free rather than one fixed share each, so a thread that the machine holds
// up does not hold up the pass.
template <typename Body>
void for_each_block(size_t n, Body body)
{
  parallel_blocks(HLV::number_of_threads, block_count(n),
                  [&](size_t, size_t b) { body(b, b * block_size, std::min(n, (b + 1) * block_size)); });
}

// The mean over blocks of their own means weighted by their counts (count in all), as the
// first non-empty block's mean plus the weighted mean deviation from it.
template <typename Blocks>
auto combined_means(const Blocks &blocks, size_t count)
{
  decltype(blocks.front().mean) origin{}, deviation{}, mean{};
  bool first = true;
  for (const auto &B : blocks) {
    if (B.count == 0)
      continue;
    if (first)
      origin = B.mean, first = false;
    for (size_t k = 0; k < mean.size(); ++k)
      deviation[k] += double(B.count) * (B.mean[k] - origin[k]);
  }
  for (size_t k = 0; k < mean.size(); ++k)
    mean[k] = origin[k] + deviation[k] / double(count);
  return mean;
}

// The moments of one block of selected particles: its count, the sums and means of its
// values, and the sums of squared deviations and of products of deviations (r < c) from
// its mean.
template <size_t K, size_t C, size_t V>
struct BlockMoments {
  size_t count = 0;
  std::array<double, K> sum{}, mean{};
  std::array<double, V> var{};
  Covariance<C> cov{};
};

// The moments of a block of count particles from the sums of the deviations of their
// values from origin (the first one's), of their squares and of their products (r < c).
template <size_t K, size_t C, size_t V>
BlockMoments<K, C, V> block_from_sums(size_t count, const double *origin, const double *deviation,
                                      const double *var, const Covariance<C> &cov)
{
  BlockMoments<K, C, V> B;
  if (count == 0)
    return B;
  const double nb = double(count);
  B.count = count;
  for (size_t k = 0; k < K; ++k) {
    B.sum[k] = nb * origin[k] + deviation[k];
    B.mean[k] = origin[k] + deviation[k] / nb;
  }
  for (size_t k = 0; k < V; ++k)
    B.var[k] = var[k] - deviation[k] * (deviation[k] / nb);
  for (size_t r = 0; r < C; ++r)
    for (size_t c = r + 1; c < C; ++c)
      B.cov[r][c] = cov[r][c] - deviation[r] * (deviation[c] / nb);
  return B;
}

// A block's sums run in moment_lanes lanes, particle i0 + j in lane j mod moment_lanes, and
// the lanes are added at the block's end in the order of lane_total: the order of a kernel
// that sums a group of particles in the lanes of one vector, whose bits every block's
// moments then are.  Each lane adds only deviations from the one origin, so the lanes only
// reorder the sums.
inline constexpr size_t moment_lanes = 8;

inline double lane_total(const double *a)
{
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// The moments of the selected particles among i0 … i1−1 (select, values and visit as for
// selection_moments below), as deviations from the block's first selected particle's values.
template <size_t K, size_t C, size_t V, typename Select, typename Values, typename Visit>
[[gnu::always_inline]] inline BlockMoments<K, C, V> block_moments(size_t i0, size_t i1, Select &select,
                                                                  Values &values, Visit &visit)
{
  constexpr size_t L = moment_lanes;
  // Sums in locals that nothing else can reach: kept in registers, not stored and read
  // again around each call of the callbacks.
  size_t count = 0;
  double origin[K] = {}, v[K], d[K], deviation[K][L] = {}, var[V][L] = {};
  double cov[C][C][L] = {};
  for (size_t i = i0; i < i1; ++i) {
    if (!select(i))
      continue;
    values(i, v);
    visit(i, static_cast<const double *>(v));
    if (count++ == 0)
      std::copy_n(v, K, origin);
    const size_t l = (i - i0) % L;
    for (size_t k = 0; k < K; ++k) {
      d[k] = v[k] - origin[k];
      deviation[k][l] += d[k];
    }
    for (size_t k = 0; k < V; ++k)
      var[k][l] += d[k] * d[k];
    for (size_t r = 0; r < C; ++r)
      for (size_t c = r + 1; c < C; ++c)
        cov[r][c][l] += d[r] * d[c];
  }
  double deviation_total[K], var_total[V];
  Covariance<C> cov_total{};
  for (size_t k = 0; k < K; ++k)
    deviation_total[k] = lane_total(deviation[k]);
  for (size_t k = 0; k < V; ++k)
    var_total[k] = lane_total(var[k]);
  for (size_t r = 0; r < C; ++r)
    for (size_t c = r + 1; c < C; ++c)
      cov_total[r][c] = lane_total(cov[r][c]);
  return block_from_sums<K, C, V>(count, origin, deviation_total, var_total, cov_total);
}

// The moments of all the blocks, combined in block order.
template <size_t K, size_t C, size_t V>
SelectionMoments<K, C, V> combine_block_moments(const std::vector<BlockMoments<K, C, V>> &blocks)
{
  SelectionMoments<K, C, V> m;
  for (const BlockMoments<K, C, V> &B : blocks) {
    m.count += B.count;
    for (size_t k = 0; k < K; ++k)
      m.sum[k] += B.sum[k];
  }
  if (m.count == 0)
    return m;
  m.mean = combined_means(blocks, m.count);
  std::array<double, V> var{};
  Covariance<C> cov{};
  for (const BlockMoments<K, C, V> &B : blocks) {
    if (B.count == 0)
      continue;
    const double nb = double(B.count);
    double shift[V];
    for (size_t k = 0; k < V; ++k) {
      shift[k] = B.mean[k] - m.mean[k];
      var[k] += B.var[k] + nb * shift[k] * shift[k];
    }
    for (size_t r = 0; r < C; ++r)
      for (size_t c = r + 1; c < C; ++c)
        cov[r][c] += B.cov[r][c] + nb * shift[r] * shift[c];
  }
  const double dof = double(m.count - 1);
  for (size_t k = 0; k < V; ++k)
    m.var[k] = var[k] / dof;
  for (size_t r = 0; r < C; ++r) {
    m.cov[r][r] = m.var[r];
    for (size_t c = r + 1; c < C; ++c)
      m.cov[r][c] = m.cov[c][r] = cov[r][c] / dof;
  }
  return m;
}

} // namespace statistics_detail

// Computes the moments of the particles 0 … n−1 in one parallel pass:
//   select(i) -> bool          is consulted once per particle;
//   values(i, double *v)       writes the K values of a selected particle, once;
//   visit(i, const double *v)  is called with them for every selected particle i.
// Each fixed-size block sums the deviations of its values from its first selected
// particle's, and their squares and products (in lanes of particles, all from that one
// origin, which only reorders the sums): the means and second moments about them
// follow without a second pass, as accurately as from two when that particle lies within
// the spread, and to some nine digits at worst (never negative) however far out it lies,
// the shift being a value of the block.  Values that are all equal have no deviation: their
// mean is that value and their second moments are exactly 0, where a plain sum divided by
// the count would round to a neighbouring number and leave a spread of rounding noise.  The
// blocks are then combined in block order with the correction n_b·(mean_b − mean)² of
// each block, the mean taken likewise as the first block's plus the mean deviation from
// it, so the results do not depend on the number of threads.
template <size_t K, size_t C, size_t V = K, typename Select, typename Values, typename Visit>
SelectionMoments<K, C, V> selection_moments(size_t n, Select select, Values values, Visit visit)
{
  using namespace statistics_detail;
  std::vector<BlockMoments<K, C, V>> blocks(block_count(n));
  for_each_block(n, [&](size_t b, size_t i0, size_t i1) {
    blocks[b] = block_moments<K, C, V>(i0, i1, select, values, visit);
  });
  return combine_block_moments(blocks);
}

// The three extents of a transverse distribution: radius, |x| and |y|.
struct TransverseExtents {
  Extents r, x, y;
};

// Asks for the cache lines of an object that a loop will read soon: the statistics pass
// does little work per particle, and would otherwise wait on each one's first read (the
// sample's far-apart reads most of all).
template <typename T>
inline void prefetch(const T *object)
{
  const char *bytes = reinterpret_cast<const char *>(object);
  for (size_t line = 0; line < sizeof(T); line += 64)
    __builtin_prefetch(bytes + line);
}

// The extents of m selected values of which only the top t are at hand (values[0 … t−1],
// reordered): each value left out is below all of these, at most 0.9·(m−1) are left out
// and none of them is NaN.
Extents extents_of_top(double *values, size_t t, size_t m);

// Collects the values of the three extents (r², |x|, |y|) of the selected particles among
// n for their order statistics.  Only the values that can be the 0.9 order statistic or
// above are kept: those at or above a threshold set a little below the 0.9 order
// statistic of a spaced sample of the particles (sample()), an eighth or so of them, so a
// statistics pass writes little beside its moments.  Each block of particles keeps its
// values at the start of its own stretch of the scratch, in particle order: what is kept
// does not depend on the threads.  finish() answers false when a threshold proved too high
// (a sample unlike the whole) or a value is NaN; then keep_all() and the same pass again
// give every value.
class ExtentCollector {
public:
  // The calling thread's scratch for the bunches' get_info, grown to the largest bunch it
  // has measured since the last release: one per thread, so that calls on one bunch from
  // two threads (the binding releases the interpreter lock) cannot overwrite each other's,
  // and copies of a bunch do not carry it.  A tracking run that samples its bunches frees
  // it when it ends.
  static std::vector<double> &thread_scratch();
  static void release_thread_scratch();

  static constexpr size_t sample_size = 4096;

  ExtentCollector(std::vector<double> &work, size_t n);
  // Ready for n particles again, without thresholds; allocates only for a larger n than
  // ever before.
  void reset(size_t n);
  // Thresholds for r², |x| and |y| known beforehand (−∞: keep every value); none NaN.
  void set_thresholds(const std::array<double, 3> &t) { threshold = t; }
  // xy(i, x, y) answers whether particle i of p[0 … n−1] is selected and, if so, sets its
  // x and y.
  template <typename Particle, typename XY>
  void sample(const Particle *p, XY xy)
  {
    if (n < 4 * sample_size)
      return;  // a small bunch keeps every value
    const size_t stride = n / sample_size;
    // Far-apart reads, each a wait on memory: spread over the threads, each particle's
    // values in its own place, gathered in order afterwards.
    std::array<bool, sample_size> taken;
    parallel_for(HLV::number_of_threads, size_t(0), sample_size, [&](size_t, size_t j0, size_t j1) {
      for (size_t j = j0; j < j1; ++j) {
        prefetch(p + std::min(j + 8, j1 - 1) * stride);
        taken[j] = xy(j * stride, sampled[0][j], sampled[1][j]);
      }
    });
    size_t count = 0;
    for (size_t j = 0; j < sample_size; ++j)
      if (taken[j]) {
        const double x = sampled[0][j], y = sampled[1][j];
        sampled[0][count] = x * x + y * y;
        sampled[1][count] = std::abs(x);
        sampled[2][count] = std::abs(y);
        ++count;
      }
    thresholds_from_sample(count);
  }
  void keep_all();
  void add(size_t i, double x, double y)
  {
    const size_t b = i / statistics_detail::block_size;
    keep(work.data() + b * statistics_detail::block_size, n, threshold.data(), kept[b], x, y);
  }
  // The extents of the count selected particles (radii from their squares), into e.
  bool finish(size_t count, TransverseExtents &e);

  // Written for every particle of its block, and neighbouring blocks run at once on
  // different threads: one cache line each.
  // A block's threshold is the collector's unless the block was given one of its own
  // (through a BlockKeep); the selection then runs from the largest of them, a value of a
  // block with a lower threshold below it counting as left out.
  struct alignas(64) Kept {
    static constexpr double none = -std::numeric_limits<double>::infinity();
    uint32_t count[3] = {0, 0, 0};
    double max[3] = {none, none, none};
    double threshold[3] = {none, none, none};
  };
  // What add() needs for the particles of one block b, for a kernel that keeps a block's
  // values itself: block_keep(b) (its thresholds, kept.threshold, may then be changed),
  // add(keep, x, y) for each selected particle of the block in order, kept_block(b, keep).
  // With per_rms, the kernel takes the block's thresholds from the block's own size once
  // its sums are done, before it keeps anything: per_rms[e] times its rms of r, |x| and |y|
  // about 0 (bunch6d_stats::own_thresholds), in place of those in kept.threshold.
  struct BlockKeep {
    double *at;
    size_t stride;
    Kept kept;
    const double *per_rms = nullptr;
  };
  BlockKeep block_keep(size_t b)
  {
    BlockKeep k{work.data() + b * statistics_detail::block_size, n, kept[b]};
    std::copy(threshold.begin(), threshold.end(), k.kept.threshold);
    return k;
  }
  static void add(BlockKeep &k, double x, double y) { keep(k.at, k.stride, k.kept.threshold, k.kept, x, y); }
  void kept_block(size_t b, const BlockKeep &k) { kept[b] = k.kept; }

private:
  std::vector<double> &work;
  size_t n;
  std::vector<Kept> kept;
  std::array<double, 3> threshold;
  std::array<std::array<double, sample_size>, 3> sampled;
  // The first round of the selection in finish(): 2^11 bins from the threshold in force to
  // the largest value, and spare counts for the values below it; per thread, the counts of
  // each extent and the values of the bins that hold its positions.
  static constexpr size_t selection_bits = 11, selection_bins = size_t(1) << selection_bits, selection_spare = 8;
  std::vector<std::array<std::array<uint32_t, selection_bins + selection_spare>, 3>> histograms;
  std::vector<std::array<std::array<std::vector<double>, 3>, 3>> parts;

  // Without a branch, which the values at random about the threshold would mispredict:
  // every value is written, and the next one overwrites it unless it is kept.  NaN is
  // kept (and the largest value passes it by); finish() finds it among the kept values
  // and then falls back on every value.  Value e of a block goes to at[e·stride + …].
  static void keep(double *at, size_t stride, const double *threshold, Kept &k, double x, double y)
  {
    const double v[3] = {x * x + y * y, std::abs(x), std::abs(y)};
    // The slots are not asked for ahead: a store does not wait for its line, and three
    // prefetches a particle took a twentieth of a row's pass over its chunk.
    for (size_t e = 0; e < 3; ++e) {
      at[e * stride + k.count[e]] = v[e];
      k.count[e] += uint32_t(!(v[e] < threshold[e]));
      k.max[e] = v[e] > k.max[e] ? v[e] : k.max[e];
    }
  }
  void thresholds_from_sample(size_t count);
  std::array<double, 3> thresholds_in_force() const;
  Extents all_values_extents(size_t e);
  bool top_extents(const std::array<bool, 3> &which, const std::array<double, 3> &from, size_t count,
                   std::array<Extents, 3> &out);
};

// One parallel pass that hands the collector the x and y of every selected particle among
// p[0 … n−1]; xy(i, x, y) as for ExtentCollector::sample.
template <typename Particle, typename XY>
void collect_extent_values(ExtentCollector &collector, const Particle *p, size_t n, XY xy)
{
  statistics_detail::for_each_block(n, [&](size_t, size_t i0, size_t i1) {
    double x, y;
    for (size_t i = i0; i < i1; ++i) {
      prefetch(p + std::min(i + 16, n - 1));
      if (xy(i, x, y))
        collector.add(i, x, y);
    }
  });
}

// The extents from what the collector holds, or, when its thresholds proved too high (or a
// value is NaN), from every value on one more pass.
template <typename Particle, typename XY>
void finish_extents(ExtentCollector &collector, const Particle *p, size_t n, XY xy, size_t count,
                    TransverseExtents &extents)
{
  if (collector.finish(count, extents))
    return;
  collector.keep_all();
  collect_extent_values(collector, p, n, xy);
  collector.finish(count, extents);
}

// The extents of the count selected particles of p[0 … n−1] on passes of their own: a
// sample sets the thresholds, then one pass (two when the sample misleads).
template <typename Particle, typename XY>
void exact_extents(ExtentCollector &collector, const Particle *p, size_t n, XY xy, size_t count,
                   TransverseExtents &extents)
{
  collector.reset(n);
  collector.sample(p, xy);
  collect_extent_values(collector, p, n, xy);
  finish_extents(collector, p, n, xy, count, extents);
}

// Moments and transverse extents of the particles p[0 … n−1] that select(p[i]) accepts, from
// values(p[i], v), which puts the horizontal position at v[0] and the vertical at v[2]: one
// parallel pass over the particles (two when the extents' sample misleads).  work is the
// caller's scratch array, reused from call to call and left untouched when there is no
// particle.
template <size_t K, size_t C, size_t V, typename Particle, typename Select, typename Values>
SelectionMoments<K, C, V> particle_statistics(const Particle *p, size_t n, Select select,
                                           Values values, std::vector<double> &work,
                                           TransverseExtents &extents)
{
  static_assert(K >= 3);
  extents = TransverseExtents();
  if (n == 0)
    return SelectionMoments<K, C, V>();
  ExtentCollector collector(work, n);
  const auto xy = [&](size_t i, double &x, double &y) {
    if (!select(p[i]))
      return false;
    double v[K];
    values(p[i], v);
    x = v[0], y = v[2];
    return true;
  };
  collector.sample(p, xy);
  const SelectionMoments<K, C, V> m = selection_moments<K, C, V>(
      n,
      [&](size_t i) {
        prefetch(p + std::min(i + 16, n - 1));
        return bool(select(p[i]));
      },
      [&](size_t i, double *v) { values(p[i], v); },
      [&](size_t i, const double *v) { collector.add(i, v[0], v[2]); });
  finish_extents(collector, p, n, xy, m.count, extents);
  return m;
}

// The extent fields and the transmission, named alike in both statistics records.
template <typename Record>
void set_extent_fields(Record &info, const TransverseExtents &e, double transmission)
{
  info.rmax = e.r.max, info.rmax90 = e.r.q90, info.rmax99 = e.r.q99, info.rmax99p9 = e.r.q999;
  info.xmax = e.x.max, info.xmax90 = e.x.q90, info.xmax99 = e.x.q99;
  info.ymax = e.y.max, info.ymax90 = e.y.q90, info.ymax99 = e.y.q99;
  info.transmission = transmission;
}
