// The time-domain loop of a Volume: all bunches held at one common time, advanced in
// cycles of `chunk` steps through the summed field, with the crossings of the planes
// recorded, lost particles collected, and kicks, transport-table samples and snapshots at
// their intervals (the schedule is TrackingPhases').  Per-thread storage is sized from the
// thread count read once at the start; per-thread records are merged in thread order, so
// results do not depend on the number of threads.  Everything a run changes in the volume
// (its options, its element list, its busy flag, the output format) is restored by scope
// guards on every way out.
#include "volume/VolumeEngine.hh"

#include "core/Constants.hh"
#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "element/CollectiveEffect.hh"
#include "element/Parallel_ODE_Solver.hh"
#include "magnets/Bpm.hh"
#include "magnets/Screen.hh"
#include "spacecharge/SpaceCharge.hh"
#include "volume/ParticleSnapshot.hh"
#include "volume/TrackingPhases.hh"
#include "volume/VolumeCrossings.hh"
#include "volume/VolumeMotion.hh"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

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

// The particles an element's effects act on are marked by t0 = 1 in the element-frame copy.
class ParticleSelector_is_inside_element : public ParticleSelector {
public:
  using ParticleSelector::operator();
  bool operator()(const ParticleT &p) const override { return p.t0 == 1.0; }
};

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

class CoutFormat {
public:
  CoutFormat() : flags(std::cout.flags()), precision(std::cout.precision()) {}
  ~CoutFormat()
  {
    std::cout.flags(flags);
    std::cout.precision(precision);
  }

private:
  std::ios::fmtflags flags;
  std::streamsize precision;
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

// The space-charge forces on a bunch in time, from an engine that provides them.
template <typename Engine>
bool time_domain_forces(Engine &engine, MatrixNd &F, const Bunch6dT &bunch, const ParticleSelector &selector)
{
  if constexpr (requires { engine.compute_force(F, bunch, selector); }) {
    engine.compute_force(F, bunch, selector);
    return true;
  } else {
    HLV::error() << "Volume: the space-charge engine gives no forces on bunches in time; the kick is skipped.\n";
    return false;
  }
}

} // namespace

// ---------------------------------------------------------------------------------------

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

  // Recording planes: the tt-screens, the Screen elements, the monitors (no screen).
  std::vector<Volume::SCREEN> planes;
  size_t n_screen_elements = 0;
  std::vector<Screen *> screen_elements;
  std::vector<Marks> plane_marks;                 // per bunch
  std::vector<std::vector<Marks>> side_marks;     // per plane, per bunch
  std::vector<CrossingList> at_s0, at_s1;         // per bunch
  std::vector<std::vector<CrossingList>> at_planes;   // per plane, per bunch
  std::vector<CrossingList> thread_s0, thread_s1, thread_plane;   // per thread

  ParticleSelector_exists exists;
  ParticleSelector_is_inside_volume inside;
  ParticleSelector_exists_in_volume exists_inside;

  uint64_t total_steps = 0;
  uint64_t snapshot_counter = 0;
  std::atomic<bool> integration_error{false};

  Run(Volume &v, BeamT &b, bool t0_pass)
    : vol(v), beam(b), screen_t0_pass(t0_pass), nthreads(std::max<size_t>(HLV::number_of_threads, 1))
  {
  }

  double time() const { return beam.front().t; }
  void set_time(double t)
  {
    for (auto &bunch : beam)
      bunch.t = t;
    exists.t = t;
    exists_inside.t = t;
  }

  void set_up(const std::vector<Volume::Element_3d> &all_elements);
  void backtrack_to_entrance();
  void sample();
  void snapshot();
  bool run_phases();   // false: the run ended at once (the end time already passed)
  bool cycle(const StepPlan &plan, TrackingPhases::Phase phase, uint64_t &phase_steps);
  void record_plane_crossings(size_t b, double h);
  void record_screen_crossings(size_t k, size_t b, double h);
  void remove_losses();
  void space_charge_kick(double dt);
  void collective_kick(double dt);
  std::vector<bool> accumulate_forces_from_collective_effects(std::valarray<MatrixNd> &F, double dt);
  void build_outputs();
};

void VolumeEngine::Run::set_up(const std::vector<Volume::Element_3d> &all_elements)
{
  params.resize(nthreads);
  systems.resize(nthreads);
  for (size_t i = 0; i < nthreads; ++i) {
    params[i].s0 = vol.s0;
    params[i].s1 = vol.s1;
    params[i].volume = &vol;
    systems[i] = gsl_odeiv2_system{volume_equations_of_motion, nullptr, MOTION_STATE_SIZE, &params[i]};
  }
  const int code = solver.get_algorithm_code();
  refiner.set_odeint_algorithm(code == Parallel_ODE_Solver::ANALYTIC || code == Parallel_ODE_Solver::LEAPFROG
                                 ? "rk2"
                                 : vol.odeint_algorithm.c_str());
  solver.init_gsl_drivers(systems, vol.odeint_epsabs, vol.odeint_epsrel);
  refiner.init_gsl_drivers(systems, vol.odeint_epsabs, vol.odeint_epsrel);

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
  at_s0.assign(nb, {});
  at_s1.assign(nb, {});
  at_planes.assign(planes.size(), std::vector<CrossingList>(nb));
  thread_s0.assign(nthreads, {});
  thread_s1.assign(nthreads, {});
  thread_plane.assign(nthreads, {});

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

void VolumeEngine::Run::sample()
{
  const std::string &select = vol.tt_select;
  if (select == "active_in_volume")
    vol.transport_table.append(beam, exists_inside);
  else if (select == "all_in_volume")
    vol.transport_table.append(beam, inside);
  else if (select == "active")
    vol.transport_table.append(beam, exists);
  else
    vol.transport_table.append(beam);
}

void VolumeEngine::Run::snapshot() { write_particle_snapshot(vol.wp_basename, vol.wp_gzip, snapshot_counter++, beam); }

void VolumeEngine::Run::record_plane_crossings(size_t b, double h)
{
  Bunch6dT &bunch = beam[b];
  const double t = time();
  for (size_t i = 0; i < nthreads; ++i) {
    thread_s0[i].clear();
    thread_s1[i].clear();
  }
  Marks &marks = plane_marks[b];
  parallel_for(nthreads, size_t(0), bunch.size(), [&](size_t thread, size_t i0, size_t i1) {
    const ParticleT *p = bunch.get_particles().data();
    for (size_t i = i0; i < i1; ++i) {
      if (marks[i] != 0 || !is_created(p[i], t, backward))
        continue;
      int8_t mark = 0;
      if (local_z(vol.s1, p[i].X, p[i].Y, p[i].Z) > 0.0)
        mark = 1;
      else if (local_z(vol.s0, p[i].X, p[i].Y, p[i].Z) < 0.0)
        mark = -1;
      if (mark == 0)
        continue;
      Particle record;
      if (!refine_onto_plane(p[i], t, mark > 0 ? vol.s1 : vol.s0, h, refiner.driver(thread), params[thread], record))
        continue;   // no motion across the plane: not crossed
      marks[i] = mark;
      (mark > 0 ? thread_s1 : thread_s0)[thread].push_back(CrossingRecord{i, record});
    }
  });
  for (size_t i = 0; i < nthreads; ++i) {
    at_s0[b].insert(at_s0[b].end(), thread_s0[i].begin(), thread_s0[i].end());
    at_s1[b].insert(at_s1[b].end(), thread_s1[i].begin(), thread_s1[i].end());
  }
}

void VolumeEngine::Run::record_screen_crossings(size_t k, size_t b, double h)
{
  Bunch6dT &bunch = beam[b];
  const double t = time();
  const Volume::SCREEN &plane = planes[k];
  const Screen *screen = plane.screen;
  const double half_width = screen ? 500.0 * screen->get_width() : INF;
  const double half_height = screen ? 500.0 * screen->get_height() : INF;
  const double half_window = screen ? screen->get_half_time_window() : INF;
  const double t0 = screen ? screen->get_t0() : 0.0;
  if (screen_t0_pass && !(screen && screen->t0_is_unset()))
    return;
  for (auto &list : thread_plane)
    list.clear();
  Marks &marks = side_marks[k][b];
  parallel_for(nthreads, size_t(0), bunch.size(), [&](size_t thread, size_t i0, size_t i1) {
    const ParticleT *p = bunch.get_particles().data();
    for (size_t i = i0; i < i1; ++i) {
      if (marks[i] == 0 || !is_created(p[i], t, backward))
        continue;
      const int8_t side = local_z(plane.frame, p[i].X, p[i].Y, p[i].Z) >= 0.0 ? 1 : -1;
      if (side == marks[i])
        continue;
      Particle record;
      if (!refine_onto_plane(p[i], t, plane.frame, h, refiner.driver(thread), params[thread], record))
        continue;
      const bool within = std::fabs(record.x) <= half_width && std::fabs(record.y) <= half_height;
      if (screen_t0_pass) {
        if (within)
          thread_plane[thread].push_back(CrossingRecord{i, record});
        continue;
      }
      if (!(within && std::fabs(record.t - t0) <= half_window))
        continue;
      marks[i] = 0;
      thread_plane[thread].push_back(CrossingRecord{i, record});
    }
  });
  if (screen_t0_pass) {
    // The first crossing in particle order gives the screen its reference time.
    for (const auto &list : thread_plane)
      if (!list.empty()) {
        plane.screen->set_t0(list.front().particle.t);
        break;
      }
    return;
  }
  for (const auto &list : thread_plane)
    at_planes[k][b].insert(at_planes[k][b].end(), list.begin(), list.end());
}

void VolumeEngine::Run::remove_losses()
{
  std::vector<size_t> index;
  for (size_t b = 0; b < beam.size(); ++b) {
    Bunch6dT &bunch = beam[b];
    const auto &ps = bunch.get_particles();
    if (std::all_of(ps.begin(), ps.end(), [](const ParticleT &p) { return p.is_valid(); }))
      continue;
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

void VolumeEngine::Run::space_charge_kick(double dt)
{
  const auto &engine = vol.get_sc_engine() ? vol.get_sc_engine() : HLV::SC_engine;
  if (!engine) {
    HLV::error() << "Volume: no space-charge engine is set; the space-charge kick is skipped.\n";
    return;
  }
  MatrixNd F;
  for (auto &bunch : beam)
    if (time_domain_forces(*engine, F, bunch, exists))
      bunch.kick(F, dt, exists);
}

// The forces of the effects carried by the placed elements (each in its own frame, on the
// particles inside it) and by the volume (in the lab frame, on the particles inside its
// aperture), summed per particle in the lab frame.  The particles the effects add are
// gathered, in the lab frame, in new_particles.  Returns per bunch whether any of its
// particles was selected by an element or the volume carrying effects.
std::vector<bool> VolumeEngine::Run::accumulate_forces_from_collective_effects(std::valarray<MatrixNd> &F, double dt)
{
  auto &scratch = vol.cfx_scratch;
  const size_t nb = beam.size();
  F.resize(nb);
  scratch.effect_forces.resize(nb);
  scratch.element_forces.resize(nb);
  scratch.element_frame_beam.resize(nb);
  scratch.new_particles.resize(nb);
  std::vector<bool> flags(nb, false);
  for (size_t b = 0; b < nb; ++b) {
    F[b] = MatrixNd::Zero(Eigen::Index(beam[b].size()), 3);
    scratch.new_particles[b].clear();
  }
  const ParticleSelector_is_inside_element marked;

  // Runs the effects on the element-frame beam and adds their forces, turned by `turn`,
  // to F; the new particles, turned back by `place`, go to new_particles.
  auto apply_effects = [&](const std::vector<std::shared_ptr<CollectiveEffect>> &effects, auto turn, auto place) {
    std::vector<BeamT> produced;
    for (size_t e = 0; e < effects.size(); ++e) {
      auto &target = e == 0 ? scratch.element_forces : scratch.effect_forces;
      produced.push_back(effects[e]->compute_force(target, scratch.element_frame_beam, dt, marked));
      if (e != 0)
        for (size_t b = 0; b < nb; ++b)
          if (scratch.effect_forces[b].rows() == scratch.element_forces[b].rows())
            scratch.element_forces[b] += scratch.effect_forces[b];
    }
    for (size_t b = 0; b < nb; ++b) {
      const MatrixNd &Fe = scratch.element_forces[b];
      const auto &frame_particles = scratch.element_frame_beam[b].get_particles();
      if (Fe.rows() != Eigen::Index(frame_particles.size()) || Fe.cols() != 3)
        continue;
      parallel_for(nthreads, size_t(0), frame_particles.size(), [&](size_t, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; ++i)
          if (frame_particles[i].t0 == 1.0) {
            const StaticVector<3> f = turn(StaticVector<3>(Fe(i, 0), Fe(i, 1), Fe(i, 2)));
            F[b](i, 0) += f[0];
            F[b](i, 1) += f[1];
            F[b](i, 2) += f[2];
          }
      });
    }
    for (const auto &train : produced) {
      if (train.size() != nb)
        continue;
      for (size_t b = 0; b < nb; ++b) {
        const auto &added = train[b].get_particles();
        if (added.empty())
          continue;
        auto &dest = scratch.new_particles[b];
        const size_t first = dest.size();
        dest.append(added);
        ParticleT *q = dest.get_particles().data() + first;
        parallel_for(nthreads, size_t(0), added.size(), [&](size_t, size_t i0, size_t i1) {
          for (size_t i = i0; i < i1; ++i)
            place(q[i]);
        });
      }
    }
  };

  // Copies the selected particles into the element-frame beam (t0 = 1 marks them).
  auto select = [&](auto chosen, auto to_frame) {
    for (size_t b = 0; b < nb; ++b) {
      Bunch6dT &frame_bunch = scratch.element_frame_beam[b];
      frame_bunch.resize(beam[b].size());
      frame_bunch.set_coasting(beam[b].coasting());
      frame_bunch.t = beam[b].t;
      const ParticleT *p = beam[b].get_particles().data();
      ParticleT *q = frame_bunch.get_particles().data();
      std::vector<size_t> counts(nthreads, 0);
      parallel_for(nthreads, size_t(0), beam[b].size(), [&](size_t thread, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; ++i) {
          if (chosen(p[i])) {
            q[i] = to_frame(p[i]);
            q[i].t0 = 1.0;
            ++counts[thread];
          } else {
            q[i].t0 = 0.0;
          }
        }
      });
      for (size_t c : counts)
        if (c != 0)
          flags[b] = true;
    }
  };

  for (const auto &entry : vol.elements) {
    const auto &effects = entry.element->get_collective_effects();
    if (effects.empty())
      continue;
    const Frame &frame = entry.frame;
    const Element &element = *entry.element;
    const ParticleSelector &own = element.particle_selector_for_collective_effects();
    select(
      [&](const ParticleT &P) {
        if (!(exists(P) && own(P)))
          return false;
        if (entry.boundless)
          return true;
        const StaticVector<3> x = StaticVector<3>(P.X, P.Y, P.Z) / frame;
        return x[2] >= 0.0 && x[2] <= entry.length && element.get_aperture().contains(x[0], x[1]);
      },
      [&](const ParticleT &P) {
        ParticleT q;
        q.mass = P.mass;
        q.Q = P.Q;
        q.N = P.N;
        q.set_id(P.get_id());
        q.set_pdg_id(P.get_pdg_id());
        const StaticVector<3> x = StaticVector<3>(P.X, P.Y, P.Z) / frame;
        const StaticVector<3> p = P.get_Px_Py_Pz() / frame.rotation;
        q.X = x[0], q.Y = x[1], q.Z = x[2];
        q.Px = p[0], q.Py = p[1], q.Pz = p[2];
        q.anomalous_magnetic_moment = P.anomalous_magnetic_moment;
        if (!std::isnan(P.anomalous_magnetic_moment)) {
          const StaticVector<3> S = P.get_Sx_Sy_Sz() / frame.rotation;
          q.Sx = S[0], q.Sy = S[1], q.Sz = S[2];
        }
        return q;
      });
    apply_effects(
      effects, [&](const StaticVector<3> &f) { return frame.rotation * f; },
      [&](ParticleT &q) {
        const StaticVector<3> x = frame.origin + frame.rotation * StaticVector<3>(q.X, q.Y, q.Z);
        const StaticVector<3> p = frame.rotation * q.get_Px_Py_Pz();
        q.X = x[0], q.Y = x[1], q.Z = x[2];
        q.Px = p[0], q.Py = p[1], q.Pz = p[2];
      });
  }

  const auto &own_effects = vol.get_collective_effects();
  if (!own_effects.empty()) {
    const Aperture &aperture = vol.get_aperture();
    select([&](const ParticleT &P) { return exists(P) && aperture.contains(P.X, P.Y); },
           [](const ParticleT &P) { return P; });
    apply_effects(
      own_effects, [](const StaticVector<3> &f) { return f; }, [](ParticleT &) {});
  }
  return flags;
}

// The new particles are appended after the kick (they are not kicked in this step), with
// their side marks at every recording plane and no plane mark yet.
void VolumeEngine::Run::collective_kick(double dt)
{
  // Nothing carries effects: no forces, no particles, nothing to do.
  if (vol.get_collective_effects().empty() &&
      std::all_of(vol.elements.begin(), vol.elements.end(),
                  [](const Volume::Element_3d &e) { return e.element->get_collective_effects().empty(); }))
    return;
  std::valarray<MatrixNd> F;
  const std::vector<bool> flags = accumulate_forces_from_collective_effects(F, dt);
  const BeamT &added = vol.cfx_scratch.new_particles;
  for (size_t k = 0; k < planes.size(); ++k)
    for (size_t b = 0; b < beam.size(); ++b) {
      const size_t n = added[b].size();
      if (n == 0)
        continue;
      Marks &m = side_marks[k][b];
      const size_t first = m.size();
      m.resize(first + n, 0);
      const ParticleT *q = added[b].get_particles().data();
      parallel_for(nthreads, size_t(0), n, [&](size_t, size_t i0, size_t i1) {
        set_side_marks(q, i0, i1, planes[k].frame, m.data() + first);
      });
    }
  for (size_t b = 0; b < beam.size(); ++b)
    if (flags[b])
      beam[b].kick(F[b], dt, exists);
  for (size_t b = 0; b < beam.size(); ++b) {
    const size_t n = added[b].size();
    if (n == 0)
      continue;
    beam[b].append(added[b].get_particles());
    plane_marks[b].resize(plane_marks[b].size() + n, 0);
  }
}

void VolumeEngine::Run::build_outputs()
{
  const size_t nb = beam.size();
  const size_t n_tt = vol.tt_screens.size();
  vol.beam_at_screens.assign(n_screen_elements, Beam());
  vol.beam_at_tt_screens.assign(n_tt, Beam());
  const auto lattice = vol.get_lattice();
  const double S0 = lattice ? vol.get_S("entrance") : 0.0;
  const double L = vol.get_length();
  auto beam_of = [nb](std::vector<CrossingList> &records, double S) {
    Beam out;
    for (size_t b = 0; b < nb; ++b)
      out.push_back(bunch_from_crossing_records(records[b], S));
    return out;
  };
  parallel_for(nthreads, size_t(0), 2 + planes.size(), [&](size_t, size_t k0, size_t k1) {
    for (size_t k = k0; k < k1; ++k) {
      if (k == 0)
        vol.beam_at_s0 = beam_of(at_s0, S0);
      else if (k == 1)
        vol.beam_at_s1 = beam_of(at_s1, S0 + L);
      else if (k < 2 + n_tt)
        vol.beam_at_tt_screens[k - 2] = beam_of(at_planes[k - 2], S0 + L * double(k - 1) / double(n_tt + 1));
      else if (k < 2 + n_tt + n_screen_elements)
        vol.beam_at_screens[k - 2 - n_tt] = beam_of(at_planes[k - 2], S0 + planes[k - 2].frame.origin[2] / 1000.0);
      else {
        const Beam B = beam_of(at_planes[k - 2], std::numeric_limits<double>::quiet_NaN());
        const Particle mean = B.front().get_average_particle();
        auto *bpm = dynamic_cast<Bpm *>(vol.bpms[k - 2 - n_tt - n_screen_elements].element.get());
        if (bpm)
          bpm->set_reading_centre(mean.x, mean.y, mean.t);
      }
    }
  });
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
  vol.transport_table.clear();
  vol.beam_at_s0.clear();
  vol.beam_at_s1.clear();
  vol.beam_at_screens.clear();
  vol.beam_at_tt_screens.clear();
  vol.lost_particles.clear();
  if (vol.dt_mm == 0.0) {
    HLV::error() << "dt_mm should be != 0. Tracking isn't performed.\n";
    return beam;
  }
  if (beam.empty())
    return beam;
  Run run(vol, beam, screen_t0_pass);
  if (!run.solver.set_odeint_algorithm(vol.odeint_algorithm.c_str()))
    return beam;
  run.backward = vol.dt_mm < 0.0;

  // What the run changes, put back on every way out.
  const TrackingOptionsScope options(vol);
  const Restore<std::vector<Volume::Element_3d>> all_elements(vol.elements);
  const CoutFormat format;
  const std::vector<Volume::Element_3d> full = vol.elements;
  vol.elements.erase(std::remove_if(vol.elements.begin(), vol.elements.end(),
                                    [](const Volume::Element_3d &e) { return dynamic_cast<Screen *>(e.element.get()); }),
                     vol.elements.end());

  if (vol.backtrack_at_entrance)
    run.backtrack_to_entrance();
  run.set_up(full);
  if (vol.get_tt_nsteps() != 0)
    run.sample();
  if (vol.wp_dt_mm != 0.0)
    run.snapshot();
  if (!run.run_phases())
    return beam;
  run.build_outputs();
  vol.elements = full;
  for (size_t k = 0; k < run.screen_elements.size(); ++k)
    run.screen_elements[k]->set_recorded_beam(vol.beam_at_screens[k]);
  if (vol.verbosity > 0)
    HLV::info() << "total number of integration steps = " << run.total_steps << '\n';
  return beam;
}

bool VolumeEngine::Run::run_phases()
{
  double t0min = INF, t0max = -INF;
  for (const auto &bunch : beam)
    for (const auto &p : bunch.get_particles())
      if (p.is_valid()) {
        t0min = std::min(t0min, p.t0);
        t0max = std::max(t0max, p.t0);
      }
  const TrackingPhases phases(backward, t0min, t0max, vol.emission_range, vol.emission_nsteps,
                              phase_settings_of(vol));
  if (phases.has_emission() && vol.verbosity > 0)
    HLV::info() << "emission time = " << phases.spread() << " mm/c (" << phases.spread() / HLV::ps << " ps)\n";

  for (auto phase = phases.first(); phase != TrackingPhases::DONE; phase = phases.next(phase)) {
    put_settings(vol, phases.settings(phase));
    const StepPlan plan = plan_phase(1000.0 * vol.get_length(), vol.dt_mm, vol.wp_dt_mm, phase_settings_of(vol),
                                     backward, time());
    if (plan.takes_no_step) {
      if (phase == phases.first()) {
        if (vol.verbosity > 0) {
          std::cout << '\n';
          HLV::info() << "total number of integration steps = 0";
        }
        return false;
      }
    } else {
      if (plan.n_sc != 0)
        space_charge_kick(double(plan.n_sc) * plan.h * 0.5);
      if (plan.n_cfx != 0)
        collective_kick(double(plan.n_cfx) * plan.h * 0.5);
      integration_error = false;
      uint64_t phase_steps = 0;
      while (cycle(plan, phase, phase_steps)) {
      }
    }
    if (vol.verbosity > 0) {
      std::cout << '\n';
      if (phase == TrackingPhases::EMISSION)
        HLV::info() << "emission tracking completed at t = " << time() << " mm/c\n";
      else if (phase == TrackingPhases::BACKTRACKING && phases.next(phase) == TrackingPhases::ABSORPTION)
        HLV::info() << "absorption starts at t = " << time() << " mm/c\n";
    }
  }
  put_settings(vol, phases.settings(TrackingPhases::DONE));
  return true;
}

bool VolumeEngine::Run::cycle(const StepPlan &plan, TrackingPhases::Phase phase, uint64_t &phase_steps)
{
  const double t = time();
  if (vol.verbosity > 0)
    std::cout << "\33[2K\rinfo: " << TrackingPhases::progress_text(phase) << " in progress, t = " << std::fixed
              << std::setprecision(1) << t << " mm/c" << std::flush;
  const MotionCycle motion{t, plan.h, plan.chunk, vol.t_min_mm, vol.t_max_mm, backward};
  const int algorithm = solver.get_algorithm_code();
  for (auto &bunch : beam) {
    ParticleT *p = bunch.get_particles().data();
    parallel_for(nthreads, size_t(0), bunch.size(), [&](size_t thread, size_t i0, size_t i1) {
      gsl_odeiv2_driver *driver = solver.uses_gsl_drivers() ? solver.driver(thread) : nullptr;
      advance_volume_particles(p + i0, i1 - i0, motion, algorithm, driver, params[thread], integration_error);
    });
  }
  if (integration_error) {
    HLV::error() << "an error occurred integrating the equations of motion, consider reducing the integration step\n";
    return false;
  }
  set_time(std::min(vol.t_max_mm, std::max(vol.t_min_mm, t + double(plan.chunk) * plan.h)));
  total_steps += plan.chunk;
  phase_steps += plan.chunk;

  bool left = false;
  if (plan.n_rem == 0)
    for (const auto &bunch : beam) {
      for (const auto &p : bunch.get_particles())
        if ((backward ? bunch.t > p.t1 : p.t0 > bunch.t) || exists_inside(p)) {
          left = true;
          break;
        }
      if (left)
        break;
    }
  const bool goes_on = plan.continues(phase_steps, left);

  for (size_t b = 0; b < beam.size(); ++b)
    if (beam[b].size() != 0)
      record_plane_crossings(b, plan.h);
  for (size_t k = 0; k < planes.size(); ++k)
    for (size_t b = 0; b < beam.size(); ++b)
      if (beam[b].size() != 0)
        record_screen_crossings(k, b, plan.h);
  remove_losses();
  const double f = goes_on ? 1.0 : 0.5;
  if (plan.passes(total_steps, plan.n_sc))
    space_charge_kick(double(plan.n_sc) * plan.h * f);
  if (plan.passes(total_steps, plan.n_cfx))
    collective_kick(double(plan.n_cfx) * plan.h * f);
  if (plan.passes(total_steps, plan.n_tt))
    sample();
  if (plan.passes(total_steps, plan.n_wp))
    snapshot();
  return goes_on;
}
