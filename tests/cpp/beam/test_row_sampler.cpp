// A row taken chunk by chunk during a pass over the particles is the record that
// Bunch6d::get_info() gives afterwards, to the bit.
#include "beam/RowSampler.hh"
#include "core/ParallelFor.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using bunch_test::same_bytes;
using statistics_detail::block_size;
using test_support::captured_errors;
using test_support::ThreadCount;

namespace {

enum class Hint { none, previous_row, too_high };
enum class Fault { none, some_lost, reference_lost, all_lost, nan };

const char *name(Hint h) { return h == Hint::none ? "no hint" : h == Hint::previous_row ? "previous row" : "too high"; }

const char *name(Fault f)
{
  const char *names[] = {"all alive", "some lost", "reference lost", "all lost", "NaN"};
  return names[int(f)];
}

// A Gaussian bunch with ids 0 … n−1 (particle 0 is the reference).
Bunch6d gaussian_bunch(size_t n, Fault fault)
{
  std::mt19937 rng(unsigned(n) + 5);
  std::normal_distribution<double> g;
  Bunch6d b(n);
  for (size_t i = 0; i < n; ++i) {
    Particle &p = b.get_particle(i);
    p = bunch_test::particle(g(rng), 0.5 * g(rng), 2.0 * g(rng), 0.3 * g(rng), g(rng), 2000.0 + g(rng), int(i));
    if ((fault == Fault::some_lost && i % 7 == 3) || fault == Fault::all_lost)
      p.lost_at(0.0);
  }
  if (fault == Fault::reference_lost && n > 0)
    b.get_particle(0).lost_at(0.0);
  if (fault == Fault::nan && n > 0)
    b.get_particle(n / 2).xp = bunch_test::nan_;  // x turns NaN in the pass
  b.S = 1.5;
  return b;
}

// The pass of an element, a drift of 2 m: chunks taken in a shuffled order, spread over
// the threads, each handed to the sampler right after its particles have moved.
Bunch6d_info row_of_a_drift(RowSampler &sampler, Bunch6d &b, const Bunch6d_info *hint, size_t threads)
{
  ThreadCount count(threads);
  sampler.start(b, hint);
  std::vector<size_t> order(sampler.chunk_count());
  std::iota(order.begin(), order.end(), size_t(0));
  std::shuffle(order.begin(), order.end(), std::mt19937(unsigned(threads)));
  Particle *p = b.get_particles().data();
  const size_t n = b.size();
  parallel_for(threads, size_t(0), order.size(), [&](size_t, size_t j0, size_t j1) {
    for (size_t j = j0; j < j1; ++j) {
      const size_t first = order[j] * block_size, size = std::min(block_size, n - first);
      for (size_t i = first; i < first + size; ++i) {
        p[i].x += 2.0 * p[i].xp;
        p[i].y += 2.0 * p[i].yp;
      }
      sampler.add_chunk(order[j], p + first, size);
    }
  });
  b.S += 2.0;
  return sampler.finish(b);
}

} // namespace

TEST(RowSampler, TheRowOfAPassIsTheBunchsRecordToTheBit)
{
  struct Case {
    size_t n;
    Fault fault;
  };
  std::vector<Case> cases;
  for (size_t n : {size_t(0), size_t(1), block_size - 1, block_size, block_size + 1, size_t(100000)})
    cases.push_back({n, Fault::none});
  for (size_t n : {size_t(1), block_size + 1, size_t(100000)})
    for (Fault f : {Fault::some_lost, Fault::reference_lost, Fault::all_lost, Fault::nan})
      cases.push_back({n, f});
  // One sampler for every row, as a lattice keeps one per bunch: rows of smaller and larger
  // bunches after one another.
  RowSampler sampler;
  for (const Case &c : cases)
    for (Hint hint : {Hint::none, Hint::previous_row, Hint::too_high})
      for (size_t threads : {1, 3, 8}) {
        SCOPED_TRACE(std::to_string(c.n) + " particles, " + name(c.fault) + ", " + name(hint) + ", " +
                     std::to_string(threads) + " threads");
        Bunch6d b = gaussian_bunch(c.n, c.fault);
        Bunch6d_info previous;
        captured_errors([&] { previous = b.get_info(); });
        if (hint == Hint::too_high)
          for (double *q : {&previous.rmax90, &previous.xmax90, &previous.ymax90})
            *q *= 10.0;
        Bunch6d_info row;
        const std::string warned = captured_errors(
            [&] { row = row_of_a_drift(sampler, b, hint == Hint::none ? nullptr : &previous, threads); });
        Bunch6d_info expected;
        EXPECT_EQ(warned, captured_errors([&] { expected = b.get_info(); }));
        EXPECT_TRUE(same_bytes(row, expected));
        EXPECT_EQ(row.S, 3.5);
        // A chunk of a few particles, or one with a NaN, keeps all its values whatever the
        // hint; the hint decides for a bunch of more.
        const bool hint_counts = b.get_ngood() >= 2 * block_size;
        if (hint == Hint::none || ((hint == Hint::too_high || c.fault == Fault::nan) && hint_counts)) {
          EXPECT_FALSE(sampler.extents_from_chunks());
        } else if (hint == Hint::previous_row && c.fault != Fault::nan) {
          EXPECT_TRUE(sampler.extents_from_chunks());
        }
      }
}

// The previous row gives the shape of the extents, each chunk their size: a beam focused
// to a third of its size across the element (where thresholds from the previous row's
// extents would all be too high) still has its extents from the chunks.
TEST(RowSampler, ABeamThatShrinksKeepsItsExtentsFromTheChunks)
{
  Bunch6d b = gaussian_bunch(100000, Fault::none);
  const Bunch6d_info previous = b.get_info();
  RowSampler sampler;
  sampler.start(b, &previous);
  Particle *p = b.get_particles().data();
  for (size_t c = 0; c < sampler.chunk_count(); ++c) {
    const size_t first = c * block_size, size = std::min(block_size, b.size() - first);
    for (size_t i = first; i < first + size; ++i)
      p[i].x /= 3.0, p[i].y /= 3.0;
    sampler.add_chunk(c, p + first, size);
  }
  const Bunch6d_info row = sampler.finish(b);
  EXPECT_TRUE(sampler.extents_from_chunks());
  EXPECT_TRUE(same_bytes(row, b.get_info()));
  EXPECT_LT(row.xmax90, previous.xmax90 / 2.0);
}

// A hollow beam (all its particles on a sphere of the transverse phase space) turned by
// a different phase and stretched by a different factor in each plane in each row: the
// shape of its projections and the ratio of its widths change from row to row, so the
// previous row's shape can set thresholds that prove too high.  Every row is still the
// bunch's record to the bit, and the margins keep such a beam from reading its particles
// again row after row.
TEST(RowSampler, ABeamWhoseShapeChangesReadsItsParticlesAgainOnlyOnce)
{
  const size_t n = 40000;
  std::mt19937 rng(17);
  std::normal_distribution<double> g;
  Bunch6d b(n);
  for (size_t i = 0; i < n; ++i) {
    double v[4];
    for (double &a : v)
      a = g(rng);
    const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    b.get_particle(i) = bunch_test::particle(v[0] / r, v[1] / r, v[2] / r, v[3] / r, 0.0, 2000.0, int(i));
  }
  RowSampler sampler;
  Bunch6d_info previous = b.get_info();
  std::uniform_real_distribution<double> phase(0.1, 1.0), stretch(0.4, 2.5);
  size_t read_again = 0;
  for (int row = 0; row < 40; ++row) {
    const double c[2] = {std::cos(phase(rng)), std::cos(phase(rng))}, k[2] = {stretch(rng), stretch(rng)};
    sampler.start(b, &previous);
    Particle *p = b.get_particles().data();
    for (size_t chunk = 0; chunk < sampler.chunk_count(); ++chunk) {
      const size_t first = chunk * block_size, size = std::min(block_size, n - first);
      for (Particle *q = p + first; q != p + first + size; ++q) {
        double *planes[2][2] = {{&q->x, &q->xp}, {&q->y, &q->yp}};
        for (size_t plane = 0; plane < 2; ++plane) {
          const double u = *planes[plane][0], up = *planes[plane][1], s = std::sqrt(1.0 - c[plane] * c[plane]);
          *planes[plane][0] = k[plane] * (c[plane] * u + s * up);
          *planes[plane][1] = (c[plane] * up - s * u) / k[plane];
        }
      }
      sampler.add_chunk(chunk, p + first, size);
    }
    const Bunch6d_info info = sampler.finish(b);
    ASSERT_TRUE(same_bytes(info, b.get_info())) << "row " << row;
    read_again += !sampler.extents_from_chunks();
    previous = info;
  }
  EXPECT_LE(read_again, 1u);
}

// The sum of the pieces must be the bunch: a chunk out of place or missing is refused
// rather than giving a record of some other set of particles.
TEST(RowSampler, ChunksThatDoNotMakeUpTheBunchAreRefused)
{
  Bunch6d b = gaussian_bunch(2 * block_size + 10, Fault::none);
  const Particle *p = b.get_particles().data();
  RowSampler sampler;
  sampler.start(b);
  ASSERT_EQ(sampler.chunk_count(), 3u);
  sampler.add_chunk(0, p, block_size);
  EXPECT_THROW(sampler.add_chunk(0, p, block_size), std::invalid_argument);      // twice
  EXPECT_THROW(sampler.add_chunk(2, p, block_size), std::invalid_argument);      // wrong size
  EXPECT_THROW(sampler.add_chunk(3, p, 0), std::invalid_argument);               // out of range
  sampler.add_chunk(2, p + 2 * block_size, 10);
  EXPECT_THROW(sampler.finish(b), std::logic_error);                             // chunk 1 missing
  sampler.add_chunk(1, p + block_size, block_size);
  Bunch6d bigger = b;
  bigger.append({b.get_particle(0)});
  EXPECT_THROW(sampler.finish(bigger), std::logic_error);
  EXPECT_TRUE(same_bytes(sampler.finish(b), b.get_info()));
}
