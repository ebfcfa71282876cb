// Tracking along S: each placement in turn (frame change in, the element's own tracking,
// frame change out, lost particles collected), with the lattice's own transport-table rows
// and space-charge and collective-effect kicks at element boundaries.
#include "lattice/Lattice.hh"

#include "beam/FrameChange.hh"
#include "beam/ParticleSelector.hh"
#include "core/Messages.hh"
#include "core/RunFailure.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/CollectiveKicks.hh"
#include "element/BeamRowSampler.hh"
#include "element/Interruption.hh"
#include "element/StepSchedule.hh"
#include "lattice/Lattice_claim.hh"
#include "lattice/LinePlan.hh"
#include "lattice/Stretch.hh"
#include "volume/Volume.hh"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

namespace {

// Restores the lattice frame when the element's tracking ends, also by an interruption,
// unless the caller has taken that over (dismiss).
class BackToLattice {
public:
  BackToLattice(const Offset &o, Beam &b, double plane) : offset(o), beam(b), S(plane) {}
  ~BackToLattice()
  {
    if (dismissed)
      return;
    try {
      offset.element_to_lab_frame(beam, S);
    } catch (...) {
    }
  }
  BackToLattice(const BackToLattice &) = delete;
  BackToLattice &operator=(const BackToLattice &) = delete;
  void dismiss() { dismissed = true; }

private:
  const Offset &offset;
  Beam &beam;
  double S;
  bool dismissed = false;
};

// Puts the S_lost of the lost particles of a beam that a line ran in the bunches' S back
// into the line's own frame (local S, the exit plane at S_exit [m]), however the run ends.
class BackToLocal {
public:
  BackToLocal(Beam &b, double S_exit) : beam(b), S(S_exit) {}
  ~BackToLocal()
  {
    try {
      Offset().lab_to_element_frame(beam, S);
    } catch (...) {
    }
  }
  BackToLocal(const BackToLocal &) = delete;
  BackToLocal &operator=(const BackToLocal &) = delete;

private:
  Beam &beam;
  double S;
};

// Whether any particle of the bunch is lost: one parallel read of the particles.
bool has_lost(const Bunch6d &bunch)
{
  const auto &particles = bunch.get_particles();
  std::atomic<bool> lost{false};
  parallel_for(HLV::number_of_threads, size_t(0), particles.size(), [&](size_t, size_t i0, size_t i1) {
    bool found = false;
    for (size_t i = i0; i < i1 && !found; ++i)
      found = !particles[i].is_valid();
    if (found)
      lost.store(true, std::memory_order_relaxed);
  });
  return lost.load(std::memory_order_relaxed);
}

// Puts the markers of a view back as they were, also when the run is interrupted.
class RangeMarkers {
public:
  RangeMarkers(std::shared_ptr<Element> &s, std::shared_ptr<Element> &e, const std::shared_ptr<Element> &start,
               const std::shared_ptr<Element> &end)
    : start_ref(s), end_ref(e), saved_start(s), saved_end(e)
  {
    s = start;
    e = end;
  }
  ~RangeMarkers()
  {
    end_ref = std::move(saved_end);
    start_ref = std::move(saved_start);
  }
  RangeMarkers(const RangeMarkers &) = delete;
  RangeMarkers &operator=(const RangeMarkers &) = delete;

private:
  std::shared_ptr<Element> &start_ref, &end_ref;
  std::shared_ptr<Element> saved_start, saved_end;
};

// A particle lost inside a nested beam line, given at the local z [mm] of that line's
// frame, in this lattice's frame.
Particle placed_lost(Particle p, const Offset &offset, double z_local, double S_origin)
{
  const StaticVector<3> X = offset.origin + offset.rotation * StaticVector<3>(p.x, p.y, z_local);
  const StaticVector<3> d = offset.rotation * StaticVector<3>(p.xp, p.yp, 1000.0);
  p.x = X[0];
  p.y = X[1];
  p.xp = 1000.0 * d[0] / d[2];
  p.yp = 1000.0 * d[1] / d[2];
  p.S_lost = S_origin + X[2] / 1000.0;
  if (std::isnan(p.anomalous_magnetic_moment)) {
    p.Sx = p.Sy = p.Sz = 0.0;
  } else {
    const StaticVector<3> spin = offset.rotation * p.get_Sx_Sy_Sz();
    p.Sx = spin[0], p.Sy = spin[1], p.Sz = spin[2];
  }
  return p;
}

// A particle lost inside a volume, given in the volume's own frame (3-D position and
// momentum, lost at t_lost), in this lattice's frame.  The beam enters the volume on its
// entrance plane s0, so the volume's coordinates are first taken relative to s0; S_lost
// is then the z along the line, as for the lattice's own losses.
Particle placed_lost(const ParticleT &q, const Frame &s0, const Offset &offset, double S_origin)
{
  const StaticVector<3> X = offset.origin + offset.rotation * (StaticVector<3>(q.X, q.Y, q.Z) / s0);
  const StaticVector<3> P = offset.rotation * (StaticVector<3>(q.Px, q.Py, q.Pz) / s0.rotation);
  Particle p;
  p.x = X[0];
  p.y = X[1];
  p.S_lost = S_origin + X[2] / 1000.0;
  p.xp = 1000.0 * P[0] / P[2];
  p.yp = 1000.0 * P[1] / P[2];
  p.Pc = q.get_Pc();
  p.t = q.t_lost;
  p.mass = q.mass;
  p.Q = q.Q;
  p.N = q.N;
  p.lifetime = q.lifetime;
  p.set_id(q.get_id());
  p.set_pdg_id(q.get_pdg_id());
  p.anomalous_magnetic_moment = q.anomalous_magnetic_moment;
  if (!std::isnan(q.anomalous_magnetic_moment)) {
    const StaticVector<3> spin = offset.rotation * (q.get_Sx_Sy_Sz() / s0.rotation);
    p.Sx = spin[0], p.Sy = spin[1], p.Sz = spin[2];
  }
  return p;
}

// Hands each chunk leaving a stretch to its bunch's row sampler.
class RowSink : public ChunkSink {
public:
  explicit RowSink(BeamRowSampler &s) : sampler(s) {}
  void add_chunk(size_t bunch, size_t chunk, const Particle *p, size_t n, size_t,
                 std::span<const Particle> following) override
  {
    sampler[bunch].add_chunk(chunk, p, n, following);
  }

private:
  BeamRowSampler &sampler;
};
static_assert(StretchRun::chunk_size == statistics_detail::block_size, "a stretch's chunks are the statistics' blocks");

} // namespace

// What a run of the lattice works in, kept with the lattice from one run to the next: a
// long line of few particles allocates (and faults in) nothing per run once it has grown.
// Only the run that holds the lattice's RUN claim uses it.
struct LatticeRunStorage {
  LinePlan kept;   // the steps of the placements, read from the elements after an edit only
  // Per visited placement, for a run that does not visit the whole line forwards (else
  // the kept plan's own are used).
  std::vector<StretchRun::Step> plan;    // no element where it cannot go in a stretch
  std::vector<double> ends;              // S [m] after each visited placement
  std::vector<StretchRun::Step> stretch; // a stretch read from the elements as it is reached
  StretchRun stretch_run;
  BeamRowSampler row_sampler;
};

LinePlan &Lattice::kept_plan() const
{
  if (!run_storage)
    run_storage = std::make_shared<LatticeRunStorage>();
  return run_storage->kept;
}

// The placements a run visits, in its order: a range of the lattice's, walked forwards
// or backwards.
struct VisitedPlacements {
  size_t first = 0, count = 0;
  bool backward = false;
  size_t index(size_t i) const { return backward ? first - i : first + i; }
};

// One run of the element loop, with what it needs to know of the lattice.
class LatticeRunner {
public:
  LatticeRunner(Lattice &l, Beam &b, bool back, TransportTable &r, LatticeRunStorage &s, const VisitedPlacements &v,
                const Lattice::CallerBunch *c)
    : lattice(l), beam(b), backward(back), result(r), caller(c), kicks(l.get_sc_engine(), l.kick_buffers),
      storage(s), visited(v)
  {
  }

  void run()
  {
    plan_steps();
    const double L = line_length();
    const int tt = lattice.get_tt_nsteps();
    const BoundarySchedule rows(tt, ends, L, backward);
    const BoundarySchedule sc(lattice.get_sc_nsteps(), ends, L, backward);
    const BoundarySchedule cfx(lattice.get_cfx_nsteps(), ends, L, backward);
    const bool effects = !lattice.get_collective_effects().empty();
    CollectiveRunScope effects_run(
      CollectiveRun{CollectiveRun::ALONG_S, std::max<size_t>(HLV::number_of_threads, 1), L, backward});
    if (effects && !cfx.lengths.empty())
      effects_run.begin(lattice.get_collective_effects());
    // The caller's bunch is read by the first element's pass only when that pass is the
    // first thing to read it; otherwise it is copied here.
    const bool fused = caller && visited.count != 0 && sc.lengths.empty() && !(effects && !cfx.lengths.empty()) &&
                       plan[0].element != nullptr;
    if (caller && !fused) {
      beam.front() = caller->bunch;
      caller->read_done();
    }
    if (!sc.lengths.empty())
      kicks.space_charge(beam, sc.lengths[0]);
    if (effects && !cfx.lengths.empty())
      collective_kick(cfx.lengths[0], 0.0, L);
    HLV::ProgressBar progress(lattice.verbosity > 0, "tracking in progress...");
    size_t next_sc = 1, next_cfx = 1;
    // A schedule with no lengths marks no element: its marks are not read.
    const bool row_marks = !rows.lengths.empty(), sc_marks = !sc.lengths.empty(),
               cfx_marks = effects && !cfx.lengths.empty();
    const auto event_after = [&](size_t i) {
      return tt == -1 || (row_marks && rows.after[i]) || (sc_marks && sc.after[i]) || (cfx_marks && cfx.after[i]);
    };
    // The plan holds what the elements were when the run began: it stands until code
    // outside the stretches' kernels (an element's own run, a kick) could change one.
    bool plan_holds = sc.lengths.empty() && !(effects && !cfx.lengths.empty());
    for (size_t i = 0; i < visited.count; ++i) {
      HLV::check_for_interruption();
      if (i == 0 && fused) {
        // The first element alone: its pass is the copy.  What follows it runs without
        // reading the caller's bunch, user code included.
        plan[0].skip = false;
        storage.stretch_run.run(beam, std::span<const StretchRun::Step>(plan).first(1), backward, no_lost,
                                lattice.lost_particles, nullptr, &caller->bunch);
        caller->read_done();
        no_lost = true;
        if (tt == -1 || rows.after[0])
          result.append(beam);
      } else if (plan_holds ? plan[i].element != nullptr : add_to_stretch(placement(i), true)) {
        // A stretch ends after an element where the line samples or kicks the beam.
        const size_t first = i;
        if (plan_holds) {
          plan[i].skip = false;
          while (!event_after(i) && i + 1 < visited.count && plan[i + 1].element) {
            ++i;
            mark_skip(plan[i], plan[i - 1]);
          }
        } else {
          while (!event_after(i) && i + 1 < visited.count && add_to_stretch(placement(i + 1), false))
            ++i;
        }
        const std::span<const StretchRun::Step> stretch =
          plan_holds ? std::span<const StretchRun::Step>(plan).subspan(first, i + 1 - first)
                     : std::span<const StretchRun::Step>(storage.stretch);
        // A row after the stretch is taken from each chunk as it leaves the stretch, in
        // cache, instead of on a pass of its own.
        const bool row = tt == -1 || rows.after[i];
        if (row)
          row_sampler.start(beam, result);
        storage.stretch_run.run(beam, stretch, backward, no_lost, lattice.lost_particles, row ? &row_sink : nullptr);
        no_lost = true;
        if (row)
          row_sampler.finish(beam, result);
      } else {
        track_placement(placement(i));
        plan_holds = false;
        if (tt == -1 || rows.after[i])
          result.append(beam);
      }
      if (sc.after[i])
        kicks.space_charge(beam, sc.lengths[next_sc++]);
      if (effects && cfx.after[i])
        collective_kick(cfx.lengths[next_cfx++], ends[i], L);
      if (sc.after[i] || (effects && cfx.after[i])) {
        no_lost = false;
        plan_holds = false;
      }
      progress.update(ends[i], L);
    }
    progress.finish();
  }

private:
  Lattice &lattice;
  Beam &beam;
  bool backward;
  TransportTable &result;
  const Lattice::CallerBunch *caller;
  CollectiveKicks<Beam> kicks;
  LatticeRunStorage &storage;
  const VisitedPlacements &visited;
  // The step of each visited placement, and the S [m] after it: the kept plan's own for
  // a run over the whole line forwards, else gathered in the storage.
  std::span<StretchRun::Step> plan;
  std::span<const double> ends;
  // No lost particle in the beam: each element's losses are collected right after it,
  // and only the lattice's own kicks and the particles they add can bring new ones.
  bool no_lost = false;
  BeamRowSampler &row_sampler{storage.row_sampler};
  RowSink row_sink{row_sampler};

  const Lattice::Element_3d &placement(size_t i) const { return lattice.elements[visited.index(i)]; }

  // The steps of the visited placements, from the kept plan: only the fresh ones are read
  // from their elements again.
  void plan_steps()
  {
    LinePlan &kept = storage.kept;
    kept.update(lattice);
    for (const size_t k : kept.fresh)
      kept.steps[k] = step_of(lattice.elements[k]);
    if (!backward && visited.first == 0 && visited.count == kept.steps.size()) {
      plan = kept.steps;
      if (!kept.ends.empty() || kept.steps.empty()) {
        ends = kept.ends;
        return;
      }
    } else {
      storage.plan.clear();
      for (size_t i = 0; i < visited.count; ++i)
        storage.plan.push_back(kept.steps[visited.index(i)]);
      plan = storage.plan;
    }
    storage.ends.clear();
    double S = 0.0;
    for (const auto &step : plan)
      storage.ends.push_back(S += step.L);
    ends = storage.ends;
  }

  // The whole line's length, summed in the order of its placements (as Lattice::get_length
  // sums it) from the plan when the run visits every placement: forwards, the S after the
  // last.
  double line_length() const
  {
    if (plan.size() != lattice.elements.size())
      return lattice.get_length();
    if (!backward)
      return ends.empty() ? 0.0 : ends.back();
    double L = 0.0;
    for (size_t k = 0; k < plan.size(); ++k)
      L += plan[plan.size() - 1 - k].L;
    return L;
  }

  // A placement with a frame change stays out of stretches.
  static StretchRun::Step step_of(const Lattice::Element_3d &placement)
  {
    return StretchRun::step_of(*placement.element, placement.offset.is_neutral());
  }

  // An element that only tests the momenta, right after one that tested them, is left out.
  // Written only when it changes: a kept plan's lines stay clean from one run to the next.
  static void mark_skip(StretchRun::Step &step, const StretchRun::Step &before)
  {
    const bool skip = step.tests && before.tests && step.only_tests;
    if (step.skip != skip)
      step.skip = skip;
  }

  // Adds the placement to the stretch (a new one when `first`) if it can go in one.
  bool add_to_stretch(const Lattice::Element_3d &placement, bool first)
  {
    StretchRun::Step step = step_of(placement);
    if (!step.element)
      return false;
    auto &stretch = storage.stretch;
    if (first)
      stretch.clear();
    if (!stretch.empty())
      mark_skip(step, stretch.back());
    stretch.push_back(step);
    return true;
  }

  // An aligned element changes no frame: the frame changes would only carry the lost
  // particles' S_lost, and with none in the beam the passes over it are skipped.  With
  // none before the element and none lost by its run (as it reports), there is nothing
  // to collect and the beam is not searched.
  void track_placement(const Lattice::Element_3d &placement)
  {
    Element &e = *placement.element;
    if (e.needs_autophase())
      autophase(e);
    const double Li = e.get_length();
    const double S_origin = beam.front().S - (backward ? Li : 0.0);
    const double S_exit = backward ? 0.0 : Li;
    const bool aligned = placement.offset.is_neutral();
    if (!(aligned && no_lost))
      placement.offset.lab_to_element_frame(beam, backward ? Li : 0.0);
    Element::LossReport report;
    {
      BackToLattice back(placement.offset, beam, S_exit);
      result.append(e.track_beam_reporting(beam, backward, report));
      if (aligned)
        back.dismiss();
    }
    if (!(no_lost && report.none_lost)) {
      if (aligned)
        collect_lost_aligned(placement.offset, S_exit);
      else
        collect_lost_from_beam();
    }
    no_lost = true;
    if (e.as_beam_line())
      collect_lost_from_nested_lattice(static_cast<Lattice &>(e), placement.offset, S_origin);
    else if (auto *volume = dynamic_cast<Volume *>(&e))
      collect_lost_from_nested_volume(*volume, placement.offset, S_origin);
  }

  // The frame change back and the collection of the lost particles of an aligned
  // element, in one read of the beam when nothing was lost.
  void collect_lost_aligned(const Offset &offset, double S_exit)
  {
    for (auto &bunch : beam)
      if (has_lost(bunch)) {
        offset.element_to_lab_frame(beam, S_exit);
        collect_lost_from_beam();
        return;
      }
  }

  // The element is phased for the mean of the first bunch's alive and finite particles:
  // one particle whose state is not finite would make the mean, and so the phase, NaN.
  void autophase(Element &e)
  {
    const Bunch6d &bunch = beam.front();
    const FiniteSelector finite;
    Particle p = bunch.get_average_particle(finite);
    p.N = p.Q == 0.0 ? 0.0 : bunch.get_total_charge(finite) / p.Q;
    e.autophase(p);
  }

  void collect_lost_from_beam()
  {
    for (auto &bunch : beam) {
      const auto &lost = bunch.remove_lost_particles();
      lattice.lost_particles.insert(lattice.lost_particles.end(), lost.begin(), lost.end());
    }
  }

  // The nested line holds its losses at S along the line as if it were aligned; they are
  // carried through its placement from its local z = 1000 (S_lost - S_origin).
  void collect_lost_from_nested_lattice(Lattice &nested, const Offset &offset, double S_origin)
  {
    auto &lost = nested.lost_particles;
    if (!offset.is_neutral())
      for (auto &p : lost)
        p = placed_lost(p, offset, 1000.0 * (p.S_lost - S_origin), S_origin);
    lattice.lost_particles.splice(lattice.lost_particles.end(), lost);
  }

  void collect_lost_from_nested_volume(Volume &volume, const Offset &offset, double S_origin)
  {
    const Frame s0 = volume.get_s0();
    for (const ParticleT &q : volume.get_lost_particles_list())
      lattice.lost_particles.push_back(placed_lost(q, s0, offset, S_origin));
    volume.clear_lost_particles();
  }

  // The effects are told the distance from the lattice's entrance, whichever the direction.
  void collective_kick(double dS, double S, double L)
  {
    const double S_mm = 1000.0 * (backward ? L - S : S);
    kicks.effects(beam, lattice.get_collective_effects(), KickAlongS{S_mm, 1000.0 * dS}, dS, ParticleSelector());
  }
};

namespace {

// From the first placement holding `start` (the first of the walk without one) to the
// first after it holding `end` (the last without one), both included.
VisitedPlacements visited_placements(const std::vector<Lattice::Element_3d> &elements, const Element *start,
                                     const Element *end, bool backward)
{
  const ptrdiff_t n = static_cast<ptrdiff_t>(elements.size());
  const ptrdiff_t step = backward ? -1 : 1;
  ptrdiff_t i = backward ? n - 1 : 0;
  if (start)
    while (i >= 0 && i < n && elements[i].element.get() != start)
      i += step;
  VisitedPlacements visited{size_t(std::max<ptrdiff_t>(i, 0)), 0, backward};
  if (!end) {   // to the end of the walk
    visited.count = i < 0 || i >= n ? 0 : size_t(backward ? i + 1 : n - i);
    return visited;
  }
  for (; i >= 0 && i < n; i += step) {
    ++visited.count;
    if (elements[i].element.get() == end)
      break;
  }
  return visited;
}

} // namespace

void Lattice::run_elements(Beam &beam, bool backward, TransportTable &result, const CallerBunch *caller)
{
  if (beam.empty())
    return;
  if (!run_storage)
    run_storage = std::make_shared<LatticeRunStorage>();
  const VisitedPlacements visited = visited_placements(elements, start_element.get(), end_element.get(), backward);
  // The row samplers' scratch (some 24 bytes a particle) stays with the lattice only for
  // small beams, whose runs would otherwise spend more on making it than on tracking; a
  // large beam's would hold memory long after the run for a saving it does not notice.
  struct ReleaseLargeScratch {
    BeamRowSampler &sampler;
    size_t particles = 0;
    ~ReleaseLargeScratch()
    {
      if (particles > StretchRun::chunk_size)
        sampler.release();
    }
  } release{run_storage->row_sampler};
  for (const auto &bunch : beam)
    release.particles += bunch.size();
  LatticeRunner(*this, beam, backward, result, *run_storage, visited, caller).run();
}

// A line placed in another is handed the beam in its own frame, the lost particles still
// in it at S local to the line; the line works in the bunches' S, as a line run on its own
// does (its own kicks and its elements' frame changes), and hands them back local, also
// when the run ends early.
TransportTable Lattice::track_beam(Beam &beam, bool backward)
{
  LatticeClaim claim(*this, LatticeClaim::RUN, "Lattice::track_beam()");
  if (!claim)
    throw HLV::EXCEPTION_INVALID;
  const Offset aligned;
  const double L = get_length();
  aligned.element_to_lab_frame(beam, backward ? L : 0.0);
  BackToLocal back(beam, backward ? 0.0 : L);
  TransportTable result;
  run_elements(beam, backward, result);
  return result;
}

// A run that cannot start is refused by an exception: a beam handed back untracked would
// look like a result.
Beam Lattice::run(Beam beam, bool backward, const std::shared_ptr<Element> &start, const std::shared_ptr<Element> &end)
{
  const char *what = backward ? "Lattice::btrack()" : "Lattice::track()";
  LatticeClaim claim(*this, LatticeClaim::RUN, nullptr);
  if (!claim)
    throw std::runtime_error(std::string(what) + ": the lattice is being tracked or changed by another call");
  return run_held(std::move(beam), backward, start, end);
}

// The binding's track call of a bunch held by Python.  The copy of a large bunch costs
// more than a drift through it; here the first element's pass reads the caller's bunch
// and writes the run's own particles instead.  The caller's bunch must then stay unchanged
// for that pass: the binding keeps the interpreter lock until read_done (no Python code
// runs meanwhile, and the pass runs no user code), so every other Python thread waits as
// it waited for the copy.  A claim on the bunch would let the whole run read it without
// the lock, but every path that changes a bunch from Python would have to honour it.
Bunch6d Lattice::track_reading(const Bunch6d &bunch, bool backward, const std::function<void()> &read_done)
{
  const char *what = backward ? "Lattice::btrack()" : "Lattice::track()";
  LatticeClaim claim(*this, LatticeClaim::RUN, nullptr);
  if (!claim)
    throw std::runtime_error(std::string(what) + ": the lattice is being tracked or changed by another call");
  Bunch6d start;
  start.S = bunch.S;
  start.set_coasting(bunch.coasting());
  Beam beam;
  beam.push_back(std::move(start));
  const CallerBunch caller{bunch, read_done};
  return first_bunch(run_held(std::move(beam), backward, nullptr, nullptr, &caller));
}

Beam Lattice::run_held(Beam beam, bool backward, const std::shared_ptr<Element> &start,
                       const std::shared_ptr<Element> &end, const CallerBunch *caller)
{
  const RunHolds holds(*this, backward ? "Lattice::btrack()" : "Lattice::track()");
  RangeMarkers markers(start_element, end_element, start, end);
  HLV::error(0);
  HLV::warning(0);
  lost_particles.clear();
  transport_table = TransportTable();
  if (beam.empty())
    return beam;
  warn_of_idle_sc_engines();
  warn_of_idle_effects();
  if (tt_nsteps != 0) {
    if (caller)   // the row the run's beam would give, of the caller's bunch
      transport_table.bunch6d_rows.push_back({caller->bunch.get_info()});
    else
      transport_table.append(beam);
  }
  // An interruption from outside, memory running out, and a failure after which nothing
  // computed can be trusted, end the run for its caller, each as what it is; every other
  // failure ends it with the beam tracked so far.
  try {
    run_elements(beam, backward, transport_table, caller);
  } catch (const TrackingInterrupted &) {
    throw;
  } catch (const HLV::RunFailure &) {
    throw;
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const HLV::EXCEPTION &) {
    HLV::error() << "tracking is interrupted\n";
  } catch (const UserCodeFailure &) {
    HLV::error() << "UserElement/UserEffect/UserField/UserVisitor error: tracking is interrupted\n";
  } catch (const std::exception &e) {
    HLV::error() << e.what() << '\n';
    HLV::error() << "UserElement/UserEffect/UserField/UserVisitor error: tracking is interrupted\n";
  } catch (...) {
    HLV::error() << "UserElement/UserEffect/UserField/UserVisitor error: tracking is interrupted\n";
  }
  return beam;
}

double Lattice::autophase_range(const Bunch6d &bunch, const std::shared_ptr<Element> &start,
                                const std::shared_ptr<Element> &end)
{
  const Beam tracked = run(Beam(bunch), false, start, end);
  if (!tracked.empty())
    for (const auto &p : tracked.front().get_particles())
      if (p.is_valid())
        return p.Pc;
  return std::numeric_limits<double>::quiet_NaN();
}

std::vector<MatrixNd> Lattice::get_transport_table(const char *format) const
{
  LatticeClaim claim(*this, LatticeClaim::READ, "Lattice::get_transport_table()");
  if (!claim)
    return {};
  // One matrix per bunch, a row per sample; a sample without that bunch gives NaN.
  size_t nbunches = 0;
  for (const auto &row : transport_table.bunch6d_rows)
    nbunches = std::max(nbunches, row.size());
  std::vector<MatrixNd> tables;
  for (size_t b = 0; b < nbunches; ++b) {
    std::vector<std::vector<double>> rows;
    size_t ncols = 0;
    for (const auto &row : transport_table.bunch6d_rows) {
      rows.push_back(b < row.size() ? row[b].get_bunch_info(format) : std::vector<double>());
      ncols = std::max(ncols, rows.back().size());
    }
    MatrixNd M = MatrixNd::Constant(rows.size(), ncols, std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < rows.size(); ++i)
      for (size_t j = 0; j < rows[i].size(); ++j)
        M(i, j) = rows[i][j];
    tables.push_back(std::move(M));
  }
  return tables;
}

MatrixNd Lattice::get_lost_particles() const
{
  LatticeClaim claim(*this, LatticeClaim::READ, "Lattice::get_lost_particles()");
  if (!claim)
    return MatrixNd(0, 11);
  MatrixNd M(lost_particles.size(), 11);
  Eigen::Index i = 0;
  for (const auto &p : lost_particles) {
    M.row(i++) << p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.S_lost, p.mass, p.Q, p.N, double(p.get_id());
  }
  return M;
}
