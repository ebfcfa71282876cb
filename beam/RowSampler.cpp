#include "beam/RowSampler.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// The rms of r, |x| and |y| about 0 from means and spreads of x and y.
std::array<double, 3> rms_extents(double mean_x, double var_x, double mean_y, double var_y)
{
  const double x2 = var_x + mean_x * mean_x, y2 = var_y + mean_y * mean_y;
  return {std::sqrt(x2 + y2), std::sqrt(x2), std::sqrt(y2)};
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
  from_chunks = false;
  hinted = false;
  if (!hint)
    return;
  const std::array<double, 3> rms = rms_extents(hint->mean_x, hint->sigma_x * hint->sigma_x, hint->mean_y,
                                                hint->sigma_y * hint->sigma_y);
  const double q90[3] = {hint->rmax90, hint->xmax90, hint->ymax90};
  // A plane without spread (all its values 0) keeps every value.
  for (size_t e = 0; e < 3; ++e) {
    shape[e] = rms[e] > 0.0 ? hint_margins[e] * q90[e] / rms[e] : 0.0;
    if (!(shape[e] >= 0.0 && shape[e] <= std::numeric_limits<double>::max()))
      return;
  }
  hinted = true;
}

void RowSampler::add_chunk(size_t chunk, const Particle *p, size_t size, std::span<const Particle> following)
{
  using statistics_detail::block_size;
  using namespace bunch6d_stats;
  if (!(chunk < added.size()) || size != std::min(block_size, n - chunk * block_size) || added[chunk])
    throw std::invalid_argument("RowSampler::add_chunk(): chunk " + std::to_string(chunk) + " of " +
                                std::to_string(size) + " particles is not a chunk of the row still to come");
  added[chunk] = 1;
  if (!hinted) {
    blocks[chunk] = particle_block_moments(p, size, nullptr, nullptr, following);
    return;
  }
  // The chunk's thresholds come from its own size, taken by the kernel from its sums once
  // they are done: the previous row's size would be too high wherever the beam shrank
  // across the element (a quadrupole's focus), and every value would then have to be kept
  // again.
  ExtentCollector::BlockKeep keep = collector.block_keep(chunk);
  keep.per_rms = shape.data();
  blocks[chunk] = particle_block_moments(p, size, nullptr, &keep, following);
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
