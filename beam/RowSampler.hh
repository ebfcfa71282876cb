#pragma once
// The statistics record of a Bunch6d (one transport-table row) taken chunk by chunk while
// another pass over the particles has each chunk in cache: a row after an element costs
// no read of the particles of its own.  The chunks are the statistics' fixed blocks
// (statistics_detail::block_size particles from the bunch's start), so the record is the
// one Bunch6d::get_info() gives, to the bit, whatever the threads and the order of the
// chunks.
//
//   sampler.start(bunch, hint);                 // before the pass; hint may be null
//   ... add_chunk(c, p, n) from any thread, once for every chunk c, after the pass has
//       brought the chunk to the row's position ...
//   Bunch6d_info row = sampler.finish(bunch);   // after the pass, the bunch at the row
//
// The extents' order statistics cannot be taken chunk by chunk: each chunk keeps the
// values at or above thresholds of its own, and finish() selects among them from the
// largest.  A chunk's thresholds come from the hint (the bunch's previous record): its 0.9
// order statistics in units of its rms, less a margin, at the chunk's own rms (which the
// kernel has from its sums before it keeps a value).  The shape is taken from the previous
// row, the size from the chunk itself: a beam that shrinks or grows across the element
// keeps the same share of values.  Without a hint, or when one proves too high (a shape
// that changed a lot), finish() reads the particles once more.
#include "beam/Bunch6d.hh"
#include "beam/Bunch6d_info_stats.hh"
#include "beam/Statistics.hh"

#include <cstdint>
#include <span>
#include <vector>

class RowSampler {
public:
  // The hint's 0.9 order statistics in units of its rms are scaled by a margin, one for
  // each extent (r, |x|, |y|).  A threshold above the row's own 0.9 order statistic costs
  // finish() one more read of every record; one set lower only leaves more values to
  // select among (for a Gaussian beam: a sixth of the |x| at 0.85, a fifth at 0.8).  The
  // margin covers a shape that changes across the element and the spread of the chunks'
  // own sizes about the bunch's (the largest of the chunks' thresholds is the one in
  // force: some 3 % above the bunch's rms among 250 chunks of 4096 particles drawn alike).
  // The |x| of a Gaussian beam changes its shape by a few hundredths along a line of
  // bends (their chromatic terms), as do those of a uniform or hollow beam; the radius
  // changes its shape with the ratio of the beam's widths (by up to a tenth between a
  // round and a flat beam), hence its wider margin.
  static constexpr std::array<double, 3> hint_margins = {0.8, 0.85, 0.85};

  RowSampler() = default;
  RowSampler(const RowSampler &) = delete;
  RowSampler &operator=(const RowSampler &) = delete;

  // Ready for a row of the bunch as it is sized now; the scratch grows only for a larger
  // bunch than ever before.  hint: the bunch's previous record, or null.
  void start(const Bunch6d &bunch, const Bunch6d_info *hint = nullptr);
  size_t chunk_count() const { return added.size(); }
  // The size of the bunch given to start().
  size_t particles() const { return n; }
  // The particles p[0 … n−1] of chunk `chunk` (particles chunk·block_size onwards, n of
  // them: block_size but for the last chunk), alive ones counted.  Safe from several
  // threads at once for different chunks.  std::invalid_argument for a chunk out of range,
  // of the wrong size or given twice.  following: the particles that this thread's pass
  // takes next, if it knows them, for the row to bring in from memory while it reads the
  // chunk.
  void add_chunk(size_t chunk, const Particle *p, size_t n, std::span<const Particle> following = {});
  // The record of the bunch's alive particles, the bunch being the one given to start()
  // and every chunk added (else std::logic_error).
  Bunch6d_info finish(const Bunch6d &bunch);
  // Whether the last finish() took the extents from the values the chunks kept, without
  // a read of the particles of its own.
  bool extents_from_chunks() const { return from_chunks; }

private:
  using Block = bunch6d_stats::Block;

  size_t n = 0;
  bool hinted = false, from_chunks = false;
  std::array<double, 3> shape{};  // the hint's 0.9 order statistics over its rms, times the margin
  std::vector<Block> blocks;
  std::vector<uint8_t> added;
  std::vector<double> work;
  ExtentCollector collector{work, 0};
};
