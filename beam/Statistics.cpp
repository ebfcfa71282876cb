#include "beam/Statistics.hh"
#include "beam/Statistics_avx512.hh"
#include "core/CpuFeatures.hh"
#include "core/ParallelBlocks.hh"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <vector>

namespace {

double plane_emittance(const Covariance<6> &s, size_t a, size_t b)
{
  return std::sqrt(s[a][a] * s[b][b] - s[a][b] * s[a][b]);
}

double dispersion_free_determinant(const Covariance<6> &s, size_t a, size_t b)
{
  const double saa = s[a][a], sbb = s[b][b], sab = s[a][b];
  const double sa5 = s[a][5], sb5 = s[b][5], s55 = s[5][5];
  return ((saa * sbb) * s55 - (sab * sab) * s55) - (saa * sb5) * sb5 + ((sab + sab) * sa5) * sb5 -
         (sa5 * sa5) * sbb;
}

} // namespace

double stats_wcovariance_m(const double *w, size_t wstride, const double *a, size_t astride,
                           const double *b, size_t bstride, size_t n, double mean_a,
                           double mean_b)
{
  double S = 0.0, W = 0.0, Q = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double wi = w[i * wstride];
    if (!(wi > 0.0))
      continue;
    S += ((a[i * astride] - mean_a) * wi) * (b[i * bstride] - mean_b);
    W += wi;
    Q += wi * wi;
  }
  return (S * W) / (W * W - Q);
}

namespace {

// The values at positions k[0] <= k[1] <= k[2] of values[0 … n−1] sorted ascending, by
// selection.  Each selection leaves the larger values behind its position, so the next one
// only looks there: the top tenth, then the top hundredth.
std::array<double, 3> select_positions(double *values, size_t n, const std::array<size_t, 3> &k)
{
  double *end = values + n;
  std::nth_element(values, values + k[0], end);
  if (k[0] < k[1])
    std::nth_element(values + k[0] + 1, values + k[1], end);
  if (k[1] < k[2])
    std::nth_element(values + k[1] + 1, values + k[2], end);
  return {values[k[0]], values[k[1]], values[k[2]]};
}

// Unsigned keys in the order of the doubles (NaN aside): the sign bit flipped for
// positive values, all bits for negative ones.
uint64_t order_key(double v)
{
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits >> 63 ? ~bits : bits | (uint64_t(1) << 63);
}

// One round of a radix selection of positions k[0 … np−1] (ascending, np <= 3), in three
// steps: place_positions finds the bin of each position in the histogram of the values'
// bins and how many values lie below that bin; gather_bins puts each value of such a bin
// in the part of the first position in it; positions_from_parts selects in each part.
template <typename Histogram>
void place_positions(const Histogram &histogram, const size_t *k, size_t np, size_t *target, size_t *below)
{
  for (size_t bin = 0, j = 0, count = 0; j < np; count += histogram[bin++])
    for (; j < np && k[j] < count + histogram[bin]; ++j)
      target[j] = bin, below[j] = count;
}

// How far ahead of a pass over an array of values its lines are asked for.
constexpr size_t values_per_line = 64 / sizeof(double), values_ahead = 16 * values_per_line;

// Asks for the lines of values[0 … m−1].
void prefetch_values(const double *values, size_t m)
{
  for (size_t i = 0; i < m; i += values_per_line)
    __builtin_prefetch(values + i);
}

// The bin that each part gathers: that of its position when the position before lies in
// another bin, else none (past every bin).
std::array<size_t, 3> bins_of_parts(const size_t *target, size_t np)
{
  std::array<size_t, 3> bin_of_part = {~size_t(0), ~size_t(0), ~size_t(0)};
  for (size_t j = 0; j < np; ++j)
    if (j == 0 || target[j] != target[j - 1])
      bin_of_part[j] = target[j];
  return bin_of_part;
}

template <typename BinOf>
void gather_bins(const double *values, size_t t, BinOf bin_of, const size_t *target, size_t np,
                 std::vector<double> *parts)
{
  // In locals that the stores of the parts cannot reach.
  const std::array<size_t, 3> bin_of_part = bins_of_parts(target, np);
  for (size_t i = 0; i < t; ++i) {
    if (i % values_per_line == 0 && i + values_ahead < t)
      __builtin_prefetch(values + i + values_ahead);
    const size_t bin = bin_of(values[i]);
    for (size_t j = 0; j < 3; ++j)
      if (bin == bin_of_part[j])
        parts[j].push_back(values[i]);
  }
}

void radix_positions(const double *values, size_t t, const size_t *k, size_t np, double *out);

void positions_from_parts(const std::vector<double> *parts, const size_t *target, const size_t *below,
                          const size_t *k, size_t np, double *out)
{
  for (size_t j = 0, first = 0; j < np; first = j) {
    size_t sub[3];
    for (; j < np && target[j] == target[first]; ++j)
      sub[j - first] = k[j] - below[first];
    radix_positions(parts[first].data(), parts[first].size(), sub, j - first, out + first);
  }
}

// The values at positions k[0 … np−1] (ascending, np <= 3) of values[0 … t−1] sorted
// ascending, none NaN, into out: radix selection on 11 bits of the keys at a time.  A
// histogram of the bins between the smallest and the largest key places each position in
// a bin, and only the values of those bins go on; the smallest and the largest key fall in
// different bins, so each round leaves fewer values.  Three branch-free passes a round
// instead of the many mispredicted comparisons of a partition.
void radix_positions(const double *values, size_t t, const size_t *k, size_t np, double *out)
{
  constexpr size_t small = 2048, bits = 11;
  if (t <= small) {
    std::vector<double> copy(values, values + t);
    for (size_t j = 0; j < np; ++j) {
      std::nth_element(copy.begin(), copy.begin() + ptrdiff_t(k[j]), copy.end());
      out[j] = copy[k[j]];
    }
    return;
  }
  uint64_t lo = ~uint64_t(0), hi = 0;
  for (size_t i = 0; i < t; ++i) {
    const uint64_t key = order_key(values[i]);
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  if (lo == hi) {
    std::fill(out, out + np, values[0]);
    return;
  }
  const int shift = std::max(0, 64 - std::countl_zero(hi - lo) - int(bits));
  const auto bin_of = [&](double v) { return size_t((order_key(v) - lo) >> shift); };
  std::array<uint32_t, size_t(1) << bits> histogram{};
  for (size_t i = 0; i < t; ++i)
    ++histogram[bin_of(values[i])];
  size_t target[3], below[3];
  place_positions(histogram, k, np, target, below);
  std::vector<double> parts[3];
  gather_bins(values, t, bin_of, target, np, parts);
  positions_from_parts(parts, target, below, k, np, out);
}

// The positions of the 0.9, 0.99 and 0.999 order statistics among m values sorted ascending.
std::array<size_t, 3> order_positions(size_t m)
{
  const double last = double(m - 1);
  return {size_t(0.9 * last), size_t(0.99 * last), size_t(0.999 * last)};
}

} // namespace

Extents extents_of_top(double *values, size_t t, size_t m)
{
  if (t == 0)
    return Extents();
  std::array<size_t, 3> k = order_positions(m);
  for (size_t &position : k)
    position -= m - t;
  double max = values[0];
  for (size_t i = 1; i < t; ++i)
    max = std::max(max, values[i]);
  double q[3];
  radix_positions(values, t, k.data(), 3, q);
  return {max, q[0], q[1], q[2]};
}

Extents extents_of(double *values, size_t n, size_t m)
{
  if (m == 0)
    return Extents();
  // Positions in the whole array, the placeholders coming first.
  std::array<size_t, 3> k = order_positions(m);
  for (size_t &position : k)
    position += n - m;
  // A spaced sample of the values gives a threshold safely below the 0.9 order statistic;
  // the selections then run on a copy of the values at or above it (an eighth or so)
  // instead of on all n.  A copy that turns out to miss that order statistic, or values
  // with a NaN (which has no place in the order), leave the selections to the whole array.
  constexpr size_t sample_size = 4096;
  std::array<double, sample_size> sample;
  const size_t stride = n / sample_size;
  // Small arrays and sampled NaN go the whole way at once.
  bool whole = n < 4 * sample_size;
  for (size_t j = 0; j < sample_size && !whole; ++j)
    whole = std::isnan(sample[j] = values[j * stride]);
  double max = -std::numeric_limits<double>::infinity();
  if (!whole) {
    const size_t margin = sample_size / 32 + 16;
    const size_t rank = (k[0] * sample_size) / n;
    const size_t s = rank > margin ? rank - margin : 0;
    std::nth_element(sample.begin(), sample.begin() + s, sample.end());
    const double threshold = sample[s];
    std::vector<double> top;
    top.reserve(n - k[0] + 2 * margin * stride);
    bool has_nan = false;
    for (size_t i = 0; i < n; ++i) {
      const double v = values[i];
      if (v > max)
        max = v;
      has_nan |= v != v;
      if (v >= threshold)
        top.push_back(v);
    }
    // With no NaN and a threshold above the placeholders, every value below it is below
    // all those copied, and the placeholders are among the values left out.
    if (!has_nan && threshold > -std::numeric_limits<double>::infinity() && n - top.size() <= k[0])
      return extents_of_top(top.data(), top.size(), m);
  } else {
    for (size_t i = 0; i < n; ++i)
      if (values[i] > max)
        max = values[i];
  }
  const std::array<double, 3> q = select_positions(values, n, k);
  return {max, q[0], q[1], q[2]};
}

double symmetric_determinant(const Eigen::MatrixXd &m)
{
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m, Eigen::EigenvaluesOnly);
  if (solver.info() != Eigen::Success)
    return 0.0;
  return solver.eigenvalues().prod();
}

namespace {

// A selection smaller than one block is not worth a hand-off to the pool (a one-particle
// run samples after every element).
size_t threads_for(size_t n) { return n < statistics_detail::block_size ? 1 : HLV::number_of_threads; }

} // namespace

std::vector<double> &ExtentCollector::thread_scratch()
{
  thread_local std::vector<double> work;
  return work;
}

void ExtentCollector::release_thread_scratch() { std::vector<double>().swap(thread_scratch()); }

ExtentCollector::ExtentCollector(std::vector<double> &work_, size_t n_) : work(work_) { reset(n_); }

void ExtentCollector::reset(size_t n_)
{
  n = n_;
  // Grown once to the bunch size; later calls write only what they keep.
  if (work.size() < 3 * n)
    work.resize(3 * n);
  kept.assign(statistics_detail::block_count(n), Kept());
  threshold.fill(-std::numeric_limits<double>::infinity());
}

void ExtentCollector::thresholds_from_sample(size_t count)
{
  // The sample's 0.9 order statistic less a margin of ranks (some seven standard
  // deviations of where that statistic falls in a sample) for each of the three.
  const size_t margin = count / 32 + 16;
  const size_t rank = size_t(0.9 * double(count));
  if (count < 4 * margin || rank <= margin)
    return;
  for (size_t e = 0; e < 3; ++e) {
    double *v = sampled[e].data();
    if (std::any_of(v, v + count, [](double x) { return std::isnan(x); }))
      continue;  // NaN has no place in an order
    std::nth_element(v, v + (rank - margin), v + count);
    threshold[e] = v[rank - margin];
  }
}

void ExtentCollector::keep_all()
{
  threshold.fill(-std::numeric_limits<double>::infinity());
  std::fill(kept.begin(), kept.end(), Kept());
}

// Every value kept (no threshold): gathered in block order, then the whole-array rule.
Extents ExtentCollector::all_values_extents(size_t e)
{
  double *values = work.data() + e * n;
  size_t t = 0;
  for (size_t b = 0; b < kept.size(); ++b) {
    std::memmove(values + t, values + b * statistics_detail::block_size, kept[b].count[e] * sizeof(double));
    t += kept[b].count[e];
  }
  return extents_of(values, t, t);
}

// The order statistics of the arrays e with which[e] from the values the blocks kept at or
// above the threshold in force from[e] (every block kept all of its values at or above
// it); false when a kept value is NaN or more than 0.9·(count−1) of the count lie below
// that threshold (then nothing is set in out): the first round of the radix selection (the
// threshold to the largest value, in 2^11 bins) counts and gathers on the pool, block by
// block; the few values of the bins that hold the positions go on to radix_positions.
// Counts are exact and the values of a position's bin are the same whatever their order,
// so no result depends on the threads.
bool ExtentCollector::top_extents(const std::array<bool, 3> &which, const std::array<double, 3> &from, size_t count,
                                  std::array<Extents, 3> &out)
{
  using statistics_detail::block_size;
  constexpr size_t bits = selection_bits, bins = selection_bins, spare = selection_spare;
  // No more threads than blocks: every thread's scratch is then readied and summed.
  const size_t nblocks = kept.size(), nthreads = std::max<size_t>(std::min(threads_for(n), nblocks), 1);
  std::array<uint64_t, 3> lo{};
  std::array<int, 3> shift{};
  std::array<double, 3> max{};
  for (size_t e = 0; e < 3; ++e) {
    max[e] = -std::numeric_limits<double>::infinity();
    for (const Kept &k : kept)
      max[e] = std::max(max[e], k.max[e]);
    lo[e] = order_key(from[e]);
    const uint64_t span = order_key(max[e]) - lo[e];
    shift[e] = span == 0 ? 0 : std::max(0, 64 - std::countl_zero(span) - int(bits));
  }
  // The bin of value i of a block.  A value below the threshold in force (kept by a block
  // with a lower one) goes past the last bin, counted as left out: to one of `spare` counts
  // in turn, so that a run of such values does not wait on one count.  Without a branch,
  // which the values at random about the threshold would mispredict; the base and the
  // shift taken by value, so that the loops keep them in registers across their stores.
  const auto bin_of = [&](size_t e) {
    return [floor = from[e], base = lo[e], by = shift[e]](double v, size_t i) {
      const size_t in = size_t(0) - size_t(v >= floor);  // all ones or zero
      return (size_t((order_key(v) - base) >> by) & in) | ((bins + i % spare) & ~in);
    };
  };
  // The threads take the blocks as they come free, as for_each_block does: a thread that
  // the machine holds up does not hold up the selection.  Each thread first readies its
  // own scratch (start(thread)), kept from call to call: a row allocates nothing, and the
  // thread that fills the scratch is the one that clears it.
  if (histograms.size() < nthreads) {
    histograms.resize(nthreads);
    parts.resize(nthreads);
  }
  // The kept values have left the caches as later blocks came, and a block's run of them is
  // too short for the hardware to start fetching ahead of the loops below, which would then
  // wait on every line: the lines are asked for ahead of the reads.
  const auto for_blocks = [&](auto start, auto body) {
    parallel_blocks(
      nthreads, nblocks,
      [&](size_t thread, size_t b) {
        for (size_t e = 0; e < 3; ++e)
          if (which[e])
            prefetch_values(work.data() + e * n + b * block_size, std::min<size_t>(kept[b].count[e], values_ahead));
        for (size_t e = 0; e < 3; ++e)
          if (which[e])
            body(thread, e, work.data() + e * n + b * block_size, size_t(kept[b].count[e]));
      },
      [&](size_t t0, size_t t1) {
        for (size_t t = t0; t < t1; ++t)
          start(t);
      });
  };
  std::atomic<bool> nan{false};
  const auto clear_histograms = [&](size_t thread) {
    for (size_t e = 0; e < 3; ++e)
      if (which[e])
        histograms[thread][e].fill(0);
  };
  // Eight values at a time in vector lanes where the processor has AVX-512.
  const bool wide = avx512_runs();
  for_blocks(clear_histograms, [&](size_t thread, size_t e, const double *v, size_t m) {
    auto &h = histograms[thread][e];
    if (wide) {
      if (!statistics_avx512::count_bins(v, m, from[e], lo[e], shift[e], h.data(), bins))
        nan.store(true, std::memory_order_relaxed);
      return;
    }
    const auto bin = bin_of(e);
    for (size_t i = 0; i < m; ++i) {
      if (i % values_per_line == 0 && i + values_ahead < m)
        __builtin_prefetch(v + i + values_ahead);
      if (v[i] != v[i]) {
        nan.store(true, std::memory_order_relaxed);
        return;
      }
      ++h[bin(v[i], i)];
    }
  });
  if (nan.load(std::memory_order_relaxed))
    return false;
  // The bin of each position, and how many values lie below that bin.
  std::array<std::array<size_t, 3>, 3> target{}, below{}, position{};
  for (size_t e = 0; e < 3; ++e) {
    if (!which[e])
      continue;
    for (size_t h = 1; h < nthreads; ++h)
      for (size_t bin = 0; bin < bins; ++bin)
        histograms[0][e][bin] += histograms[h][e][bin];
    size_t t = 0;
    for (size_t bin = 0; bin < bins; ++bin)
      t += histograms[0][e][bin];
    position[e] = order_positions(count);
    if (count - t > position[e][0])
      return false;  // the threshold in force proved too high
    for (size_t &k : position[e])
      k -= count - t;
    place_positions(histograms[0][e], position[e].data(), 3, target[e].data(), below[e].data());
  }
  const auto clear_parts = [&](size_t thread) {
    for (auto &of_extent : parts[thread])
      for (std::vector<double> &part : of_extent)
        part.clear();
  };
  for_blocks(clear_parts, [&](size_t thread, size_t e, const double *v, size_t m) {
    if (wide) {
      statistics_avx512::gather_bins(v, m, from[e], lo[e], shift[e], bins_of_parts(target[e].data(), 3).data(),
                                     parts[thread][e].data());
      return;
    }
    const auto bin = bin_of(e);
    gather_bins(v, m, [&bin](double x) { return bin(x, 0); }, target[e].data(), 3, parts[thread][e].data());
  });
  for (size_t e = 0; e < 3; ++e) {
    if (!which[e])
      continue;
    for (size_t h = 1; h < nthreads; ++h)
      for (size_t j = 0; j < 3; ++j)
        parts[0][e][j].insert(parts[0][e][j].end(), parts[h][e][j].begin(), parts[h][e][j].end());
    double q[3];
    positions_from_parts(parts[0][e].data(), target[e].data(), below[e].data(), position[e].data(), 3, q);
    out[e] = {max[e], q[0], q[1], q[2]};
  }
  return true;
}

void statistics_avx512::append(std::vector<double> &part, double v) { part.push_back(v); }

std::array<double, 3> ExtentCollector::thresholds_in_force() const
{
  std::array<double, 3> t = threshold;
  for (const Kept &k : kept)
    for (size_t e = 0; e < 3; ++e)
      t[e] = std::max(t[e], k.threshold[e]);
  return t;
}

bool ExtentCollector::finish(size_t count, TransverseExtents &result)
{
  std::array<Extents, 3> e;
  std::array<bool, 3> top{};
  const std::array<double, 3> from = thresholds_in_force();
  for (size_t k = 0; k < 3; ++k) {
    size_t t = 0;
    for (const Kept &b : kept)
      t += b.count[k];
    if (from[k] == -std::numeric_limits<double>::infinity())
      e[k] = all_values_extents(k);
    else if (count == 0)
      e[k] = Extents();
    else if (count - t <= order_positions(count)[0])
      top[k] = true;
    else
      return false;
  }
  if ((top[0] || top[1] || top[2]) && !top_extents(top, from, count, e))
    return false;
  result.r = e[0], result.x = e[1], result.y = e[2];
  for (double *v : {&result.r.max, &result.r.q90, &result.r.q99, &result.r.q999})
    *v = std::sqrt(*v);
  return true;
}

PlaneEmittances plane_emittances(const Covariance<6> &s)
{
  PlaneEmittances e;
  e.x = plane_emittance(s, 0, 1), e.y = plane_emittance(s, 2, 3), e.z = plane_emittance(s, 4, 5);
  e.dispersive = s[5][5] != 0.0;
  e.x0 = e.dispersive ? std::sqrt(dispersion_free_determinant(s, 0, 1) / s[5][5]) : e.x;
  e.y0 = e.dispersive ? std::sqrt(dispersion_free_determinant(s, 2, 3) / s[5][5]) : e.y;
  return e;
}

double abs_determinant(const Covariance<6> &s, size_t dim)
{
  Eigen::MatrixXd m(dim, dim);
  for (size_t r = 0; r < dim; ++r)
    for (size_t c = 0; c < dim; ++c)
      m(r, c) = s[r][c];
  // The eigen-solver may report success on a matrix holding NaN; such a block has no
  // determinant either.
  if (!m.allFinite())
    return 0.0;
  return std::abs(symmetric_determinant(m));
}
