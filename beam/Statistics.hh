#pragma once
// Statistical building blocks of the bunch statistics records: the weighted covariance of
// strided arrays, the moments of a selection of particles computed on the thread pool,
// the extent order statistics and the determinant of a covariance block.
#include "core/ParallelFor.hh"
#include "core/Settings.hh"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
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

// Moments of the selected particles over K values per particle: sums, means, unbiased
// variances of all K and the unbiased covariance matrix of the first C.  With one selected
// particle the variances are 0/0 (NaN); with none the means are 0.
template <size_t C>
using Covariance = std::array<std::array<double, C>, C>;

template <size_t K, size_t C>
struct SelectionMoments {
  static_assert(C <= K);
  size_t count = 0;
  std::array<double, K> sum{}, mean{}, var{};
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

template <typename Body>
void for_each_block(size_t n, Body body)
{
  const size_t nblocks = block_count(n);
  parallel_for(HLV::number_of_threads, size_t(0), nblocks, [&](size_t, size_t b0, size_t b1) {
    for (size_t b = b0; b < b1; ++b)
      body(b, b * block_size, std::min(n, (b + 1) * block_size));
  });
}

// The means of count rows of K values (row j at v[j·K]): the first row plus the mean
// deviation from it.
template <size_t K>
std::array<double, K> shifted_means(const double *v, size_t count)
{
  std::array<double, K> deviation{}, mean;
  for (size_t j = 1; j < count; ++j)
    for (size_t k = 0; k < K; ++k)
      deviation[k] += v[j * K + k] - v[k];
  for (size_t k = 0; k < K; ++k)
    mean[k] = v[k] + deviation[k] / double(count);
  return mean;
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

} // namespace statistics_detail

// Computes the moments of the particles 0 … n−1 in one parallel pass:
//   select(i) -> bool          is consulted once per particle;
//   values(i, double *v)       writes the K values of a selected particle, once;
//   visit(i, const double *v)  is called with them for every selected particle i.
// Each fixed-size block keeps its count, its sums, its mean and the sums of products of
// deviations from that mean (from its values kept in a buffer of one block); the blocks
// are then combined in block order with the correction n_b·(mean_b − mean)² of each
// block, so the results do not depend on the number of threads.  Every mean is taken as
// a shift from a value of the data (a block's first value, the first block's mean) plus
// the mean deviation from it: values that are all equal have that value as their mean
// and second moments of exactly 0, where a plain sum divided by the count would round
// to a neighbouring number and leave a spread of rounding noise.
template <size_t K, size_t C, typename Select, typename Values, typename Visit>
SelectionMoments<K, C> selection_moments(size_t n, Select select, Values values, Visit visit)
{
  using namespace statistics_detail;
  SelectionMoments<K, C> m;
  struct Block {
    size_t count = 0;
    std::array<double, K> sum{}, mean{}, var{};
    Covariance<C> cov{};
  };
  std::vector<Block> blocks(block_count(n));
  parallel_for(HLV::number_of_threads, size_t(0), blocks.size(), [&](size_t, size_t b0, size_t b1) {
    // Room for one block, or for the whole of a smaller selection: a sample of a few
    // particles (one-particle runs sample after every element) clears no 200 kB.
    std::vector<double> kept(std::min(n, block_size) * K);
    for (size_t b = b0; b < b1; ++b) {
      Block &B = blocks[b];
      for (size_t i = b * block_size, end = std::min(n, (b + 1) * block_size); i < end; ++i) {
        if (!select(i))
          continue;
        double *v = &kept[B.count * K];
        values(i, v);
        visit(i, static_cast<const double *>(v));
        ++B.count;
        for (size_t k = 0; k < K; ++k)
          B.sum[k] += v[k];
      }
      if (B.count == 0)
        continue;
      B.mean = shifted_means<K>(kept.data(), B.count);
      double d[K];
      for (size_t j = 0; j < B.count; ++j) {
        const double *v = &kept[j * K];
        for (size_t k = 0; k < K; ++k) {
          d[k] = v[k] - B.mean[k];
          B.var[k] += d[k] * d[k];
        }
        for (size_t r = 0; r < C; ++r)
          for (size_t c = r + 1; c < C; ++c)
            B.cov[r][c] += d[r] * d[c];
      }
    }
  });
  for (const Block &B : blocks) {
    m.count += B.count;
    for (size_t k = 0; k < K; ++k)
      m.sum[k] += B.sum[k];
  }
  if (m.count == 0)
    return m;
  m.mean = combined_means(blocks, m.count);
  std::array<double, K> var{};
  Covariance<C> cov{};
  for (const Block &B : blocks) {
    if (B.count == 0)
      continue;
    const double nb = double(B.count);
    double shift[K];
    for (size_t k = 0; k < K; ++k) {
      shift[k] = B.mean[k] - m.mean[k];
      var[k] += B.var[k] + nb * shift[k] * shift[k];
    }
    for (size_t r = 0; r < C; ++r)
      for (size_t c = r + 1; c < C; ++c)
        cov[r][c] += B.cov[r][c] + nb * shift[r] * shift[c];
  }
  const double dof = double(m.count - 1);
  for (size_t k = 0; k < K; ++k)
    m.var[k] = var[k] / dof;
  for (size_t r = 0; r < C; ++r) {
    m.cov[r][r] = m.var[r];
    for (size_t c = r + 1; c < C; ++c)
      m.cov[r][c] = m.cov[c][r] = cov[r][c] / dof;
  }
  return m;
}

// The three extents of a transverse distribution: radius, |x| and |y|.
struct TransverseExtents {
  Extents r, x, y;
};

// Scratch for the extents of n particles, filled from the passes of selection_moments:
// add() for a selected particle i, skip() for one that is not (its entries become
// placeholders below every value); then reduced by finish() over the count selected
// (radii from their squares).
class ExtentCollector {
public:
  ExtentCollector(std::vector<double> &work, size_t n);
  void add(size_t i, double x, double y)
  {
    work[i] = x * x + y * y;
    work[n + i] = std::abs(x);
    work[2 * n + i] = std::abs(y);
  }
  void skip(size_t i)
  {
    work[i] = work[n + i] = work[2 * n + i] = -std::numeric_limits<double>::infinity();
  }
  TransverseExtents finish(size_t count);

private:
  std::vector<double> &work;
  size_t n;
};

// Moments and transverse extents of the particles p[0 … n−1] that select(p[i]) accepts, from
// values(p[i], v), which puts the horizontal position at v[0] and the vertical at v[2].
// work is the caller's scratch array, reused from call to call and left untouched when
// there is no particle.
template <size_t K, size_t C, typename Particle, typename Select, typename Values>
SelectionMoments<K, C> particle_statistics(const Particle *p, size_t n, Select select,
                                           Values values, std::vector<double> &work,
                                           TransverseExtents &extents)
{
  extents = TransverseExtents();
  if (n == 0)
    return SelectionMoments<K, C>();
  ExtentCollector collector(work, n);
  const SelectionMoments<K, C> m = selection_moments<K, C>(
      n,
      [&](size_t i) {
        const bool selected = bool(select(p[i]));
        if (!selected)
          collector.skip(i);
        return selected;
      },
      [&](size_t i, double *v) { values(p[i], v); },
      [&](size_t i, const double *v) { collector.add(i, v[0], v[2]); });
  extents = collector.finish(m.count);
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
