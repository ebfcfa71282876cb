#include "lattice/Stretch.hh"

#include "beam/Bunch6d_common.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "beam/ParticleBlock.hh"
#include "element/ConstantField.hh"
#include "element/Element.hh"
#include "element/Interruption.hh"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr uint32_t alive_stamp = std::numeric_limits<uint32_t>::max();

// The element of the stretch whose collection takes a particle with this stamp.
uint32_t group_of(uint32_t stamp) { return stamp / 2; }

// The bunch's S after element e of the stretch, from S before it: what an element's run
// leaves there, its length added (taken, backwards).
double S_after(double S, const StretchRun::Step &step, bool backward)
{
  return backward ? S - step.L : S + step.L;
}

// HALVETRA_STRETCHES=0 tracks element by element (to compare the two).
bool stretches_enabled()
{
  static const bool enabled = [] {
    const char *v = std::getenv("HALVETRA_STRETCHES");
    return !(v && std::string(v) == "0");
  }();
  return enabled;
}

// The step from the element's answers, written field by field (as they were).
void step_of_answers(const Element &e, const Element::ChunkRun &run, bool aligned, StretchRun::Step &step)
{
  const bool in_stretch = run.N != 0 && aligned && stretches_enabled();
  step.element = in_stretch ? &e : nullptr;
  step.N = in_stretch ? run.N : 0;
  step.L = run.L;
  step.tests = in_stretch && run.tests;
  step.skip = false;
  step.straight = in_stretch ? run.straight : 0.0;
  step.only_tests = in_stretch && run.only_tests;
}

} // namespace

StretchRun::Step StretchRun::step_of(const Element &e, bool aligned)
{
  Step step;
  step_of_answers(e, e.chunk_run(), aligned, step);
  return step;
}

bool StretchRun::step_of_kind(const Element &e, bool aligned, Step &step)
{
  Element::ChunkRun run;
  if (e.chunk_run_of_kind(run)) {
    step_of_answers(e, run, aligned, step);
    return run.kept;
  }
  step = {.element = &e, .N = 0, .L = 0.0, .straight = 0.0, .tests = false, .skip = false, .only_tests = false};
  return false;
}

void StretchRun::run(Beam &beam, std::span<const Step> stretch, bool backward, bool none_lost_before,
                     std::list<Particle> &lost, ChunkSink *sink, const Bunch6d *from)
{
  S_before.clear();
  for (const auto &bunch : beam)
    S_before.push_back(bunch.S);
  plan_straight_runs(stretch, backward);
  source = from;
  stored.clear();
  if (source)   // every particle is stored by the pass
    beam.front().get_particles().grow_by_chunks(source->size(), [](size_t, size_t, size_t) { return true; });
  try {
    track_chunks(beam, stretch, backward, none_lost_before, sink);
  } catch (...) {
    fill_unstored(beam);
    source = nullptr;
    throw;
  }
  source = nullptr;
  for (auto &bunch : beam)
    for (const auto &step : stretch)
      bunch.S = S_after(bunch.S, step, backward);
  collect(beam, stretch, backward, lost);
}

void StretchRun::plan_straight_runs(std::span<const Step> stretch, bool backward)
{
  straight_runs.clear();
  drifts.clear();
  // One pass over the stretch: a run's lengths are listed as it is found, and taken off
  // again when it proves too short.
  for (size_t e = 0; e < stretch.size(); ++e) {
    if (stretch[e].skip || !(stretch[e].straight > 0.0))
      continue;
    const size_t first_drift = drifts.size();
    size_t f = e;
    for (; f < stretch.size() && (stretch[f].skip || stretch[f].straight > 0.0); ++f)
      if (!stretch[f].skip)   // the step's z1 - z0, as the element's own pass has it
        drifts.push_back(backward ? 0.0 - stretch[f].straight : stretch[f].straight - 0.0);
    const size_t count = drifts.size() - first_drift;
    if (count < 2)
      drifts.resize(first_drift);
    else
      straight_runs.push_back({e, f, first_drift, count});
    e = f - 1;
  }
}

// The chunks go to the threads as they come free; the calling thread asks for an
// interruption between its chunks, and the others stop taking chunks once it has.  With a
// sink, a thread takes its next chunk before the one at hand goes to the sink, which can
// then bring that chunk in from memory while it reads: the next chunk's first element
// does not wait on every line.  The last chunks go one at a time again, so that none
// waits behind another on a busy thread while a thread is idle.
void StretchRun::track_chunks(Beam &beam, std::span<const Step> stretch, bool backward, bool none_lost_before,
                              ChunkSink *sink)
{
  items.clear();
  for (size_t b = 0; b < beam.size(); ++b)
    for (size_t first = 0; first < beam[b].size(); first += chunk_size)
      items.push_back({b, first});
  if (losses.size() < items.size())
    losses.resize(items.size());
  for (size_t k = 0; k < items.size(); ++k)
    losses[k].clear();
  const size_t nthreads = std::max<size_t>(1, std::min<size_t>(HLV::number_of_threads, items.size()));
  if (source) {
    stored.assign(items.size(), 0);
    if (scratch.size() < nthreads)
      scratch.resize(nthreads);
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  const size_t held_below = sink && items.size() > 2 * nthreads ? items.size() - 2 * nthreads : 0;
  parallel_for(nthreads, size_t(0), nthreads, [&](size_t thread, size_t, size_t) {
    for (size_t k = next.fetch_add(1), following; k < items.size() && !stop.load(std::memory_order_relaxed);
         k = following < items.size() ? following : next.fetch_add(1)) {
      following = k < held_below ? next.fetch_add(1) : items.size();
      if (source)
        track_chunk_from_source(beam, stretch.front(), backward, none_lost_before, k, thread);
      else
        track_chunk(beam, stretch, backward, none_lost_before, sink, k, thread,
                    following < items.size() ? chunk_particles(beam, following) : std::span<const Particle>());
      if (thread == 0) {
        try {
          HLV::check_for_interruption();
        } catch (...) {
          stop.store(true);
          throw;
        }
      }
    }
  });
}

std::span<Particle> StretchRun::chunk_particles(Beam &beam, size_t item) const
{
  const Item chunk = items[item];
  return {beam[chunk.bunch].get_particles().data() + chunk.first,
          std::min(chunk_size, beam[chunk.bunch].size() - chunk.first)};
}

// Every element of the stretch on one chunk; the particles that stop being alive are
// noted as the element that lost them reports any.
void StretchRun::track_chunk(Beam &beam, std::span<const Step> stretch, bool backward, bool none_lost_before,
                             ChunkSink *sink, size_t item, size_t thread, std::span<const Particle> following)
{
  const Item chunk = items[item];
  const std::span<Particle> particles = chunk_particles(beam, item);
  Particle *const p = particles.data();
  const size_t n = particles.size();
  auto &noted = losses[item];
  uint64_t seen[chunk_size / 64];   // the particles noted so far
  bool seen_set = false;
  const auto note_new_losses = [&](size_t first, size_t last, uint32_t stamp) {
    if (!seen_set)
      std::fill(std::begin(seen), std::end(seen), uint64_t(0));
    seen_set = true;
    for (size_t i = first; i < last; ++i)
      if (!p[i].is_valid() && !(seen[i / 64] >> (i % 64) & 1)) {
        seen[i / 64] |= uint64_t(1) << (i % 64);
        noted.push_back({uint32_t(i), stamp});
      }
  };
  // Steps [e0, e1) on particles [first, last) of the chunk, one element after the other.
  const auto each_step = [&](size_t e0, size_t e1, size_t first, size_t last) {
    for (size_t e = e0; e < e1; ++e)
      if (!stretch[e].skip &&
          stretch[e].element->track_chunk(p + first, p + first, last - first, stretch[e].N, backward, thread) != 0)
        note_new_losses(first, last, uint32_t(2 * e + 1));
  };
  if (!none_lost_before)
    note_new_losses(0, n, 0);
  auto run = straight_runs.begin();
  for (size_t e = 0; e < stretch.size(); ++e) {
    if (run == straight_runs.end() || run->first != e) {
      each_step(e, e + 1, 0, n);
      continue;
    }
    // A block that may not cross the run plainly takes it step by step.
    ParticleBlock block;
    for (size_t first = 0; first < n; first += ParticleBlock::size) {
      const size_t last = std::min(n, first + ParticleBlock::size);
      block.load(p + first, last - first);
      if (!ConstantField::drift_straight(block, p + first, drifts.data() + run->first_drift, run->count))
        each_step(run->first, run->end, first, last);
    }
    e = run->end - 1;
    ++run;
  }
  if (sink)
    sink->add_chunk(chunk.bunch, chunk.first / chunk_size, p, n, thread, following);
}

// A block of the source goes through the element into the scratch, the element's pass
// reading the source and storing its results whole past the caches as it goes: the source
// is read and the result written once each, where a copy and a pass in place would move
// the particles through memory twice, and both wait for memory behind the arithmetic.
// Losses are noted, from the scratch, as track_chunk notes them.
void StretchRun::track_chunk_from_source(Beam &beam, const Step &step, bool backward, bool none_lost_before,
                                         size_t item, size_t thread)
{
  const std::span<Particle> to = chunk_particles(beam, item);
  Particle *const out = to.data();
  const Particle *const from = source->get_particles().data() + items[item].first;
  const size_t n = to.size();
  if (!scratch[thread])
    scratch[thread] = std::make_unique_for_overwrite<Particle[]>(source_block);
  Particle *const p = scratch[thread].get();
  auto &noted = losses[item];
  for (size_t first = 0; first < n; first += source_block) {
    const size_t m = std::min(source_block, n - first);
    // A particle the pass leaves lost was lost before it if the source has it lost: the
    // source is asked only then, after the pass has brought its line in.
    if (step.element->track_chunk(from + first, p, m, step.N, backward, thread, out + first) != 0 ||
        !none_lost_before)
      for (size_t i = 0; i < m; ++i)
        if (!p[i].is_valid())
          noted.push_back({uint32_t(first + i), from[first + i].is_valid() ? 1u : 0u});
  }
  end_streaming();
  stored[item] = 1;
}

// The chunks an interrupted pass from a source left unwritten, as the source has them:
// the beam is then left part way, as it is without a source.
void StretchRun::fill_unstored(Beam &beam)
{
  if (!source)
    return;
  Particle *const to = beam.front().get_particles().data();
  const Particle *const from = source->get_particles().data();
  if (stored.size() != items.size()) {   // ended before its chunks were listed
    std::memcpy(static_cast<void *>(to), from, beam.front().size() * sizeof(Particle));
    return;
  }
  for (size_t k = 0; k < items.size(); ++k)
    if (!stored[k]) {
      const size_t n = std::min(chunk_size, beam.front().size() - items[k].first);
      std::memcpy(static_cast<void *>(to + items[k].first), from + items[k].first, n * sizeof(Particle));
    }
}

// An element-by-element run collects after each element that lost any: every lost
// particle's S_lost goes from the element's frame to the line's, then each bunch moves its
// lost particles out (partition_alive, reordering the alive ones).  Replayed here, group
// by group, on a record of when each particle was lost.  A particle lost before the
// stretch went into the first element's frame and comes out with its losses.
void StretchRun::collect(Beam &beam, std::span<const Step> stretch, bool backward, std::list<Particle> &lost)
{
  bool any = false;
  for (size_t k = 0; k < items.size() && !any; ++k)
    any = !losses[k].empty();
  if (!any)
    return;
  std::vector<std::vector<uint32_t>> stamps(beam.size());
  std::vector<char> collects(stretch.size(), 0);
  for (size_t k = 0; k < items.size(); ++k) {
    if (losses[k].empty())
      continue;
    auto &s = stamps[items[k].bunch];
    if (s.empty())
      s.assign(beam[items[k].bunch].size(), alive_stamp);
    for (const Loss &loss : losses[k]) {
      s[items[k].first + loss.index] = loss.stamp;
      collects[group_of(loss.stamp)] = 1;
    }
  }
  std::vector<double> S = S_before;
  const double S_entry = backward ? stretch.front().L : 0.0;
  for (uint32_t e = 0; e < stretch.size(); ++e) {
    for (double &S_b : S)
      S_b = S_after(S_b, stretch[e], backward);
    if (!collects[e])
      continue;
    const double S_exit = backward ? 0.0 : stretch[e].L;
    for (size_t b = 0; b < beam.size(); ++b) {
      auto &s = stamps[b];
      auto &particles = beam[b].get_particles();
      for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == alive_stamp || group_of(s[k]) != e)
          continue;
        Particle &q = particles[k];
        if (s[k] == 0)
          q.S_lost += S_entry - S_before[b];
        q.S_lost = (S[b] - S_exit) + q.S_lost;
      }
    }
    for (size_t b = 0; b < beam.size(); ++b) {
      auto &s = stamps[b];
      if (s.empty())
        continue;
      auto &particles = beam[b].get_particles();
      const size_t alive = bunch_detail::partition_alive(
        particles, [&s, e](size_t k) { return group_of(s[k]) > e; },
        [&s](size_t i, size_t j) { std::swap(s[i], s[j]); });
      lost.insert(lost.end(), particles.begin() + ptrdiff_t(alive), particles.end());
      particles.resize(alive);
      s.resize(alive);
    }
  }
}
