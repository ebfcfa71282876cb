#pragma once
// A stretch: consecutive elements of a beam line that each run in chunks (aligned, no
// event inside or between them, Element::runs_in_chunks), tracked in one parallel pass.
// The threads take chunks of a bunch's particles and each chunk goes through every
// element of the stretch while it is in cache, instead of the whole beam going through
// memory once per element.  A particle meets the same kernels in the same order as in an
// element-by-element run, so its numbers do not change; the particles lost on the way are
// marked as an element's run marks them and collected after the stretch, in the order and
// at the S an element-by-element run collects them (it collects after every element that
// lost any, which reorders the alive particles: the collection replays that).
#include "beam/Beam.hh"
#include "beam/Particle.hh"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <vector>

class Element;

// Told of every chunk leaving a stretch, after its last element (a statistics sampler,
// say): any thread may call it, once per chunk.  Chunks are StretchRun::chunk_size
// particles of one bunch, aligned to the bunch's start (the last one may be shorter);
// lost particles are still in them, marked.  following: the particles of the chunk that
// the calling thread takes next, or none, for a sink that reads the chunk to bring in
// from memory as it goes.
class ChunkSink {
public:
  virtual ~ChunkSink() = default;
  virtual void add_chunk(size_t bunch, size_t chunk, const Particle *p, size_t n, size_t thread,
                         std::span<const Particle> following) = 0;
};

class StretchRun {
public:
  static constexpr size_t chunk_size = 4096;

  // The flags together at the end: 40 bytes, which every run over a long line's plan
  // reads from end to end.
  struct Step {
    const Element *element;
    int64_t N;         // its step count (Element::chunk_steps)
    double L;          // its length [m]
    double straight;   // Element::straight_length
    bool tests;        // its run tests the momenta (Element::tests_momenta)
    bool skip;         // it only tests the momenta, right after an element that tested them
    bool only_tests;   // Element::only_tests_momenta
  };

  // The step of an element, placed with no frame change or not (aligned), when it can go
  // in a stretch now; else a step with no element (its length only).
  static Step step_of(const Element &e, bool aligned);
  // step_of into `step`, asked where no code of a script may run: an element whose
  // answers could come from a script is left unread, a step for step_of to read later.
  // Returns whether the step stands until Element::plan_edits() changes.
  static bool step_of_kind(const Element &e, bool aligned, Step &step);
  static bool unread(const Step &step) { return step.element && step.N == 0; }

  // Tracks the beam (in the beam line's frame, the elements aligned) through `stretch` and
  // moves the particles lost there to the end of `lost`.  none_lost_before: the beam holds
  // no lost particle (else those it holds are collected with the first element's, as an
  // element-by-element run does).  An interruption ends the pass between chunks and
  // passes on, the beam left part way.  With a source (a stretch of one element, no
  // sink), the beam's one bunch holds no particle yet: the pass reads the source's
  // particles and stores its results there, so that it also makes the copy.
  void run(Beam &beam, std::span<const Step> stretch, bool backward, bool none_lost_before,
           std::list<Particle> &lost, ChunkSink *sink = nullptr, const Bunch6d *source = nullptr);

private:
  struct Item {   // a chunk: its bunch and its first particle
    size_t bunch, first;
  };
  // A particle that stopped being alive in a chunk: its place there and when, 2e + 1 for
  // element e of the stretch, 0 for one lost before the stretch.
  struct Loss {
    uint32_t index, stamp;
  };

  // Kept from one stretch to the next: a line of few particles allocates nothing per
  // stretch once they have grown.
  std::vector<Item> items;
  std::vector<std::vector<Loss>> losses;   // per item
  std::vector<double> S_before;            // per bunch
  // Consecutive straight elements (two or more, skipped ones between them allowed) go
  // through a block in one go: steps [first, end) of the stretch, whose `count` signed
  // lengths are drifts[first_drift ...].  In the order of the stretch.
  struct StraightRun {
    size_t first, end, first_drift, count;
  };
  std::vector<StraightRun> straight_runs;
  std::vector<double> drifts;
  // A pass from a source: a block of it at a time in a scratch of its thread (in the
  // cache), and which chunks are stored.
  static constexpr size_t source_block = 256;
  const Bunch6d *source = nullptr;
  std::vector<std::unique_ptr<Particle[]>> scratch;
  std::vector<char> stored;

  void track_chunks(Beam &beam, std::span<const Step> stretch, bool backward, bool none_lost_before,
                    ChunkSink *sink);
  void plan_straight_runs(std::span<const Step> stretch, bool backward);
  void track_chunk(Beam &beam, std::span<const Step> stretch, bool backward, bool none_lost_before,
                   ChunkSink *sink, size_t item, size_t thread, std::span<const Particle> following);
  // The particles of a chunk.
  std::span<Particle> chunk_particles(Beam &beam, size_t item) const;
  void track_chunk_from_source(Beam &beam, const Step &step, bool backward, bool none_lost_before, size_t item,
                               size_t thread);
  void fill_unstored(Beam &beam);
  void collect(Beam &beam, std::span<const Step> stretch, bool backward, std::list<Particle> &lost);
};
