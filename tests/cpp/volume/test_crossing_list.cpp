#include "volume/VolumeCrossings.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// Records grown in uneven steps across the list's blocks, some dropped again, then made
// into a bunch: the bunch holds the kept records in the order std::sort gives the records
// themselves (indices repeat, as they do when a removal of lost particles renumbers the
// bunch between two crossings), and the list is left empty.
TEST(CrossingList, KeepsItsRecordsAcrossBlocksAndSortsThemAsTheRecordsSort)
{
  for (const size_t n : {size_t(0), size_t(1), size_t(2047), size_t(2048), size_t(2049), size_t(7001)}) {
    CrossingList list;
    std::vector<CrossingRecord> plain;
    for (size_t step = 1; list.size() < n; step = step * 3 + 1) {
      const size_t first = list.size(), count = std::min(step, n - first);
      list.grow(count);
      for (size_t k = first; k < first + count; ++k) {
        list[k].index = (k * 7919) % (n / 3 + 1);   // every index about three times
        list[k].particle.x = double(k);
      }
      // The last record of each step of more than one is dropped again.
      const size_t kept = count > 1 ? count - 1 : count;
      list.truncate(first + kept);
      for (size_t k = first; k < first + kept; ++k)
        plain.push_back(list[k]);
    }
    ASSERT_EQ(list.size(), plain.size()) << n;
    std::sort(plain.begin(), plain.end(),
              [](const CrossingRecord &a, const CrossingRecord &b) { return a.index < b.index; });
    const Bunch6d bunch = bunch_from_crossing_records(list, 2.5);
    EXPECT_EQ(list.size(), 0u) << n;
    EXPECT_EQ(bunch.S, 2.5);
    ASSERT_EQ(bunch.size(), plain.size()) << n;
    for (size_t i = 0; i < plain.size(); ++i)
      ASSERT_EQ(bunch.get_particle(i).x, plain[i].particle.x) << n << " " << i;
  }
}

} // namespace
