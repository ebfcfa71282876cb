// The time-domain loop of a Volume: all bunches held at one common time, advanced in
// cycles of `chunk` steps through the summed field, with the crossings of the planes
// recorded, lost particles collected, and kicks, transport-table samples and snapshots at
// their intervals (the schedule is TrackingPhases').  Per-thread storage is sized from the
// thread count read once at the start; per-thread records are merged in thread order, so
// results do not depend on the number of threads.  Everything a run changes in the volume
// (its options, its element list, its busy flag, the output format) is restored by scope
// guards on every way out, an interruption from outside (Ctrl-C) among them: each cycle
// asks for one, since a particle that never leaves keeps a run going without end, and so
// do the loops over a cycle's steps (BoundedIntegration.hh), since one cycle can hold
// any number of them.
#include "volume/VolumeEngine_run.hh"

#include "beam/Statistics.hh"
#include "core/Constants.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "magnets/Screen.hh"
#include "element/Interruption.hh"
#include "lattice/Lattice_claim.hh"
#include "volume/BoundedIntegration.hh"
#include "volume/ParticleSnapshot.hh"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <vector>

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// A phase's last space-charge half kick stands for the time since the interval of the
// kick before it ended: when the phase ended before a whole interval had passed since that
// kick (`since` of `interval`, whose kick reached `reach` beyond itself), less than half
// an interval, and nothing when the kick before covered it all.
double last_half_kick(double half, double interval, double since, double reach)
{
  if (!(since < std::fabs(interval) * (1.0 - 1e-9)))
    return half;
  return std::copysign(std::min(std::fabs(half), std::max(0.0, since - std::fabs(reach))), half);
}

// Puts a value back when the scope ends.
template <typename T>
class Restore {
public:
  explicit Restore(T &target) : target(target), saved(target) {}
  ~Restore() { target = std::move(saved); }
  Restore(const Restore &) = delete;
  Restore &operator=(const Restore &) = delete;

private:
  T &target;
  T saved;
};

PhaseSettings phase_settings_of(const TrackingOptions &o)
{
  return PhaseSettings{o.t_max_mm, o.t_min_mm, o.tt_dt_mm, o.sc_dt_mm, o.cfx_dt_mm};
}

void put_settings(TrackingOptions &o, const PhaseSettings &s)
{
  o.t_max_mm = s.t_max_mm;
  o.t_min_mm = s.t_min_mm;
  o.tt_dt_mm = s.tt_dt_mm;
  o.sc_dt_mm = s.sc_dt_mm;
  o.cfx_dt_mm = s.cfx_dt_mm;
}

} // namespace

void VolumeEngine::Run::release_scratch()
{
  if (std::exchange(scratch_released, true))
    return;
  kicks.release_engine_scratch();
  vol.cfx_scratch = Volume::CfxScratch{};
  for (auto *marks : {&plane_marks, &beyond_planes})
    std::vector<Marks>().swap(*marks);
  std::vector<std::vector<Marks>>().swap(side_marks);
  for (auto *list : {&crossing_candidates, &candidates_s0, &candidates_s1})
    std::vector<size_t>().swap(*list);
  std::vector<std::vector<size_t>>().swap(thread_candidates);
  std::vector<uint8_t>().swap(candidate_kept);
  std::vector<uint32_t>().swap(candidate_kind);
}

VolumeEngine::Run::~Run()
{
  release_scratch();
#ifdef __GLIBC__
  // The run's large blocks were freed by many threads into their own heaps, where the
  // allocator keeps them: give them back, or the process stays the run's peak size.
  malloc_trim(0);
#endif
}

void VolumeEngine::Run::set_up(const std::vector<Volume::Element_3d> &all_elements)
{
  params.resize(nthreads);
  systems.resize(nthreads);
  for (size_t i = 0; i < nthreads; ++i) {
    params[i].s0 = vol.s0;
    params[i].s1 = vol.s1;
    params[i].volume = &vol;
    params[i].interrupted = &interrupted;
    params[i].prepare();
    systems[i] = gsl_odeiv2_system{volume_equations_of_motion, nullptr, MOTION_STATE_SIZE, &params[i]};
  }
  const int code = solver.get_algorithm_code();
  refiner.set_odeint_algorithm(code == Parallel_ODE_Solver::ANALYTIC || code == Parallel_ODE_Solver::LEAPFROG
                                 ? "rk2"
                                 : vol.odeint_algorithm.c_str());
  init_motion_drivers(solver, systems, vol.odeint_epsabs, vol.odeint_epsrel);
  init_motion_drivers(refiner, systems, vol.odeint_epsabs, vol.odeint_epsrel);
  fields = field_step_of(all_elements);
  field_step = fields.default_step(!solver.uses_gsl_drivers() || Parallel_ODE_Solver::takes_fixed_steps(code));

  const size_t nb = beam.size();
  planes = vol.tt_screens;
  for (const auto &entry : all_elements)
    if (auto *screen = dynamic_cast<Screen *>(entry.element.get())) {
      planes.push_back(Volume::SCREEN{entry.frame, screen});
      screen_elements.push_back(screen);
    }
  n_screen_elements = screen_elements.size();
  for (const auto &entry : vol.bpms)
    planes.push_back(Volume::SCREEN{entry.frame, nullptr});

  plane_marks.resize(nb);
  for (size_t b = 0; b < nb; ++b)
    plane_marks[b].assign(beam[b].size(), 0);
  side_marks.assign(planes.size(), std::vector<Marks>(nb));
  for (size_t k = 0; k < planes.size(); ++k)
    for (size_t b = 0; b < nb; ++b) {
      Marks &m = side_marks[k][b];
      m.assign(beam[b].size(), 0);
      const ParticleT *p = beam[b].get_particles().data();
      parallel_for(nthreads, size_t(0), beam[b].size(),
                   [&](size_t, size_t i0, size_t i1) { set_side_marks(p, i0, i1, planes[k].frame, m.data()); });
    }
  lost_in_bunch.assign(nb, 0);
  beyond_planes.assign(nb, {});
  at_s0 = std::vector<CrossingList>(nb);
  at_s1 = std::vector<CrossingList>(nb);
  at_planes.clear();
  for (size_t k = 0; k < planes.size(); ++k)
    at_planes.emplace_back(nb);

  inside.s0 = exists_inside.s0 = vol.s0;
  inside.s1 = exists_inside.s1 = vol.s1;
  exists.t = exists_inside.t = time();
}

void VolumeEngine::Run::backtrack_to_entrance()
{
  double delta = -INF;
  bool any = false;
  for (const auto &bunch : beam)
    for (const auto &p : bunch.get_particles()) {
      if (!(p.is_valid() && p.t0 <= bunch.t && bunch.t <= p.t1))
        continue;
      const double z = local_z(vol.s0, p.X, p.Y, p.Z);
      const double vz = (p.get_Vx_Vy_Vz() / vol.s0.rotation)[2];
      const double q = z / vz;
      any = true;
      if (q > delta)
        delta = q;
    }
  if (!any || !std::isfinite(delta))
    return;
  for (auto &bunch : beam) {
    for (auto &p : bunch.get_particles())
      if (p.is_valid() && p.t0 <= bunch.t && bunch.t <= p.t1)
        p.drift(-delta);
    bunch.t -= delta;
  }
}

// What a run writes is capped (TrackingOptions.hh): an interval far below the motion's
// step would otherwise fill the memory or the disk.
void VolumeEngine::Run::sample()
{
  if (table_rows + beam.size() > MAX_RUN_TABLE_ROWS) {
    if (!table_capped)
      HLV::warning() << "Volume::track(): tt_dt_mm = " << vol.tt_dt_mm << " mm/c asks for more than "
                     << MAX_RUN_TABLE_ROWS << " transport-table rows in one run; the table stops there.\n";
    table_capped = true;
    return;
  }
  table_rows += beam.size();
  const std::string &select = vol.tt_select;
  if (select == "active_in_volume")
    vol.transport_table.append(beam, exists_inside);
  else if (select == "all_in_volume")
    vol.transport_table.append(beam, inside);
  else if (select == "active")
    vol.transport_table.append(beam, exists);
  else
    vol.transport_table.append(beam);
  // The statistics' scratch is the size of the beam, and the samples are far apart.
  ExtentCollector::release_thread_scratch();
}

void VolumeEngine::Run::snapshot()
{
  if (snapshot_counter == MAX_RUN_SNAPSHOT_FILES) {
    HLV::warning() << "Volume::track(): wp_dt_mm = " << vol.wp_dt_mm << " mm/c asks for more than "
                   << MAX_RUN_SNAPSHOT_FILES << " snapshot files in one run; no more are written.\n";
    ++snapshot_counter;
  }
  if (snapshot_counter < MAX_RUN_SNAPSHOT_FILES)
    write_particle_snapshot(vol.wp_basename, vol.wp_gzip, snapshot_counter++, beam);
}

void VolumeEngine::Run::remove_losses()
{
  std::vector<size_t> index;
  for (size_t b = 0; b < beam.size(); ++b) {
    if (lost_in_bunch[b] == 0)
      continue;
    Bunch6dT &bunch = beam[b];
    const auto &lost = bunch.remove_lost_particles(&index);
    vol.lost_particles.insert(vol.lost_particles.end(), lost.begin(), lost.end());
    auto remap = [&index](Marks &m) {
      Marks kept(index.size());
      for (size_t i = 0; i < index.size(); ++i)
        kept[i] = index[i] < m.size() ? m[index[i]] : 0;
      m.swap(kept);
    };
    remap(plane_marks[b]);
    for (auto &per_plane : side_marks)
      remap(per_plane[b]);
  }
}

void VolumeEngine::Run::remove_last_losses()
{
  for (size_t b = 0; b < beam.size(); ++b)
    lost_in_bunch[b] = beam[b].get_nlost();
  remove_losses();
}

// A particle created between kicks (a cathode's, emitted during the run) feels the force
// only from its creation on: its first kick stands for an interval centred on the kick,
// from its creation (no later than the end of the kick's own interval), the next one for
// the rest up to the end of that kick's interval; from then on it takes the whole kicks.
// Over a run its kicks add up to the time it existed, and none pushes it before the other
// forces have had the same time to act.
void VolumeEngine::Run::space_charge_kick(double dt, double after)
{
  timings.bookkeeping += lap();
  const double s = backward ? -1.0 : 1.0, t = s * time(), end = t + after;
  const KickClock c = sc_clock;
  sc_clock = KickClock{t, c.last, after};
  const auto share = [&](size_t b, size_t i) {
    const ParticleT &p = beam[b].get_particle(i);
    const double created = s * (backward ? p.t1 : p.t0);
    if (!(created > c.before))
      return 1.0;
    const double weight = created <= c.last ? end - (c.last + std::min(c.last - created, c.reach))
                                            : std::min(2.0 * (t - created), end - created);
    return std::max(0.0, weight) / dt;
  };
  const bool any_fresh = last_creation > c.before;
  kicks.space_charge(beam, dt, exists, any_fresh ? share : std::function<double(size_t, size_t)>());
  timings.space_charge += lap();
}

// "info: tracking in progress, t = ... mm/c, N particles in the volume, S s", rewritten in
// place on a terminal, a line of its own otherwise (a log keeps plain lines): at the first
// cycle, then at most once a second, and at the end of each phase.
void VolumeEngine::Run::progress(TrackingPhases::Phase phase, bool final_line)
{
  if (!final_line && last_progress != Clock::time_point{} && seam - last_progress < std::chrono::seconds(1))
    return;
  last_progress = seam;
  size_t left = 0;
  for (const auto &bunch : beam)
    left += bunch.get_ngood(exists_inside);
  const bool terminal = HLV::stdout_is_terminal();
  // Formatted on its own stream: runs on other threads write to std::cout meanwhile.
  std::ostringstream line;
  line << (terminal ? "\33[2K\rinfo: " : "info: ") << TrackingPhases::progress_text(phase)
       << " in progress, t = " << std::fixed << std::setprecision(1) << time() << " mm/c, " << left
       << " particles in the volume, " << std::chrono::duration<double>(seam - started).count() << " s"
       << (terminal ? "" : "\n");
  std::cout << line.str() << std::flush;
}

// ---------------------------------------------------------------------------------------

BeamT VolumeEngine::track_beamt(Volume &vol, BeamT beam, bool screen_t0_pass)
{
  HLV::error(0);
  HLV::warning(0);
  const Volume::Hold hold(vol);
  if (!hold) {
    HLV::error() << "Volume::track(): the volume is being tracked by another call.\n";
    return beam;
  }
  // What the run reaches is held as a lattice's run holds it: an element shared with a
  // line or volume that another thread tracks refuses the run.
  const RunHolds holds(vol, "Volume::track()");
  vol.transport_table.clear();
  vol.beam_at_s0.clear();
  vol.beam_at_s1.clear();
  vol.beam_at_screens.clear();
  vol.beam_at_tt_screens.clear();
  vol.lost_particles.clear();
  vol.run_timings = VolumeRunTimings{};
  if (vol.dt_mm == 0.0) {
    HLV::error() << "dt_mm should be != 0. Tracking isn't performed.\n";
    return beam;
  }
  if (beam.empty() || !accepted_for_run(vol, beam.front().t, 1000.0 * vol.get_length()))
    return beam;
  Run run(vol, beam, screen_t0_pass);
  if (!run.solver.set_odeint_algorithm(vol.odeint_algorithm.c_str()))
    return beam;
  run.warn_of_idle_effects();
  run.backward = vol.dt_mm < 0.0;

  // What the run changes, put back on every way out.
  const TrackingOptionsScope options(vol);
  const Restore<std::vector<Volume::Element_3d>> all_elements(vol.elements);
  const std::vector<Volume::Element_3d> full = vol.elements;
  vol.elements.erase(std::remove_if(vol.elements.begin(), vol.elements.end(),
                                    [](const Volume::Element_3d &e) { return dynamic_cast<Screen *>(e.element.get()); }),
                     vol.elements.end());

  for (const auto &entry : vol.elements)
    run.effects_run.begin(entry.element->get_collective_effects());
  run.effects_run.begin(vol.get_collective_effects());
  if (vol.backtrack_at_entrance)
    run.backtrack_to_entrance();
  run.set_up(full);
  run.warn_of_long_steps(full);
  if (vol.get_tt_nsteps() != 0)
    run.sample();
  if (vol.wp_dt_mm != 0.0)
    run.snapshot();
  if (!run.run_phases())
    return beam;
  run.remove_last_losses();
  // The outputs are made beside the beam and the records alone.
  run.release_scratch();
  run.build_outputs();
  run.timings.bookkeeping += run.lap();
  run.timings.steps = size_t(run.total_steps);
  size_t gave_up = 0, unresolved = 0;
  for (const auto &p : run.params) {
    run.timings.field_evaluations += p.field_evaluations;
    gave_up += p.gave_up;
    unresolved += p.unresolved_crossings;
  }
  if (gave_up != 0)
    HLV::warning() << "Volume::track(): " << gave_up << " particle(s) needed more than " << MAX_INTEGRATION_STEPS
                   << " integration steps in one step of the run and are lost there.\n";
  if (unresolved != 0)
    HLV::warning() << "Volume::track(): " << unresolved
                   << " plane crossing(s) could not be located and are not recorded: the run's time had grown so "
                      "far beyond its step that a step no longer changes it.\n";
  vol.run_timings = run.timings;
  vol.elements = full;
  for (size_t k = 0; k < run.screen_elements.size(); ++k)
    run.screen_elements[k]->set_recorded_beam(vol.beam_at_screens[k]);
  if (vol.verbosity > 0)
    HLV::info() << "total number of integration steps = " << run.total_steps << '\n';
  return beam;
}

namespace {

// The creation times of the alive particles: the extremes of t0 (whether the particles
// exist yet or not), the largest -t1 (the latest creation of a backward run, in its
// growing time -t), and `reach`: the farthest time at which a particle still comes into
// being before the run's own end (forward at its t0, backward at its t1; the bunch time t
// when none does).
struct CreationTimes {
  double t0min = INF, t0max = -INF, latest_minus_t1 = -INF, reach;
};

CreationTimes creation_times(const BeamT &beam, double t, bool backward, const TrackingOptions &o)
{
  CreationTimes c;
  c.reach = t;
  for (const auto &bunch : beam)
    for (const auto &p : bunch.get_particles())
      if (p.is_valid()) {
        c.t0min = std::min(c.t0min, p.t0);
        c.t0max = std::max(c.t0max, p.t0);
        c.latest_minus_t1 = std::max(c.latest_minus_t1, -p.t1);
        if (backward && p.t1 < c.reach && p.t1 >= o.t_min_mm)
          c.reach = p.t1;
        else if (!backward && p.t0 > c.reach && p.t0 <= o.t_max_mm)
          c.reach = p.t0;
      }
  return c;
}

} // namespace

void VolumeEngine::Run::warn_of_long_steps(const std::vector<Volume::Element_3d> &all_elements) const
{
  if (std::isinf(vol.dt_mm) || !fields.has_fields())
    return;
  const double h = phase_step(1000.0 * vol.get_length(), vol.dt_mm, vol.wp_dt_mm, phase_settings_of(vol), time());
  if (!(h > fields.extent))
    return;
  const std::string &name = all_elements[fields.index].element->get_name();
  std::ostream &line = HLV::warning() << "Volume::track(): dt_mm = " << vol.dt_mm << " mm/c is longer than element "
                                      << fields.index;
  if (!name.empty())
    line << " (\"" << name << "\")";
  line << ", " << fields.extent << " mm along its axis: a step can pass its field between two samples of it (the "
       << "default dt_mm, inf, steps at most " << field_step << " mm/c here).\n";
}

bool VolumeEngine::Run::refuse(const char *why)
{
  HLV::error() << why << " Tracking isn't performed.\n";
  if (vol.verbosity > 0) {
    std::cout << '\n';
    HLV::info() << "total number of integration steps = 0";
  }
  return false;
}

// The beam comes back as it stands and the records stay empty; the line says why, so that
// an empty result is never silent.
bool VolumeEngine::Run::can_start(const TrackingPhases &phases, double reach)
{
  std::ostringstream why;
  if (phases.run_ends_before(time())) {
    why << phases.end_name() << " = " << phases.end_time() << " mm/c does not lie " << (backward ? "before" : "after")
        << " the beam's time t = " << time() << " mm/c.";
    return refuse(why.str().c_str());
  }
  if (phases.start_limit_ahead(time())) {
    why << phases.start_limit_name() << " = " << phases.start_limit() << " mm/c lies "
        << (backward ? "before" : "after") << " the beam's time t = " << time() << " mm/c: a "
        << (backward ? "backward" : "forward") << " run would carry the beam there in its first step, however far.";
    return refuse(why.str().c_str());
  }
  // A run goes on until its last particle has come into being: its time must be able to
  // advance there.
  const double h =
    phase_step(1000.0 * vol.get_length(), vol.dt_mm, vol.wp_dt_mm, phase_settings_of(vol), reach, field_step);
  if (!(h > std::fabs(reach) * TIME_RESOLUTION)) {
    why << "a step of " << h << " mm/c cannot advance the run's time at ";
    if (reach == time())
      why << "the beam's time t = " << reach << " mm/c.";
    else
      why << (backward ? "t1" : "t0") << " = " << reach << " mm/c, where a particle comes into being.";
    return refuse(why.str().c_str());
  }
  return true;
}

bool VolumeEngine::Run::run_phases()
{
  const CreationTimes created = creation_times(beam, time(), backward, vol);
  const TrackingPhases phases(backward, created.t0min, created.t0max, vol.emission_range, vol.emission_nsteps,
                              phase_settings_of(vol));
  const double start = backward ? -time() : time();
  sc_clock = KickClock{start, start, 0.0};
  last_creation = backward ? created.latest_minus_t1 : created.t0max;
  if (!can_start(phases, created.reach))
    return false;
  // A phase whose end lies at or behind the bunch time (an emission that would end before
  // the run starts) takes no step, and the run goes on with the next.
  for (auto phase = phases.first(); phase != TrackingPhases::DONE;) {
    put_settings(vol, phases.settings(phase));
    StepPlan plan = plan_phase(1000.0 * vol.get_length(), vol.dt_mm, vol.wp_dt_mm, phase_settings_of(vol), backward,
                               time(), field_step);
    plan.until_empty = phases.ends_when_empty(phase);
    const bool nothing_left = !plan.takes_no_step && run_phase(phases, phase, plan);
    phase = phases.after(phase, nothing_left);
  }
  put_settings(vol, phases.settings(TrackingPhases::DONE));
  return true;
}

// Returns whether the phase ended with nothing left to track.
bool VolumeEngine::Run::run_phase(const TrackingPhases &phases, TrackingPhases::Phase phase, const StepPlan &plan)
{
  // The lines of the fine phases come with a phase that runs.
  const bool fine = phase == TrackingPhases::EMISSION || phase == TrackingPhases::ABSORPTION;
  if (vol.verbosity > 0 && fine)
    HLV::info() << "emission time = " << phases.spread() << " mm/c (" << phases.spread() / HLV::ps << " ps)\n";
  if (vol.verbosity > 0 && phase == TrackingPhases::ABSORPTION)
    HLV::info() << "absorption starts at t = " << time() << " mm/c\n";
  if (plan.n_sc != 0) {
    // The first half kick stands for no more than the run itself: an interval far beyond
    // the run's end would otherwise kick with all of it.
    const double run = plan.n_rem != 0 ? double(plan.n_rem) : INF;
    const double first = std::min(double(plan.n_sc) * 0.5, run) * plan.h;
    space_charge_kick(first, first);
  }
  if (plan.n_cfx != 0)
    collective_kick(0.0, double(plan.n_cfx) * plan.h * 0.5);
  integration_error = false;
  uint64_t phase_steps = 0;
  while (cycle(plan, phase, phase_steps)) {
  }
  if (vol.verbosity > 0) {
    if (HLV::stdout_is_terminal())
      std::cout << '\n';   // ends the progress line
    if (phase == TrackingPhases::EMISSION)
      HLV::info() << "emission tracking completed at t = " << time() << " mm/c\n";
  }
  return nothing_left && !integration_error;
}

// Each loop runs one chunk per thread, which takes the bunch's particles in blocks; the
// thread index picks the thread's own equations-of-motion record and driver.  While a
// block is still in the cache, its particles are checked against the entrance and exit
// planes for the crossing records and the end of the run.  Returns whether any particle
// is still to be created or exists inside the volume at t_next, the time the cycle ends.
bool VolumeEngine::Run::move_particles(const MotionCycle &motion, double t_next)
{
  const int algorithm = solver.get_algorithm_code();
  std::atomic<bool> left{false};
  for (size_t b = 0; b < beam.size(); ++b) {
    ParticleT *p = beam[b].get_particles().data();
    const int8_t *marks = plane_marks[b].data();
    beyond_planes[b].resize(beam[b].size());
    int8_t *beyond = beyond_planes[b].data();
    std::atomic<size_t> lost{0};
    blocks.reset(beam[b].size());
    parallel_for(nthreads, size_t(0), std::min(nthreads, beam[b].size()), [&](size_t thread, size_t, size_t) {
      gsl_odeiv2_driver *driver = solver.uses_gsl_drivers() ? solver.driver(thread) : nullptr;
      size_t n = 0;
      bool any_left = false;
      for (size_t i0, i1; blocks.take(thread, i0, i1);) {
        n += advance_volume_particles(p + i0, i1 - i0, motion, algorithm, driver, params[thread], integration_error);
        any_left = look_at_planes(p, i0, i1, t_next, marks, beyond) || any_left;
      }
      lost.fetch_add(n, std::memory_order_relaxed);
      if (any_left)
        left.store(true, std::memory_order_relaxed);
    });
    lost_in_bunch[b] = lost.load(std::memory_order_relaxed);
  }
  return left.load(std::memory_order_relaxed);
}

bool VolumeEngine::Run::look_at_planes(const ParticleT *p, size_t i0, size_t i1, double t, const int8_t *marks,
                                       int8_t *beyond) const
{
  bool left = false;
  for (size_t i = i0; i < i1; ++i) {
    const double z0 = local_z(vol.s0, p[i].X, p[i].Y, p[i].Z);
    const double z1 = local_z(vol.s1, p[i].X, p[i].Y, p[i].Z);
    int8_t side = 0;
    if (marks[i] == 0 && is_created(p[i], t, backward))
      side = z1 > 0.0 ? 1 : z0 < 0.0 ? -1 : 0;
    else if (marks[i] == 2 || marks[i] == -2)   // found past a plane, now back across it
      side = marks[i] > 0 ? (z1 <= 0.0 ? 1 : 0) : (z0 >= 0.0 ? -1 : 0);
    beyond[i] = side;
    const bool to_come = backward ? t > p[i].t1 : p[i].t0 > t;
    const bool inside = p[i].is_valid() && p[i].t0 <= t && t <= p[i].t1 && z0 >= 0.0 && z1 <= 0.0;
    left = left || to_come || inside;
  }
  return left;
}

bool VolumeEngine::Run::cycle(const StepPlan &plan, TrackingPhases::Phase phase, uint64_t &phase_steps)
{
  HLV::check_for_interruption();
  const double t = time();
  timings.bookkeeping += lap();
  const MotionCycle motion{t, plan.h, plan.chunk, vol.t_min_mm, vol.t_max_mm, backward};
  const double t_next = motion.end();
  const bool left = move_particles(motion, t_next);
  if (integration_error) {
    HLV::error() << "an error occurred integrating the equations of motion, consider reducing the integration step\n";
    return false;
  }
  timings.motion += lap();
  set_time(t_next);
  total_steps += plan.chunk;
  phase_steps += plan.chunk;

  const bool goes_on = plan.continues(phase_steps, left);
  nothing_left = !left;

  for (size_t b = 0; b < beam.size(); ++b)
    if (beam[b].size() != 0)
      record_plane_crossings(b, motion);
  for (size_t k = 0; k < planes.size(); ++k)
    for (size_t b = 0; b < beam.size(); ++b)
      if (beam[b].size() != 0)
        record_screen_crossings(k, b, motion);
  remove_losses();
  // The last kicks of a phase are half kicks: they stand for the half interval before them.
  const double f = goes_on ? 1.0 : 0.5;
  if (plan.passes(total_steps, plan.n_sc)) {
    const double interval = double(plan.n_sc) * plan.h, s = backward ? -1.0 : 1.0;
    const double dt = goes_on ? interval : last_half_kick(interval * f, interval, s * time() - sc_clock.last,
                                                          sc_clock.reach);
    space_charge_kick(dt, goes_on ? interval * 0.5 : 0.0);
  }
  if (plan.passes(total_steps, plan.n_cfx)) {
    const double half = double(plan.n_cfx) * plan.h * 0.5;
    collective_kick(half, goes_on ? half : 0.0);
  }
  if (plan.passes(total_steps, plan.n_tt))
    sample();
  if (plan.passes(total_steps, plan.n_wp))
    snapshot();
  timings.bookkeeping += lap();
  if (vol.verbosity > 0)
    progress(phase, !goes_on);
  return goes_on;
}
