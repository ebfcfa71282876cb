#include "element/Element.hh"

#include "core/Messages.hh"
#include "core/ParallelBlocks.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/CollectiveKicks.hh"
#include "element/Interruption.hh"
#include "element/StepSchedule.hh"
#include "element/TransportTable.hh"
#include "element/UserCodeFailure.hh"

#include <algorithm>
#include <atomic>
#include <new>

namespace {

constexpr int64_t steps_between_checks = int64_t(1) << 16;

// Marks the alive particles of p[0, n) outside the aperture lost at S_exit (element-local,
// m); returns how many.
size_t lose_outside(const Element &element, Particle *p, size_t n, double S_exit)
{
  size_t lost = 0;
  for (size_t i = 0; i < n; ++i)
    if (p[i].is_valid() && !element.is_particle_inside_aperture(p[i])) {
      p[i].lost_at(S_exit);
      ++lost;
    }
  return lost;
}

// One call of Element::track_beam: the beam, the schedule and what stays fixed for the
// call (the length, the thread count, the kicks and their engine).
class TrackingRun {
public:
  TrackingRun(Element &element, CollectiveKickBuffers<Beam> &buffers, Beam &beam, bool backward)
    : element(element), beam(beam), backward(backward), L(element.get_length()),
      schedule(StepSchedule::number_of_steps(element.get_nsteps(), element.get_cfx_nsteps(),
                                             element.get_sc_nsteps(), element.get_tt_nsteps()),
               L, backward),
      nthreads(element.loop_threads()), kicks(element.get_sc_engine(), buffers),
      effects_run(CollectiveRun{CollectiveRun::ALONG_S, std::max<size_t>(HLV::number_of_threads, 1), L, backward})
  {
    S_saved.reserve(beam.size());
    for (const auto &bunch : beam)
      S_saved.push_back(bunch.S);
  }

  // Particles that stopped being alive in the loops of this run.
  size_t lost_count() const { return lost.load(std::memory_order_relaxed); }
  // Whether a kick of the run (space charge, collective effects) acted: those may lose
  // or add particles outside the counted loops.
  bool kicked() const { return kicks.applied(); }

  TransportTable run()
  {
    const bool with_effects = element.get_cfx_nsteps() != 0 && !element.get_collective_effects().empty();
    if (with_effects)
      effects_run.begin(element.get_collective_effects());
    element.track0_initialize(beam, backward);
    schedule.add(StepEvent::TABLE, element.get_tt_nsteps());
    schedule.add(StepEvent::SPACE_CHARGE, element.get_sc_nsteps());
    if (with_effects)
      schedule.add(StepEvent::EFFECT, element.get_cfx_nsteps());

    apply_events(0, /* entrance */ true);
    for (int64_t k0 = 0, N = schedule.get_N(); k0 < N;) {
      const int64_t k1 = schedule.next_step(k0);
      // A long stretch without events goes in pieces, so that an interruption is noticed
      // within one (a step count near 2^31 would otherwise hold the run for hours).
      for (int64_t k = k0; k < k1;) {
        HLV::check_for_interruption();
        const int64_t next = std::min(k1, k + steps_between_checks);
        track_particles(k, next);
        k = next;
      }
      apply_events(k1, false);
      k0 = k1;
    }
    element.track0_finalize(beam, backward);
    lose_outside_aperture();
    return std::move(table);
  }

private:
  Element &element;
  Beam &beam;
  const bool backward;
  const double L;
  StepSchedule schedule;
  const size_t nthreads;
  CollectiveKicks<Beam> kicks;
  CollectiveRunScope effects_run;
  std::vector<double> S_saved;
  TransportTable table;
  std::vector<StepEvent> events;   // those of the step at hand, the same storage for every step
  // Summed once per chunk that lost any: nothing shared is touched per particle.
  std::atomic<size_t> lost{0};

  void count_lost(size_t n)
  {
    if (n != 0)
      lost.fetch_add(n, std::memory_order_relaxed);
  }

  // body(thread, first, last) over [0, n) in blocks that the threads take as they come
  // free, rather than one fixed share each: a thread that the machine holds up no longer
  // holds up the element, the others take its blocks.  body returns the particles it
  // lost.  Each particle is tracked alike wherever it goes: the results do not depend on
  // the split.
  template <class Body>
  void for_blocks(size_t n, Body body)
  {
    const size_t block = std::max<size_t>(1024, n / (16 * std::max<size_t>(nthreads, 1)));
    if (nthreads <= 1 || n <= block) {
      parallel_for(nthreads, size_t(0), n,
                   [&](size_t thread, size_t first, size_t last) { count_lost(body(thread, first, last)); });
      return;
    }
    parallel_blocks(nthreads, (n + block - 1) / block,
                    [&](size_t thread, size_t k) { count_lost(body(thread, k * block, std::min(n, (k + 1) * block))); });
  }

  // Every alive particle from step k0 to step k1; each bunch's S follows.
  void track_particles(int64_t k0, int64_t k1)
  {
    const int N = int(schedule.get_N());
    const int i0 = int(backward ? N - k0 : k0), i1 = int(backward ? N - k1 : k1);
    const double dS = schedule.position(k1);
    for (size_t b = 0; b < beam.size(); ++b) {
      Particle *const particles = beam[b].get_particles().data();
      for_blocks(beam[b].get_particles().size(), [&](size_t thread, size_t first, size_t last) {
        return element.track0_bulk(particles + first, particles + first, last - first, i0, i1, N, thread, nullptr);
      });
      beam[b].S = backward ? S_saved[b] - dS : S_saved[b] + dS;
    }
  }

  // No sample is taken at the entrance: the beam line samples the beam it hands over.
  // The kicks lose particles at the element-local S of step k, as the steps do.
  void apply_events(int64_t k, bool entrance)
  {
    const double S_local = schedule.position(backward ? schedule.get_N() - k : k);
    schedule.events_at(k, events);
    for (const StepEvent &event : events) {
      if (event.kind == StepEvent::TABLE && !entrance)
        table.append(beam);
      else if (event.kind == StepEvent::SPACE_CHARGE)
        kicks.space_charge(beam, event.kick_length(), ParticleSelector(), nullptr, S_local);
      else if (event.kind == StepEvent::EFFECT)
        // The effects are told the length their force acts over (a share of the interval
        // at the element's ends): what they draw at random, and the particles they add,
        // belong to that length.
        kicks.effects(beam, element.get_collective_effects(),
                      KickAlongS{S_local * 1000.0, event.kick_length() * 1000.0}, event.kick_length(),
                      element.particle_selector_for_collective_effects(), S_local);
    }
  }

  // Particles outside the aperture at the exit are lost there (element-local S, m).  An
  // aperture that lets everything through costs no pass over the particles.
  void lose_outside_aperture()
  {
    if (element.get_aperture().lets_everything_through())
      return;
    const double S_exit = backward ? 0.0 : L;
    for (auto &bunch : beam) {
      auto &particles = bunch.get_particles();
      for_blocks(particles.size(), [&](size_t, size_t first, size_t last) {
        return lose_outside(element, particles.data() + first, last - first, S_exit);
      });
    }
  }
};

} // namespace

// Everything thrown while tracking becomes HLV::EXCEPTION_INVALID, but for a failure of a
// script's code (or an interruption) and memory running out (std::bad_alloc), which pass
// as they are; the beam keeps what was done to it up to the failure (the caller, a beam
// line, ends its run with it).  The code carries no text: a failure that has one writes
// it first, or the user would never see what went wrong.
TransportTable Element::run_steps(Beam &beam, bool backward, LossReport *report)
{
  if (in_run.exchange(true, std::memory_order_acquire)) {
    HLV::error() << "Element::track_beam(): the element is being tracked by another run.\n";
    throw HLV::EXCEPTION_INVALID;
  }
  struct Release {
    std::atomic<bool> &flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{in_run};
  TrackingRun run(*this, kick_buffers, beam, backward);
  try {
    TransportTable table = run.run();
    if (report)
      report->none_lost = run.lost_count() == 0 && !run.kicked();
    return table;
  } catch (const UserCodeFailure &) {
    throw;
  } catch (const std::bad_alloc &) {   // memory ran out: the caller hears it as such
    throw;
  } catch (const std::exception &e) {
    HLV::error() << "Element::track_beam(): " << e.what() << '\n';
    throw HLV::EXCEPTION_INVALID;
  } catch (...) {
    throw HLV::EXCEPTION_INVALID;
  }
}

TransportTable Element::track_beam(Beam &beam, bool backward) { return run_steps(beam, backward, nullptr); }

TransportTable Element::track_beam_reporting(Beam &beam, bool backward, LossReport &report)
{
  report.none_lost = false;
  if (!reports_losses())
    return track_beam(beam, backward);
  return run_steps(beam, backward, &report);
}

int64_t Element::chunk_steps() const
{
  const bool with_effects = cfx_nsteps != 0 && !collective_effects.empty();
  if (tt_nsteps != 0 || sc_nsteps != 0 || with_effects)
    return 0;
  const int64_t N = StepSchedule::number_of_steps(nsteps, cfx_nsteps, sc_nsteps, tt_nsteps);
  return N <= steps_between_checks ? N : 0;
}

// The order of run_steps for each particle: entrance, steps, exit, aperture.
size_t Element::track_chunk(const Particle *from, Particle *p, size_t n, int64_t N, bool backward, size_t thread,
                            Particle *to) const
{
  from = initialize_chunk(from, p, n, backward);
  const int last = int(N);
  const bool exit_work = finalizes_chunk(backward) || !aperture.lets_everything_through();
  size_t lost = track0_bulk(from, p, n, backward ? last : 0, backward ? 0 : last, last, thread, exit_work ? nullptr : to);
  finalize_chunk(p, n, backward);
  if (!aperture.lets_everything_through())
    lost += lose_outside(*this, p, n, backward ? 0.0 : get_length());
  if (to && exit_work)
    stream_values(to, p, n);
  return lost;
}
