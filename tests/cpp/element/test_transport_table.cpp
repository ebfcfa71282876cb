/*
 * Checks how rows of bunch statistics are stored and read back as matrices: one matrix for each
 * bunch position, one row for each appended beam, one column for each %-token of the format. Gaps
 * in that grid read as NaN, so rows of different beams stay aligned. The last test fills a table
 * through BeamRowSampler, with start, add_chunk for the chunks of each bunch and then finish, and
 * demands the same bytes as a plain append.
 */
#include "element/BeamRowSampler.hh"
#include "element/TransportTable.hh"
#include "element_fixtures.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

using namespace element_test;

// Bunch i holds one electron, and both its S and its mean xp equal i, so a value read from a table
// tells which bunch it came from. The bunch is taken out of a temporary beam of one bunch.
Beam beam_of_bunches(size_t n)
{
  Beam beam;
  for (size_t i = 0; i < n; ++i)
    beam.push_back(beam_of({electron(double(i))}, double(i))[0]);
  return beam;
}

TEST(TransportTable, AnEmptyTableReadsAsNoMatrices)
{
  EXPECT_TRUE(TransportTable().get_transport_table().empty());
}

TEST(TransportTable, SamplesWithoutARecordOfABunchReadAsNaN)
{
  // Rows of 1, 3, 0 and 2 records: 3 matrices of 4 rows; bunch 2 has a record only in row 1.
  TransportTable table;
  // The longest row decides the number of matrices, and the empty beam still takes up row 2 in
  // each of them.
  for (size_t n : {1, 3, 0, 2})
    table.append(beam_of_bunches(n));
  const auto m = table.get_transport_table("%S %mean_xp");
  ASSERT_EQ(m.size(), 3u);
  for (const auto &matrix : m) {
    EXPECT_EQ(matrix.rows(), 4);
    EXPECT_EQ(matrix.cols(), 2);
  }
  EXPECT_EQ(m[2](1, 0), 2.0);
  EXPECT_EQ(m[2](1, 1), 2.0);
  for (int r : {0, 2, 3})
    EXPECT_TRUE(std::isnan(m[2](r, 0)) && std::isnan(m[2](r, 1))) << "row " << r;
  EXPECT_TRUE(std::isnan(m[0](2, 0)));   // the sample of a beam without bunches
  EXPECT_EQ(m[0](3, 0), 0.0);
}

TEST(TransportTable, ABunchWithoutSelectedParticlesIsSkippedOnlyOnItsOwn)
{
  Beam beam = beam_of({electron()});
  // The only particle is lost, so the bunch has nothing to average. Appended alone it adds no row;
  // inside a beam it keeps its entry, so that later bunches are not shifted to another index.
  beam[0].get_particle(0).lost_at(0.0);
  TransportTable table;
  table.append(beam[0]);
  EXPECT_TRUE(table.bunch6d_rows.empty());
  table.append(beam);
  ASSERT_EQ(table.bunch6d_rows.size(), 1u);
  EXPECT_EQ(table.bunch6d_rows.front().size(), 1u);
}

TEST(TransportTable, SRowsAreReadBeforeTimeRows)
{
  TransportTable table;
  table.append(BeamT(Bunch6dT(0)));
  EXPECT_EQ(table.get_transport_table("%t").size(), 1u);
  table.append(beam_of_bunches(2));
  // The table now holds one time row and one S row. Two matrices of the two-bunch beam come back,
  // with S = 1 for the second, so the S row was the one read.
  const auto m = table.get_transport_table("%S");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1](0, 0), 1.0);
}

TEST(TransportTable, AFormatWithoutTokensGivesRowsWithoutColumns)
{
  // Building from a beam already adds a row, hence two rows after one append.
  TransportTable table(beam_of_bunches(1));
  table.append(beam_of_bunches(1));
  std::vector<MatrixNd> m;
  EXPECT_EQ(test_support::captured_errors([&] { m = table.get_transport_table("nothing"); }),
            "error: the format 'nothing' has no %-token (such as %x or %mean_x): it reads nothing\n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rows(), 2);
  EXPECT_EQ(m[0].cols(), 0);
}

TEST(TransportTable, AnUnknownTokenKeepsItsColumnOfNaN)
{
  TransportTable table(beam_of_bunches(2));
  table.append(beam_of_bunches(2));
  std::vector<MatrixNd> m;
  // One error line for the table, not one per row.
  EXPECT_EQ(test_support::captured_errors([&] { m = table.get_transport_table("%nothing %S"); }),
            "error: unknown identifier '%nothing'\n");
  ASSERT_EQ(m.size(), 2u);
  ASSERT_EQ(m[1].cols(), 2);
  for (Eigen::Index r = 0; r < 2; ++r) {
    EXPECT_TRUE(std::isnan(m[1](r, 0)));
    EXPECT_EQ(m[1](r, 1), 1.0);   // the second bunch's S
  }
}

TEST(TransportTable, SplicingKeepsOrderAndACallersOwnTable)
{
  TransportTable first(beam_of_bunches(1)), second(beam_of_bunches(2));
  first.append(second);               // a copy: `second` keeps its row
  first.append(std::move(second));    // handed over: spliced
  // Reading the table after the move is intended: splicing has to leave it without rows.
  EXPECT_TRUE(second.bunch6d_rows.empty());
  std::vector<size_t> sizes;
  for (const auto &row : first.bunch6d_rows)
    sizes.push_back(row.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 2}));
  first.clear();
  EXPECT_TRUE(first.get_transport_table().empty());
}

// Rows of a beam taken chunk by chunk while its bunches drift are the rows that append(beam)
// adds after the drift: the first without a previous row to hint the extents, the next one
// hinted by it, a bunch without particles among them.
TEST(TransportTable, RowsTakenDuringAPassAreTheRowsOfTheBeamAfterIt)
{
  // A fixed seed keeps the particles the same from run to run.
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  Beam beam;
  for (size_t n : {9000, 0, 300}) {
    std::vector<Particle> ps;
    for (size_t i = 0; i < n; ++i)
      ps.push_back(electron(g(rng), g(rng)));
    beam.push_back(beam_of(ps, 1.0)[0]);
  }
  TransportTable sampled, appended;
  BeamRowSampler sampler;
  for (int row = 0; row < 2; ++row) {
    sampler.start(beam, sampled);
    for (size_t b = 0; b < beam.size(); ++b) {
      Particle *p = beam[b].get_particles().data();
      for (size_t c = 0; c < sampler[b].chunk_count(); ++c) {
        const size_t first = c * statistics_detail::block_size;
        // The last chunk takes what is left of the bunch, which may be less than a full block.
        const size_t size = std::min(statistics_detail::block_size, beam[b].size() - first);
        // The particles of a chunk move before the chunk is handed over, so the sampler sees the
        // coordinates that append(beam) will read later.
        for (size_t i = first; i < first + size; ++i)
          p[i].x += p[i].xp;
        sampler[b].add_chunk(c, p + first, size);
      }
      // S has to advance before finish and append, so that both tables record the beam in the same
      // state.
      beam[b].S += 1.0;
    }
    sampler.finish(beam, sampled);
    appended.append(beam);
    // The first pass finds an empty table and has no hint; the second one has the row left by the
    // first.
    EXPECT_EQ(sampler[0].extents_from_chunks(), row == 1);
  }
  ASSERT_EQ(sampled.bunch6d_rows.size(), 2u);
  auto a = appended.bunch6d_rows.begin();
  for (const auto &row : sampled.bunch6d_rows) {
    ASSERT_EQ(row.size(), 3u);
    // Comparing bytes is stricter than comparing values, and it also lets equal NaN entries match,
    // which == would reject.
    for (size_t b = 0; b < row.size(); ++b)
      EXPECT_EQ(std::memcmp(&row[b], &(*a)[b], sizeof(Bunch6d_info)), 0) << "bunch " << b;
    ++a;
  }
}

} // namespace
