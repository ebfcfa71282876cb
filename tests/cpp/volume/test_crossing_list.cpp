#include "volume/VolumeCrossings.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

struct WholeRecord {
  size_t index;
  Particle particle;
};

// Particle k of a bunch of electrons, heavier ions, (from record 3000 on, after blocks
// without spin exist) protons with spin, and every eleventh a species of its own; each
// macro-particle of its own population.
ParticleT particle_of_kind(size_t k)
{
  ParticleT p;
  const int kind = k >= 3000 && k % 5 == 0 ? 2 : int(k % 3 == 0);
  p.mass = kind == 2 ? 938.272 : kind == 1 ? 3727.4 : 0.511;
  if (k % 11 == 0)
    p.mass += 1e-3 * double(k);
  p.Q = kind == 1 ? 2.0 : kind == 2 ? 1.0 : -1.0;
  p.N = 1e4 + double(k);
  p.set_pdg_id(kind == 2 ? 2212 : kind == 1 ? 1000020040 : 11);
  if (kind == 2)
    p.anomalous_magnetic_moment = 1.79;
  return p;
}

// What the motion would record of it: the fields refine_onto_plane sets.
Particle record_of(const ParticleT &p, size_t k)
{
  Particle r;
  r.mass = p.mass, r.Q = p.Q, r.N = p.N;
  r.x = double(k), r.xp = -0.5 * double(k), r.y = 1e-3 * double(k), r.yp = 7.0, r.t = 2.0 * double(k);
  r.Pc = 10.0 + double(k);
  r.lifetime = k % 7 == 0 ? std::numeric_limits<double>::infinity() : 1e3 + double(k);
  r.set_id(int(k));
  r.set_pdg_id(p.get_pdg_id());
  r.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  if (!std::isnan(p.anomalous_magnetic_moment))
    r.Sx = 0.1 * double(k), r.Sy = -1.0, r.Sz = 0.25;
  return r;
}

// Records put in uneven steps across the list's blocks, one of each step of several
// dropped and the others closed up over it, then made into a bunch: the bunch holds, bit
// for bit, the Particles put and kept, in the order std::sort gives whole records
// (indices repeat, as they do when a removal of lost particles renumbers the bunch
// between two crossings); the list is left empty.
TEST(CrossingList, GivesBackItsRecordsBitForBitInTheOrderWholeRecordsSort)
{
  for (const size_t n : {size_t(0), size_t(1), size_t(2047), size_t(2048), size_t(2049), size_t(7001)}) {
    CrossingList list;
    std::vector<WholeRecord> plain;
    for (size_t step = 1, k = 0; list.size() < n; step = step * 3 + 1) {
      const size_t first = list.size(), count = std::min(step, n - first);
      list.grow(count);
      std::vector<uint8_t> keep(count);
      for (size_t j = 0; j < count; ++j, ++k) {
        const ParticleT p = particle_of_kind(k);
        const size_t index = (k * 7919) % (n / 3 + 1);   // every index about three times
        list.put(first + j, index, record_of(p, k), list.kind_of(p));
        keep[j] = count == 1 || j != count / 2;
        if (keep[j])
          plain.push_back({index, record_of(p, k)});
      }
      list.keep(first, keep);
    }
    ASSERT_EQ(list.size(), plain.size()) << n;
    std::sort(plain.begin(), plain.end(), [](const WholeRecord &a, const WholeRecord &b) { return a.index < b.index; });
    const Bunch6d bunch = bunch_from_crossing_records(list, 2.5);
    EXPECT_EQ(list.size(), 0u) << n;
    EXPECT_EQ(bunch.S, 2.5);
    ASSERT_EQ(bunch.size(), plain.size()) << n;
    for (size_t i = 0; i < plain.size(); ++i)
      ASSERT_EQ(std::memcmp(&bunch.get_particle(i), &plain[i].particle, sizeof(Particle)), 0) << n << " " << i;
  }
}

} // namespace
