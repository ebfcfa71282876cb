#pragma once
// The one seam through which a tracking run applies its collective kicks, in both
// domains: an element's run along S between its steps, a lattice's run between its
// elements, a volume's run in time.  Whoever schedules the kicks, the seam
//   - reads the process-wide space-charge engine once, when the run makes its kicks;
//   - asks the effects for their forces, checks each matrix's shape (one error, the same
//     in both domains), sums them, applies the sum as a kick, and appends the particles the
//     effects add (photons, secondaries) to their bunches after the kick;
//   - tells the effects of the run when it starts and ends (CollectiveRunScope).
// A kick marks the particles it loses where the beam stands in the frame it is tracked in:
// along S inside an element's frame at the element-local S [m] of the kick (S_lost; the
// frame change back to the line adds the element's start), on a beam line, whose frame is
// the bunches' own, at the bunch's S (S_lost NaN); in time at the bunch's time, the same in
// every frame.  It loses the particles its force cannot move, and first those whose
// coordinates or weight are not finite: one such particle would make every force of a
// binned effect NaN.
// A volume shows its placed elements' effects a beam of its own (the particles inside the
// element, in the element's frame): it hands add() that beam and a placement that carries
// the forces and the added particles back to the lab frame; a beam line along S shows them
// the beam itself.
#include "beam/Beam.hh"
#include "beam/BeamT.hh"
#include "beam/ParticleSelector.hh"
#include "core/MatrixNd.hh"
#include "element/CollectiveEffect.hh"

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <valarray>
#include <vector>

class SpaceCharge;

// What the effects of a kick are told.  Along S: the position S_mm [mm] at which the force
// is taken and the interval dS_mm [mm] over which it acts.  In time: the time step dt_mm
// [mm/c].
struct KickAlongS {
  double S_mm, dS_mm;
};
struct KickInTime {
  double dt_mm;
};

// Calls begin_run of every effect handed to it, and end_run of each that began, in the
// opposite order, when the scope ends, however it ends.
class CollectiveRunScope {
public:
  explicit CollectiveRunScope(const CollectiveRun &run) : run(run) {}
  ~CollectiveRunScope();
  CollectiveRunScope(const CollectiveRunScope &) = delete;
  CollectiveRunScope &operator=(const CollectiveRunScope &) = delete;

  void begin(const std::vector<std::shared_ptr<CollectiveEffect>> &effects);
  const CollectiveRun &get_run() const { return run; }

private:
  CollectiveRun run;
  std::vector<std::shared_ptr<CollectiveEffect>> begun;
};

// A placement that shows the effects the beam itself: their forces are the beam's, and
// the particles they add stand where the beam is.
struct InPlace {
  static constexpr bool identity = true;
};

// sum += F, and sum sized rows x 3 and zeroed, on the thread pool: a kick's sums would
// otherwise be the serial part of a run of many particles.
void add_to_sum(MatrixNd &sum, const MatrixNd &F);
void clear_sum(MatrixNd &sum, size_t rows);

// Working storage of the kicks a holder keeps between its runs: the forces stay readable
// after the run, and equal sizes are not allocated again.
template <class Train>
struct CollectiveKickBuffers {
  std::valarray<MatrixNd> forces;   // per bunch: the last forces computed (engine or effect)
  std::valarray<MatrixNd> local;    // per bunch: the effects' sum as a placement's beam has it
  std::valarray<MatrixNd> sum;      // per bunch: the kick's summed effect forces
  Train added;                      // per bunch: the particles the effects add
};

template <class Train>
class CollectiveKicks {
public:
  using Buffers = CollectiveKickBuffers<Train>;

  // own_engine: the holder's engine, or null for the process-wide one (HLV::SC_engine,
  // read now).
  CollectiveKicks(const std::shared_ptr<SpaceCharge> &own_engine, Buffers &buffers);

  // Every bunch kicked over `length` (m along S, mm/c in time) by the forces the engine
  // computes from its selected particles.  A run without an engine skips its space-charge
  // kicks with one warning.  With `share`, particle i of bunch b takes the fraction
  // share(b, i) of the kick (one that has existed for part of the kick's interval).
  void space_charge(Train &beam, double length, const ParticleSelector &selector = ParticleSelector(),
                    const std::function<double(size_t, size_t)> &share = nullptr, double S_lost = unset);

  // The effects' kick on the beam itself: their forces at `step`, summed, applied over
  // `length` (m along S, mm/c in time), then the particles they add appended; then each
  // effect's after_kick on each bunch.
  template <class Step>
  void effects(Train &beam, const std::vector<std::shared_ptr<CollectiveEffect>> &list, const Step &step,
               double length, const ParticleSelector &selector, double S_lost = unset)
  {
    begin(beam, ParticleSelector(), S_lost);
    add(list, beam, step, selector);
    apply(beam, length, ParticleSelector(), S_lost);
    for (const auto &effect : list)
      for (auto &bunch : beam) {
        if constexpr (std::is_same_v<Step, KickAlongS>)
          effect->after_kick(bunch, step.S_mm, step.dS_mm, selector);
        else
          effect->after_kick(bunch, step.dt_mm, selector);
      }
  }

  // The same in three steps, for a holder that shows the effects beams of its own.
  // begin: the particles that the kick acts on (`kicked`: along S the alive ones) and
  // whose coordinates or weight are not finite lost, then an empty sum for the beam.
  void begin(Train &beam, const ParticleSelector &kicked, double S_lost = unset);
  // The effects' forces on `seen` (as many bunches as the beam, each of the beam's bunch's
  // size) summed; an effect whose forces are not one (particles x 3) matrix per bunch ends
  // the run (HLV::EXCEPTION_INVALID after its error line).  Particles returned in a train
  // of another number of bunches are dropped.  The place folds the sum into
  // the beam's (forces(b, local, sum), returning whether it added anything) and puts each
  // added particle where the beam is (particle(q)).
  template <class Step, class Place = InPlace>
  void add(const std::vector<std::shared_ptr<CollectiveEffect>> &list, const Train &seen, const Step &step,
           const ParticleSelector &selector, const Place &place = Place());
  // The summed forces applied to the bunches that any placement touched, the kick of each
  // bunch over `length` restricted to the selected particles (in time; along S the alive
  // ones), then the added particles appended.
  void apply(Train &beam, double length, const ParticleSelector &selector, double S_lost = unset);
  // The particles added by the last kick, per bunch, before apply appends them.
  const Train &added() const { return buffers.added; }

  // Whether a kick acted: kicks may lose particles or add some.
  bool applied() const { return kicked; }

  // Frees what the engine keeps per particle (the buffers are the holder's to free).
  void release_engine_scratch();

  // S_lost of a kick on a beam line: the bunch's S.
  static constexpr double unset = std::numeric_limits<double>::quiet_NaN();

private:
  std::shared_ptr<SpaceCharge> engine;
  Buffers &buffers;
  std::vector<char> touched;   // per bunch
  bool warned = false;
  bool kicked = false;

  void check_shape(const Train &seen) const;
  void fold(size_t b, const MatrixNd &local, const InPlace &);
  template <class Place>
  void fold(size_t b, const MatrixNd &local, const Place &place)
  {
    touched[b] = place.forces(b, local, buffers.sum[b]) || touched[b];
  }
  void append(const Train &returned, const InPlace &);
  template <class Place>
  void append(const Train &returned, const Place &place)
  {
    if (returned.size() != buffers.added.size())
      return;
    for (size_t b = 0; b < returned.size(); ++b) {
      auto &dest = buffers.added[b];
      const size_t first = dest.size();
      dest.append(returned[b].get_particles());
      auto &particles = dest.get_particles();
      for (size_t i = first; i < particles.size(); ++i)
        place.particle(particles[i]);
    }
  }
};

// The effects' forces on `seen`, one effect at a time: each computed, its shape checked,
// then summed as the placement's beam has them; the particles each adds joined in order.
template <class Train>
template <class Step, class Place>
void CollectiveKicks<Train>::add(const std::vector<std::shared_ptr<CollectiveEffect>> &list, const Train &seen,
                                 const Step &step, const ParticleSelector &selector, const Place &place)
{
  if (list.empty())
    return;
  kicked = true;
  auto &forces = buffers.forces;
  auto &local = Place::identity ? buffers.sum : buffers.local;
  if (!Place::identity) {
    local.resize(seen.size());
    for (size_t b = 0; b < seen.size(); ++b)
      clear_sum(local[b], seen[b].size());
  }
  for (const auto &effect : list) {
    Train returned;
    if constexpr (std::is_same_v<Step, KickAlongS>)
      returned = effect->compute_force(forces, seen, step.S_mm, step.dS_mm, selector);
    else
      returned = effect->compute_force(forces, seen, step.dt_mm, selector);
    check_shape(seen);
    for (size_t b = 0; b < seen.size(); ++b)
      add_to_sum(local[b], forces[b]);
    append(returned, place);
  }
  for (size_t b = 0; b < seen.size(); ++b)
    fold(b, local[b], place);
}

extern template class CollectiveKicks<Beam>;
extern template class CollectiveKicks<BeamT>;

// The one warning of a run whose space-charge kicks find no engine.
void warn_no_sc_engine();

