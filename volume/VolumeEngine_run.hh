#pragma once
// The state of one time-domain run of a Volume, shared by the files of the loop
// (VolumeEngine.cpp), its crossings and recorded outputs (VolumeEngine_crossings.cpp) and
// its collective effects (VolumeEngine_collective.cpp).  Internal to the engine.
#include "element/CollectiveKicks.hh"
#include "element/Parallel_ODE_Solver.hh"
#include "volume/FieldStep.hh"
#include "volume/ParticleBlocks.hh"
#include "volume/TrackingPhases.hh"
#include "volume/VolumeCrossings.hh"
#include "volume/VolumeEngine.hh"
#include "volume/VolumeMotion.hh"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <valarray>
#include <vector>

class Screen;

// The particles that exist at time t: alive and t0 <= t <= t1.
class ParticleSelector_exists : public ParticleSelector {
public:
  double t = 0.0;
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override { return p.is_valid() && p.t0 <= t && t <= p.t1; }
};

// The alive particles between the planes (no time test).
class ParticleSelector_is_inside_volume : public ParticleSelector {
public:
  Frame s0, s1;
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override
  {
    return p.is_valid() && is_between_planes(s0, s1, p.X, p.Y, p.Z);
  }
};

class ParticleSelector_exists_in_volume : public ParticleSelector {
public:
  double t = 0.0;
  Frame s0, s1;
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override
  {
    return p.is_valid() && p.t0 <= t && t <= p.t1 && is_between_planes(s0, s1, p.X, p.Y, p.Z);
  }
};


struct VolumeEngine::Run {
  Volume &vol;
  BeamT &beam;
  const bool screen_t0_pass;
  const size_t nthreads;
  bool backward = false;

  // Per thread: the records of the equations of motion and their systems.
  std::vector<MotionParams> params;
  std::vector<gsl_odeiv2_system> systems;
  Parallel_ODE_Solver solver, refiner;
  ParticleBlocks blocks;
  std::vector<size_t> lost_in_bunch;   // per bunch: lost particles after the last motion

  // Recording planes: the tt-screens, the Screen elements, the monitors (no screen).
  std::vector<Volume::SCREEN> planes;
  size_t n_screen_elements = 0;
  std::vector<Screen *> screen_elements;
  std::vector<Marks> plane_marks;                 // per bunch
  std::vector<Marks> beyond_planes;               // per bunch: the side found by the last motion
  std::vector<std::vector<Marks>> side_marks;     // per plane, per bunch
  std::vector<CrossingList> at_s0, at_s1;         // per bunch
  std::vector<std::vector<CrossingList>> at_planes;   // per plane, per bunch
  // A cycle's crossing candidates, in particle order (per thread as found, then joined),
  // and whether each one's record is kept.
  std::vector<size_t> crossing_candidates, candidates_s0, candidates_s1;
  std::vector<std::vector<size_t>> thread_candidates;
  std::vector<uint8_t> candidate_kept;
  std::vector<uint32_t> candidate_kind;

  ParticleSelector_exists exists;
  ParticleSelector_is_inside_volume inside;
  ParticleSelector_exists_in_volume exists_inside;

  uint64_t total_steps = 0;
  uint64_t snapshot_counter = 0;
  uint64_t table_rows = 0;
  bool table_capped = false;
  std::atomic<bool> integration_error{false};
  std::atomic<bool> interrupted{false};   // the motion's long integrations give up

  // One clock read at each seam of a cycle: the run's timings, and the progress line's
  // elapsed time (printed at most once a second, so that it costs nothing measurable).
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  Clock::time_point seam = started;
  Clock::time_point last_progress{};
  VolumeRunTimings timings;
  // Seconds since the last seam, which moves to now.
  double lap()
  {
    const Clock::time_point now = Clock::now();
    const double s = std::chrono::duration<double>(now - seam).count();
    seam = now;
    return s;
  }
  void progress(TrackingPhases::Phase phase, bool final_line);

  // The kicks read the process-wide engine once, at the start of the run: a script may set
  // cvar.SC_engine while the run has given up the interpreter lock.
  CollectiveKicks<BeamT> kicks;
  // Whether any placed element or the volume carries effects; whether the volume's own
  // include synchrotron radiation (its spins then polarize after every effect kick).
  const bool carries_effects;
  const bool radiates;
  // The run hooks of every effect the run may apply.
  CollectiveRunScope effects_run;

  Run(Volume &v, BeamT &b, bool t0_pass)
    : vol(v), beam(b), screen_t0_pass(t0_pass), nthreads(std::max<size_t>(HLV::number_of_threads, 1)),
      blocks(nthreads), kicks(v.get_sc_engine(), v.cfx_scratch.kicks), carries_effects(any_effects(v)),
      radiates(carries_radiation(v)),
      effects_run(CollectiveRun{CollectiveRun::IN_TIME, nthreads, v.get_length(), v.dt_mm < 0.0})
  {
  }

  // A finished run holds no storage of the beam's size: the kicks' buffers and the
  // engine's scratch are freed however the run ends.
  ~Run();
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  static bool any_effects(const Volume &v)
  {
    if (!v.get_collective_effects().empty())
      return true;
    for (const auto &entry : v.elements)
      if (!entry.element->get_collective_effects().empty())
        return true;
    return false;
  }

  static bool carries_radiation(const Volume &v);

  double time() const { return beam.front().t; }
  void set_time(double t)
  {
    for (auto &bunch : beam)
      bunch.t = t;
    exists.t = t;
    exists_inside.t = t;
  }

  void set_up(const std::vector<Volume::Element_3d> &all_elements);
  // The scales of the placed fields (of all the entries, in their order) and the step
  // they ask of this run's integrator when dt_mm gives none.
  FieldStep fields;
  double field_step = 0.0;
  // One warning line when the user's own dt_mm makes steps longer than the shortest
  // placed field element.
  void warn_of_long_steps(const std::vector<Volume::Element_3d> &all_elements) const;
  void backtrack_to_entrance();
  void sample();
  void snapshot();
  bool run_phases();   // false: the run ended at once (the end time already passed)
  // Whether the phases can be carried out from the bunch time on, to the latest creation
  // time `reach`; if not, the error line says why.
  bool can_start(const TrackingPhases &phases, double reach);
  bool refuse(const char *why);
  bool run_phase(const TrackingPhases &phases, TrackingPhases::Phase phase, const StepPlan &plan);
  bool nothing_left = false;   // at the end of the last cycle: no particle inside, none to come
  bool cycle(const StepPlan &plan, TrackingPhases::Phase phase, uint64_t &phase_steps);
  bool move_particles(const MotionCycle &motion, double t_next);
  // Sets beyond[i] for the particles of [i0, i1) not yet recorded at the entrance or exit
  // plane: +1 beyond the exit plane, -1 behind the entrance plane, 0 between or not yet
  // created at t; for one found past a plane without a crossing of it (mark +-2), the
  // plane's sign once it is back across it, else 0.  Returns whether any of them is still to be created or exists inside.
  bool look_at_planes(const ParticleT *p, size_t i0, size_t i1, double t, const int8_t *marks, int8_t *beyond) const;
  // The crossings of the cycle just taken.
  void record_plane_crossings(size_t b, const MotionCycle &cycle);
  void record_screen_crossings(size_t k, size_t b, const MotionCycle &cycle);
  // Each candidate's record made by record(thread, i, particle) (false: none) into a slot
  // of the list, grown by their count; the slots of candidates without a record are then
  // closed up, in order.  p: the bunch's particles.  Returns the index of the first new
  // record.
  template <class Record>
  size_t record_candidates(CrossingList &list, const ParticleT *p, const std::vector<size_t> &candidates,
                           Record record);
  // What a run holds per particle beyond its beam and its records, freed once, when it is
  // no longer needed.
  void release_scratch();
  bool scratch_released = false;
  void remove_losses();
  // The kicks that close the run come after its last motion: what they lost joins the
  // lost particles as every other loss does.
  void remove_last_losses();
  // A space-charge kick of weight dt [mm/c] standing for the interval that ends `after`
  // [mm/c] past the current time.
  void space_charge_kick(double dt, double after);
  // In times that grow along the run (backwards, -t): the last two space-charge kicks (at
  // first, the run's start) and how far past the last one its interval reached; the
  // latest creation of an alive particle.
  struct KickClock {
    double last = 0.0, before = 0.0, reach = 0.0;
  } sc_clock;
  double last_creation = 0.0;
  void collective_kick(double before, double after);
  // One warning for a run whose effects never act: a placed element or the volume carries
  // some, and cfx_dt_mm gives no kicks.
  void warn_of_idle_effects() const;
  void polarize(double dt);
  void add_effect_forces(double before, double after);
  template <class Chosen>
  void select_for_effects(const Frame *frame, Chosen chosen);
  void build_outputs();
};
