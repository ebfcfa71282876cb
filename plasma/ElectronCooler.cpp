/*
 * Carries a beam through the cooler and keeps its step count, electron mesh and force tables in
 * agreement. The mesh setters keep one step per longitudinal plasma node, so tracking can sample
 * the electrons once per step. Tracking first finds the tables for the current velocity spreads,
 * then fixes the constants that the steps share, then takes the bunches in turn, step by step,
 * with the particles of a step divided among threads. Whatever one step gathers (NaN flag, forces
 * for the dump) is dealt with before the next begins.
 */
#include "plasma/ElectronCooler.hh"

#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/RunFailure.hh"
#include "core/Settings.hh"
#include "element/Interruption.hh"
#include "plasma/DebugDump.hh"

#include <algorithm>
#include <atomic>
#include <compare>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The process-wide cache of cooling-force tables, by the pair of spreads (IEEE total
// order: NaN spreads are keys like any other).  Entries never move and are never freed;
// each is built once, outside the cache's lock, while callers of the same key wait.
struct SpreadsLess {
  // A plain < on doubles is no valid map order once a NaN appears, since NaN compares false with
  // everything. The total order also keeps -0.0 and 0.0 apart, as two keys.
  bool operator()(const std::pair<double, double> &a, const std::pair<double, double> &b) const
  {
    const auto first = std::strong_order(a.first, b.first);
    return first != 0 ? first < 0 : std::strong_order(a.second, b.second) < 0;
  }
};

struct CachedTables {
  std::once_flag built;
  CoolingForce tables;
};

const CoolingForce &cached_tables(double D_ele_r, double D_ele_l, size_t samples)
{
  static std::mutex lock;
  static std::map<std::pair<double, double>, CachedTables, SpreadsLess> cache;
  CachedTables *entry;
  {
    std::lock_guard<std::mutex> guard(lock);
    // A map node stays where it is when others are inserted, so the pointer remains good after the
    // lock is released, and builds for different spreads need not wait for each other.
    entry = &cache[{D_ele_r, D_ele_l}];
  }
  // If the build throws, as on Ctrl-C, the flag stays unset and the next call for this key builds
  // again from the start.
  std::call_once(entry->built, [&] { entry->tables.init_cooling_force(D_ele_r, D_ele_l, samples); });
  return entry->tables;
}

} // namespace

ElectronCooler::ElectronCooler(double length_m, double rx_m, double ry_m, double density, double Vz)
    : Element(1), Plasma(length_m, rx_m, ry_m, density, Vz, 0.0, 0.0)
{
  set_temperature(0.04, 1.7e-4);
}

void ElectronCooler::set_temperature(double T_r, double T_l)
{
  replace_temperature(T_r, T_l, "ElectronCooler::set_temperature()");
}

void ElectronCooler::set_nsteps(int n)
{
  Element::set_nsteps(n);
  // The mesh follows only when the element holds exactly n afterwards; otherwise it keeps its
  // nodes.
  if (nsteps == n)
    Plasma::set_nsteps(n);
}

void ElectronCooler::set_electron_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy,
                                       double Vz)
{
  // The count is tested before the mesh is replaced: a refusal afterwards would leave a new mesh
  // with the old step count, and the cast to int relies on the test.
  if (steps_fit(Nz) && replace_plasma_mesh(Nx, Ny, Nz, density, Vx, Vy, Vz))
    Element::set_nsteps(static_cast<int>(Nz));
}

void ElectronCooler::set_electron_mesh(size_t Nz, const MatrixNd &N, const MatrixNd &VX, const MatrixNd &VY,
                                       const MatrixNd &VZ)
{
  if (steps_fit(Nz) && replace_plasma_mesh(Nz, N, VX, VY, VZ))
    Element::set_nsteps(static_cast<int>(Nz));
}

void ElectronCooler::set_electron_mesh(const Mesh3d &N, const Mesh3d &VX, const Mesh3d &VY, const Mesh3d &VZ)
{
  if (steps_fit(N.size3()) && replace_plasma_mesh(N, VX, VY, VZ))
    Element::set_nsteps(static_cast<int>(N.size3()));
}

bool ElectronCooler::steps_fit(size_t Nz)
{
  if (Nz <= size_t(std::numeric_limits<int>::max()))
    return true;
  HLV::error() << "ElectronCooler::set_electron_mesh(): " << Nz << " longitudinal nodes are more steps than an "
               << "element takes; the cooler is left unchanged\n";
  return false;
}

void ElectronCooler::compute_cooling_force() { compute_cooling_force(CoolingForce::default_samples); }

void ElectronCooler::compute_cooling_force(size_t samples) { cooling_force = &cached_tables(D_ele_r, D_ele_l, samples); }

void ElectronCooler::warn_if_no_electron_beam() const
{
  // Written as a negation so that a NaN length returns here too.
  if (!(length > 0.0))
    return;
  std::string missing;
  const auto add = [&](const char *what) { missing += (missing.empty() ? "" : ", ") + std::string(what); };
  if (rx == 0.0)
    add("rx = 0 m");
  if (ry == 0.0)
    add("ry = 0 m");
  const Cell *cells = plasma_mesh.data();
  // A single cell with density other than 0 is enough to suppress this entry; a mesh without cells
  // counts as density 0.
  if (std::all_of(cells, cells + nx() * ny() * nz(), [](const Cell &c) { return c.n == 0.0; }))
    add("density 0");
  if (!missing.empty())
    HLV::warning() << "ElectronCooler::track_beam(): the cooler of length " << get_length()
                   << " m has no electron beam (" << missing << "): its particles only move through its field\n";
}

StaticVector<3> ElectronCooler::get_current(double x, double y, double z) const
{
  return get_current_density(x, y, z) * get_area();
}

namespace {

// The forces of one step of a bunch, kept per particle and written to the dump in
// particle order once the step is done (the threads finish in any order).
struct ForceDump {
  plasma_debug::DumpFile file{"cooling_force_beam.txt"};
  std::vector<ElectronCooler::Force> forces;
  // One char per particle, not vector<bool>, whose packed bits would make threads marking
  // neighbouring particles race on the same byte.
  std::vector<char> written;

  ForceDump() { file.text("# units are MeV/m\n"); }
  void start_step(size_t n)
  {
    forces.resize(n);
    // The forces keep stale values from the step before; only these cleared marks tell which are
    // current.
    written.assign(n, 0);
  }
  void write_step()
  {
    for (size_t i = 0; i < forces.size(); ++i)
      if (written[i]) {
        const ElectronCooler::Force &f = forces[i];
        const StaticVector<3> F = f.total();
        // Nine columns: total, unmagnetized and large; the intermediate part is the total less the
        // other two. Particles without a mark get no row, so a row's position is not the
        // particle's index.
        file.line({F[0], F[1], F[2], f.unmagnetized[0], f.unmagnetized[1], f.unmagnetized[2], f.large[0], f.large[1],
                   f.large[2]},
                  15, false);
      }
  }
};

} // namespace

TransportTable ElectronCooler::track_beam(Beam &beam, bool backward)
{
  if (backward) {
    HLV::error() << "backtracking not implemented in ElectronCooler\n";
    return TransportTable();
  }
  // Repeated at every tracking so that changed temperatures take effect, and done before
  // step_constants(), which copies the table pointer.
  compute_cooling_force();
  std::unique_ptr<ForceDump> dump;
  if (plasma_debug::enabled()) {
    HLV::info() << "saving the cooling force on beam on file 'cooling_force_beam.txt'\n";
    dump = std::make_unique<ForceDump>();
    if (!dump->file.is_open())
      dump.reset();
  }
  warn_if_no_electron_beam();
  const StepConstants k = step_constants();
  const size_t nthreads = HLV::number_of_threads;
  for (Bunch6d &bunch : beam) {
    auto &particles = bunch.get_particles();
    const size_t n = particles.size();
    double s = 0.0;
    // s is the start of the step from the entrance: 2 m in 4 steps gives 0, 500, 1000 and 1500 mm.
    for (int step = 0; step < nsteps; ++step, s += k.dS_mm) {
      HLV::check_for_interruption();
      if (dump)
        dump->start_step(n);
      std::atomic<bool> nan_force{false};
      parallel_for(nthreads, size_t(0), n, [&](size_t, size_t i0, size_t i1) {
        for (size_t i = i0; i < i1; ++i) {
          Particle &p = particles[i];
          if (!p.is_valid())
            continue;
          Force force;
          const StepOutcome outcome = step_particle(p, s, k, force);
          if (outcome == StepOutcome::NAN_FORCE)
            nan_force.store(true, std::memory_order_relaxed);
          // A NaN force is recorded as well, and the dump is written before the run fails, so the
          // offending row reaches the file.
          if (dump && outcome != StepOutcome::MOVED) {
            dump->forces[i] = force;
            dump->written[i] = 1;
          }
        }
      });
      if (dump)
        dump->write_step();
      if (nan_force) {
        std::ostringstream message;
        message << "Nan in Electron Coooling computation (ions) @ S = " << s << " mm";
        HLV::fail_run(message.str());
      }
    }
    // Advanced once, after the last step; during the steps the position is carried by s alone.
    bunch.S += get_length();
  }
  TransportTable table;
  table.append(beam);
  return table;
}
