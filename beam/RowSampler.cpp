#include "beam/RowSampler.hh"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// The thresholds of r², |x| and |y| below the hint's 0.9 order statistics; false when the
// hint has none to give (not finite, negative).
bool hinted_thresholds(const Bunch6d_info &hint, std::array<double, 3> &threshold)
{
  const double q[3] = {hint.rmax90, hint.xmax90, hint.ymax90};
  for (double v : q)
    if (!(v >= 0.0 && v <= std::numeric_limits<double>::max()))
      return false;
  const double r = q[0] * RowSampler::hint_margin;
  threshold = {r * r, q[1] * RowSampler::hint_margin, q[2] * RowSampler::hint_margin};
  return true;
}

// x and y of an alive particle of p.
auto alive_xy(const Particle *p)
{
  return [p](size_t i, double &x, double &y) {
    if (!p[i].is_valid())
      return false;
    x = p[i].x, y = p[i].y;
    return true;
  };
}

} // namespace

void RowSampler::start(const Bunch6d &bunch, const Bunch6d_info *hint)
{
  n = bunch.size();
  const size_t chunks = statistics_detail::block_count(n);
  blocks.resize(chunks);
  added.assign(chunks, 0);
  collector.reset(n);
  std::array<double, 3> threshold;
  hinted = hint && hinted_thresholds(*hint, threshold);
  if (hinted)
    collector.set_thresholds(threshold);
  from_chunks = false;
}

void RowSampler::add_chunk(size_t chunk, const Particle *p, size_t size)
{
  using statistics_detail::block_size;
  if (!(chunk < added.size()) || size != std::min(block_size, n - chunk * block_size) || added[chunk])
    throw std::invalid_argument("RowSampler::add_chunk(): chunk " + std::to_string(chunk) + " of " +
                                std::to_string(size) + " particles is not a chunk of the row still to come");
  added[chunk] = 1;
  if (!hinted) {
    blocks[chunk] = bunch6d_stats::particle_block_moments(p, size, nullptr, nullptr);
    return;
  }
  ExtentCollector::BlockKeep keep = collector.block_keep(chunk);
  blocks[chunk] = bunch6d_stats::particle_block_moments(p, size, nullptr, &keep);
  collector.kept_block(chunk, keep);
}

Bunch6d_info RowSampler::finish(const Bunch6d &bunch)
{
  if (bunch.size() != n || std::find(added.begin(), added.end(), 0) != added.end())
    throw std::logic_error("RowSampler::finish(): the bunch is not the one started, or a chunk is missing");
  const auto m = statistics_detail::combine_block_moments(blocks);
  TransverseExtents extents;
  const Particle *p = bunch.get_particles().data();
  from_chunks = hinted && collector.finish(m.count, extents);
  if (!from_chunks && n != 0)
    exact_extents(collector, p, n, alive_xy(p), m.count, extents);
  const Particle ref = bunch6d_stats::reference_particle(bunch);
  return bunch6d_stats::make_info(bunch.S, m, extents, ref.mass, ref.Pc);
}
