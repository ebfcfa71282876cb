// Consecutive aligned elements run chunk by chunk (lattice/Stretch.hh).  The reference is
// the same line run element by element: an element that samples the beam at its own exit
// (tt_nsteps 1, a sample changes no particle) stays out of stretches.  (A line's own
// count is handed down to its elements: theirs are set after it.)
#include "core/Settings.hh"
#include "element/Interruption.hh"
#include "element/StepSchedule.hh"
#include "element/TransportTable.hh"
#include "lattice/Lattice.hh"
#include "lattice/Stretch.hh"
#include "magnets/Drift.hh"
#include "magnets/Quadrupole.hh"
#include "magnets/SBend.hh"
#include "magnets/Sextupole.hh"
#include "lattice_test_support.hh"

#include <atomic>
#include <functional>
#include <list>
#include <string>
#include <cmath>
#include <random>
#include <vector>

using namespace lattice_test;

namespace {

struct LineShape {
  bool misaligned_middle = false;   // a quadrupole in the middle displaced and rolled
};

// Quadrupoles, drifts (fenced, and consecutive open ones, which a block crosses in one
// go), zero-length drifts (after a drift, which has tested the momenta, and after a
// quadrupole) and bends with edges, several of them fenced so that particles are lost in
// many elements of one stretch.
std::shared_ptr<Lattice> test_line(bool element_by_element, const LineShape &shape = {}, int line_tt = 0)
{
  auto line = std::make_shared<Lattice>();
  const auto put = [&](std::shared_ptr<Element> e) {
    line->append_ref(e);
    return e;
  };
  for (int cell = 0; cell < 4; ++cell) {
    put(std::make_shared<Quadrupole>(0.5, 2000.0, 0.9))->set_aperture(0.012, 0.010, "rectangular");
    put(std::make_shared<Drift>(0.0));
    put(std::make_shared<Drift>(1.0))->set_aperture(0.014);
    put(std::make_shared<Drift>(0.0));
    auto bend = std::make_shared<SBend>(1.5, 0.08, 2000.0, 0.03, 0.02);
    bend->set_hgap(0.02);
    bend->set_fint(0.5);
    put(bend)->set_aperture(0.016, 0.012, "circular");
    auto defocusing = put(std::make_shared<Quadrupole>(0.5, 2000.0, -0.9));
    defocusing->set_nsteps(7);
    defocusing->set_aperture(0.013, 0.013, "rectangular");
    put(std::make_shared<Drift>(0.8));
    put(std::make_shared<Drift>(0.3));
    put(std::make_shared<Drift>(0.0));
    put(std::make_shared<Drift>(0.45));
    if (shape.misaligned_middle && cell == 1)
      defocusing->set_offsets(0.0004, -0.0002, 0.0, 0.001, 0.0, 0.0);
  }
  line->set_tt_nsteps(line_tt);
  for (const auto &placement : line->get_elements_3d())
    placement.element->set_tt_nsteps(element_by_element ? 1 : 0);
  return line;
}

// Three bunches (more than one chunk, an odd remainder, a single particle) with particles
// that every kind of loss takes: apertures, momenta that are not positive, proper time.
Beam test_beam(bool with_lost_particles = false)
{
  std::mt19937_64 rng(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  Beam beam;
  for (size_t n : {9001u, 4097u, 1u}) {
    std::vector<Particle> ps;
    for (size_t i = 0; i < n; ++i) {
      Particle p = bunch_test::particle(4.0 * gauss(rng), 1.5 * gauss(rng), 4.0 * gauss(rng), 1.5 * gauss(rng),
                                        gauss(rng), 2000.0 * (1.0 + 0.01 * gauss(rng)), int(i));
      if (i % 101 == 5)
        p.Pc = -p.Pc;
      if (i % 67 == 3)
        p.lifetime = 4000.0;
      if (with_lost_particles && i % 89 == 11)
        p.lost_at(i % 2 ? -0.25 : bunch_test::nan_);
      ps.push_back(p);
    }
    beam.push_back(bunch_test::bunch_of(ps, 1.25 * double(beam.size())));
  }
  return beam;
}

} // namespace

// The particles (in their order), each bunch's S and the lost list (in its order, with
// every S_lost) match the element-by-element run bit for bit, for every thread count.
TEST(LatticeStretch, MatchesTheElementByElementRunBitForBit)
{
  struct Case {
    const char *what;
    bool backward;
    LineShape shape;
    bool lost_before;
  } cases[] = {
    {"forward", false, {}, false},
    {"backward", true, {}, false},
    {"misaligned element in the middle", false, {true}, false},
    {"beam holding lost particles", false, {}, true},
    {"backward, misaligned, lost particles", true, {true}, true},
  };
  for (const auto &c : cases) {
    auto reference_line = test_line(true, c.shape);
    test_support::ThreadCount one(1);
    const Beam reference = c.backward ? reference_line->btrack(test_beam(c.lost_before))
                                      : reference_line->track(test_beam(c.lost_before));
    const MatrixNd reference_lost = reference_line->get_lost_particles();
    ASSERT_GT(reference_lost.rows(), 100) << c.what;
    for (size_t threads : {1u, 3u, 8u}) {
      test_support::ThreadCount count(threads);
      auto line = test_line(false, c.shape);
      const Beam out = c.backward ? line->btrack(test_beam(c.lost_before)) : line->track(test_beam(c.lost_before));
      EXPECT_TRUE(same_particles(out, reference)) << c.what << ", " << threads << " threads";
      EXPECT_TRUE(same_matrix(line->get_lost_particles(), reference_lost)) << c.what << ", " << threads << " threads";
    }
  }
}

// The line's samples fall between stretches: with rows after every element, or after a
// few (where the line's count puts them), each row describes the beam tracked through the
// elements up to there.
TEST(LatticeStretch, TableRowsAtElementEndsSplitStretches)
{
  const char *format = "%S %mean_x %sigma_x %mean_yp %N";
  for (int tt : {-1, 3}) {
    auto line = test_line(false, {}, tt);
    line->track(test_beam());
    const auto table = line->get_transport_table(format);
    const auto &placements = line->get_elements_3d();
    std::vector<double> ends;
    for (const auto &placement : placements)
      ends.push_back((ends.empty() ? 0.0 : ends.back()) + placement.element->get_length());
    const BoundarySchedule rows(tt, ends, line->get_length(), false);
    Eigen::Index row = 1;
    for (size_t k = 0; k < placements.size(); ++k) {
      if (!(tt == -1 || rows.after[k]))
        continue;
      auto prefix = test_line(false);
      const auto &elements = prefix->get_elements_3d();
      TransportTable expected;
      expected.append(prefix->track_range(test_beam(), elements.front().element, elements[k].element));
      size_t b = 0;
      for (const auto &info : expected.bunch6d_rows.front()) {
        const std::vector<double> values = info.get_bunch_info(format);
        ASSERT_LT(row, table[b].rows());
        for (size_t j = 0; j < values.size(); ++j)
          EXPECT_TRUE(bunch_test::same_bytes(table[b](row, Eigen::Index(j)), values[j]))
            << "tt " << tt << ", after element " << k << ", bunch " << b << ", column " << j;
        ++b;
      }
      ++row;
    }
    EXPECT_EQ(row, table.front().rows()) << "tt " << tt;
  }
}

namespace {

std::atomic<int> checks{0};
bool interrupt_on_second_check() { return ++checks >= 2; }

} // namespace

// A long stretch is interrupted between chunks: the chunks already through are at the
// end of the line, the others not yet moved.
TEST(LatticeStretch, InterruptionStopsBetweenChunks)
{
  test_support::ThreadCount one(1);
  auto line = std::make_shared<Lattice>();
  for (int i = 0; i < 400; ++i)
    line->append(std::make_shared<Drift>(0.01));
  line->set_tt_nsteps(0);
  Beam beam(bunch_test::bunch_of(std::vector<Particle>(600000, bunch_test::particle(0, 1.0, 0, 0, 0, 2000.0))));
  checks = 0;
  HLV::set_interruption_check(&interrupt_on_second_check);
  EXPECT_THROW(line->track_beam(beam), TrackingInterrupted);
  HLV::set_interruption_check(nullptr);
  EXPECT_EQ(checks.load(), 2);
  size_t through = 0, untouched = 0;
  for (const Particle &p : beam.front().get_particles()) {
    through += std::fabs(p.x - 4.0) < 1e-9;
    untouched += p.x == 0.0;
  }
  EXPECT_EQ(through + untouched, beam.front().size());
  EXPECT_GT(through, 0u);
  EXPECT_GT(untouched, 0u);
  EXPECT_EQ(through % 4096, 0u);
}

namespace {

// A drift that notes, when it runs, whether the caller's bunch was let go by then.  Not of
// exactly the class Drift, so it runs on its own, outside stretches.
class Witness : public Drift {
public:
  Witness(double L, const bool &flag) : Drift(L), let_go(flag) {}
  TransportTable track_beam(Beam &beam, bool backward) override
  {
    saw_let_go = saw_let_go && let_go;
    return Drift::track_beam(beam, backward);
  }
  bool saw_let_go = true;

private:
  const bool &let_go;
};

} // namespace

// A track call reading the caller's bunch gives the bits of one handed a copy: particles,
// S, lost list and table rows, for a first element that reads it in its pass and one that
// cannot (misaligned: the bunch is copied first).  The caller's bunch is let go once,
// before any element that runs on its own, and never changed.
TEST(LatticeStretch, ReadingTheCallersBunchMatchesTrackingACopy)
{
  struct Case {
    const char *what;
    bool backward;
    bool lost_before;
    int tt;
  } cases[] = {
    {"forward", false, false, 0},
    {"backward, table rows", true, false, -1},
    {"bunch holding lost particles, table rows", false, true, -1},
    {"backward, lost particles", true, true, 0},
  };
  for (const auto &c : cases) {
    for (bool misaligned_first : {false, true}) {
      for (size_t threads : {1u, 3u}) {
        test_support::ThreadCount count(threads);
        const std::string what = std::string(c.what) + (misaligned_first ? ", misaligned first" : "") + ", " +
                                 std::to_string(threads) + " threads";
        const auto line_of = [&](std::shared_ptr<Witness> *witness, const bool &flag) {
          auto line = test_line(false, {}, c.tt);
          const auto &placements = line->get_elements_3d();
          if (misaligned_first)
            placements[c.backward ? placements.size() - 1 : 0].element->set_offsets(0.0003, 0.0, 0.0);
          *witness = std::make_shared<Witness>(0.2, flag);
          line->insert_element_after(placements[6].element.get(), *witness, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
          return line;
        };
        const Bunch6d bunch = test_beam(c.lost_before).front();
        bool unused = true;
        std::shared_ptr<Witness> witness;
        auto reference_line = line_of(&witness, unused);
        const Beam reference =
          c.backward ? reference_line->btrack(Beam(bunch)) : reference_line->track(Beam(bunch));

        bool let_go = false;
        int calls = 0;
        auto line = line_of(&witness, let_go);
        const std::function<void()> read_done = [&] {
          let_go = true;
          ++calls;
        };
        const Bunch6d out = line->track_reading(bunch, c.backward, read_done);
        EXPECT_TRUE(same_particles(Beam(out), reference)) << what;
        EXPECT_TRUE(same_matrix(line->get_lost_particles(), reference_line->get_lost_particles())) << what;
        const char *format = "%S %mean_x %sigma_x %mean_yp %N";
        const auto table = line->get_transport_table(format), reference_table = reference_line->get_transport_table(format);
        ASSERT_EQ(table.size(), reference_table.size()) << what;
        for (size_t b = 0; b < table.size(); ++b)
          EXPECT_TRUE(same_matrix(table[b], reference_table[b])) << what;
        EXPECT_EQ(calls, 1) << what;
        EXPECT_TRUE(witness->saw_let_go) << what;
        EXPECT_TRUE(same_particles(Beam(bunch), Beam(test_beam(c.lost_before).front()))) << what;
      }
    }
  }
}

// A pass reading a source, interrupted between chunks, leaves each particle of the result
// either through the element or as the source has it: none is left unwritten.
TEST(LatticeStretch, InterruptedPassFromASourceLeavesNoParticleUnwritten)
{
  test_support::ThreadCount one(1);
  Quadrupole quad(0.5, 2000.0, 0.9);
  quad.set_nsteps(400);   // long enough for the checks' interval
  const Bunch6d source =
    bunch_test::bunch_of(std::vector<Particle>(300000, bunch_test::particle(1.0, 0.5, -1.0, 0.2, 0, 2000.0)));
  const std::vector<StretchRun::Step> stretch{
    {.element = &quad, .N = quad.chunk_steps(), .L = quad.get_length(), .straight = quad.straight_length(),
     .tests = quad.tests_momenta(), .skip = false, .only_tests = quad.only_tests_momenta()}};
  std::list<Particle> lost;
  Beam through(source);
  StretchRun().run(through, stretch, false, true, lost);
  Beam beam(Bunch6d{});
  checks = 0;
  HLV::set_interruption_check(&interrupt_on_second_check);
  EXPECT_THROW(StretchRun().run(beam, stretch, false, true, lost, nullptr, &source), TrackingInterrupted);
  HLV::set_interruption_check(nullptr);
  ASSERT_EQ(beam.front().size(), source.size());
  size_t moved = 0, untouched = 0;
  for (size_t i = 0; i < source.size(); ++i) {
    moved += bunch_test::same_bytes(beam.front().get_particle(i), through.front().get_particle(i));
    untouched += bunch_test::same_bytes(beam.front().get_particle(i), source.get_particle(i));
  }
  EXPECT_EQ(moved + untouched, source.size());
  EXPECT_GT(moved, 0u);
  EXPECT_GT(untouched, 0u);
  EXPECT_TRUE(lost.empty());
}

// Consecutive open drifts cross a block of particles in one go, and a block of fewer
// particles than its lanes in plain code: both give each particle the bits of the drifts
// run one by one, whatever the number of particles in the block, a lost one among them.
TEST(LatticeStretch, FewParticlesCrossConsecutiveDriftsAsOneByOne)
{
  const auto drifts = [](bool element_by_element) {
    auto line = std::make_shared<Lattice>();
    for (double L : {0.7, 1e-3, 2.5, 0.0, 0.31, 12.0})
      line->append_ref(std::make_shared<Drift>(L));
    line->set_tt_nsteps(0);
    for (const auto &placement : line->get_elements_3d())
      placement.element->set_tt_nsteps(element_by_element ? 1 : 0);
    return line;
  };
  const auto beam_of = [](size_t n) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<Particle> ps;
    for (size_t i = 0; i < n; ++i) {
      Particle p = bunch_test::particle(3.0 * gauss(rng), 40.0 * gauss(rng), 3.0 * gauss(rng), 40.0 * gauss(rng),
                                        gauss(rng), 900.0 * (1.0 + 0.3 * gauss(rng)), int(i));
      if (i == 2)
        p.lost_at(0.5);
      ps.push_back(p);
    }
    return Beam(bunch_test::bunch_of(ps, 3.0));
  };
  test_support::ThreadCount one(1);
  for (bool backward : {false, true})
    for (size_t n = 1; n <= 17; ++n) {
      auto reference_line = drifts(true);
      auto line = drifts(false);
      const Beam reference = backward ? reference_line->btrack(beam_of(n)) : reference_line->track(beam_of(n));
      const Beam out = backward ? line->btrack(beam_of(n)) : line->track(beam_of(n));
      EXPECT_TRUE(same_particles(out, reference)) << n << " particles" << (backward ? ", backward" : "");
      EXPECT_TRUE(same_matrix(line->get_lost_particles(), reference_line->get_lost_particles())) << n;
    }
}

// Whatever kind the first element is, its pass reading the caller's bunch writes what it
// would write in place on a copy: the blocks of a quadrupole or a drift, the particle
// loop of a fenced or generic element, an edge kick before the steps, a bare momentum
// test; with particles lost before the call, in both directions.
TEST(LatticeStretch, EveryKindOfFirstElementReadsTheCallersBunchAsItsCopy)
{
  struct Case {
    const char *what;
    std::function<std::shared_ptr<Element>()> make;
  } cases[] = {
    {"quadrupole", [] { return std::make_shared<Quadrupole>(0.5, 2000.0, 0.9); }},
    {"fenced quadrupole",
     [] {
       auto q = std::make_shared<Quadrupole>(0.5, 2000.0, -0.9);
       q->set_aperture(0.012, 0.010, "rectangular");
       return q;
     }},
    {"drift", [] { return std::make_shared<Drift>(1.0); }},
    {"fenced drift",
     [] {
       auto d = std::make_shared<Drift>(1.0);
       d->set_aperture(0.014);
       return d;
     }},
    {"zero-length drift", [] { return std::make_shared<Drift>(0.0); }},
    {"bend with edges",
     [] {
       auto bend = std::make_shared<SBend>(1.5, 0.08, 2000.0, 0.03, 0.02);
       bend->set_hgap(0.02);
       bend->set_fint(0.5);
       return bend;
     }},
    {"sextupole", [] { return std::make_shared<Sextupole>(0.3, 2000.0 / 1.0, 40.0); }},
  };
  const Bunch6d bunch = test_beam(true).front();
  for (const auto &c : cases)
    for (bool backward : {false, true})
      for (size_t threads : {1u, 3u}) {
        test_support::ThreadCount count(threads);
        const std::string what = std::string(c.what) + (backward ? ", backward, " : ", ") + std::to_string(threads);
        auto reference_line = std::make_shared<Lattice>(), line = std::make_shared<Lattice>();
        reference_line->append_ref(c.make());
        line->append_ref(c.make());
        reference_line->set_tt_nsteps(0);
        line->set_tt_nsteps(0);
        const Beam reference = backward ? reference_line->btrack(Beam(bunch)) : reference_line->track(Beam(bunch));
        const Bunch6d out = line->track_reading(bunch, backward, [] {});
        EXPECT_TRUE(same_particles(Beam(out), reference)) << what;
        EXPECT_TRUE(same_matrix(line->get_lost_particles(), reference_line->get_lost_particles())) << what;
        EXPECT_GT(line->get_lost_particles().rows(), 0) << what;
      }
}

namespace {

// What a stretch hands its sink, thread by thread in order.
class RecordingSink : public ChunkSink {
public:
  struct Call {
    size_t bunch, chunk;
    const Particle *p;
    size_t n;
    std::span<const Particle> following;
  };
  explicit RecordingSink(size_t threads) : calls(threads) {}
  void add_chunk(size_t bunch, size_t chunk, const Particle *p, size_t n, size_t thread,
                 std::span<const Particle> following) override
  {
    calls.at(thread).push_back({bunch, chunk, p, n, following});
  }
  std::vector<std::vector<Call>> calls;
};

} // namespace

// A thread takes its next chunk before it hands the one at hand to the sink and names it
// there, so that the sink can bring it in: what it names is the chunk it adds next, and
// every chunk of every bunch still reaches the sink once, the bunches' short last chunks
// included.
TEST(LatticeStretch, TheSinkIsToldOfTheChunkItsThreadTakesNext)
{
  test_support::ThreadCount four(4);
  Quadrupole quad(0.5, 2000.0, 0.9);
  const std::vector<StretchRun::Step> stretch{
    {.element = &quad, .N = quad.chunk_steps(), .L = quad.get_length(), .straight = quad.straight_length(),
     .tests = quad.tests_momenta(), .skip = false, .only_tests = quad.only_tests_momenta()}};
  const Particle particle = bunch_test::particle(1.0, 0.5, -1.0, 0.2, 0, 2000.0);
  Beam beam(bunch_test::bunch_of(std::vector<Particle>(20 * StretchRun::chunk_size + 17, particle)));
  beam.push_back(bunch_test::bunch_of(std::vector<Particle>(3 * StretchRun::chunk_size - 5, particle)));
  RecordingSink sink(4);
  std::list<Particle> lost;
  StretchRun().run(beam, stretch, false, true, lost, &sink);
  std::vector<std::vector<int>> added(beam.size());
  for (size_t b = 0; b < beam.size(); ++b)
    added[b].assign((beam[b].size() + StretchRun::chunk_size - 1) / StretchRun::chunk_size, 0);
  size_t named = 0;
  for (const auto &of_thread : sink.calls)
    for (size_t k = 0; k < of_thread.size(); ++k) {
      const RecordingSink::Call &c = of_thread[k];
      ++added.at(c.bunch).at(c.chunk);
      EXPECT_EQ(c.p, beam[c.bunch].get_particles().data() + c.chunk * StretchRun::chunk_size);
      if (c.following.empty())
        continue;
      ++named;
      ASSERT_LT(k + 1, of_thread.size()) << "a chunk named as the next one was never added";
      EXPECT_EQ(c.following.data(), of_thread[k + 1].p);
      EXPECT_EQ(c.following.size(), of_thread[k + 1].n);
    }
  for (const auto &of_bunch : added)
    for (int count : of_bunch)
      EXPECT_EQ(count, 1);
  EXPECT_GT(named, 0u);
}
