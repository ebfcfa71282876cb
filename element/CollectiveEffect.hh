#pragma once
// Effects that act on a bunch as a whole and are applied as kicks at scheduled steps:
// wakes, beam loading, scattering, radiation, user effects.  An element stores clones of
// its effects and binds each to itself; the effect reaches its element only through a
// weak reference, which may be empty or expired (lock_owner()).
//
// Force matrices have one row per particle of the bunch (all of them, in order) and three
// columns [MeV/m]; rows of particles the selector leaves out are zero.  The bunches
// returned carry particles the effect adds to the beam (usually none).  Whoever applies
// the effects (an element along S, a lattice between its elements, a volume in time) does
// so through one seam, element/CollectiveKicks.hh, which checks the shapes, sums the
// forces and appends the added particles alike in both domains.
//
// Writing an effect: its physics is written once, as a member template over the bunch
// kind, and the two per-bunch forms forward to it:
//
//   class MyEffect : public CollectiveEffect {
//   public:
//     Bunch6d compute_force(MatrixNd &F, const Bunch6d &b, double S_mm, double dS_mm,
//                           const ParticleSelector &sel) override
//     { return compute_force_(F, b, dS_mm, sel); }
//     Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &b, double dt_mm,
//                            const ParticleSelector &sel) override
//     { return compute_force_(F, b, dt_mm, sel); }
//   private:
//     // step: dS_mm along S, dt_mm in time; what differs between the domains (the length
//     // a particle travels over the step, its longitudinal coordinate) is asked of small
//     // overloads for Particle and ParticleT.
//     template <class BUNCH> BUNCH compute_force_(MatrixNd &F, const BUNCH &b, double step,
//                                                 const ParticleSelector &sel);
//   };
//
// The per-particle parts of the template read a particle through what both particle kinds
// offer (mass, Q, N, get_Px_Py_Pz(), get_total_energy(), is_valid()).  Work over the
// particles goes through parallel_for with the run's thread count; random draws through
// EffectRng (core/EffectRng.hh), one generator per chunk.
#include "beam/Beam.hh"
#include "beam/BeamT.hh"
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "beam/ParticleSelector.hh"
#include "core/MatrixNd.hh"

#include <cstddef>
#include <memory>
#include <utility>
#include <valarray>

class Element;

// One tracking run as the effects of its beam line see it: an element's run along S, a
// lattice's run (the lattice's own effects), a volume's run in time.  Told to every effect
// the run may apply, once at its start and once at its end.
struct CollectiveRun {
  enum Domain { ALONG_S, IN_TIME };
  Domain domain = ALONG_S;
  size_t nthreads = 1;   // the run's thread count, read once at its start (at least 1)
  double length = 0.0;   // m: the length of the element or beam line the run crosses
  bool backward = false;
};

class CollectiveEffect {
public:
  std::weak_ptr<Element> element;   // the owner

  virtual std::shared_ptr<CollectiveEffect> clone() const = 0;
  virtual ~CollectiveEffect() = default;

  // Whole beams: one force matrix per bunch in F (its old contents discarded) and a beam
  // of as many bunches.  The base forms run the bunch forms bunch by bunch.
  virtual Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                             const ParticleSelector &selector = ParticleSelector());
  virtual BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm,
                              const ParticleSelector &selector = ParticleSelector());
  // One bunch: the form every effect implements.
  virtual Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                                const ParticleSelector &selector = ParticleSelector()) = 0;
  virtual Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                                 const ParticleSelector &selector = ParticleSelector()) = 0;
  // The script forms: forces and added particles together, alive particles selected.
  virtual std::pair<MatrixNd, Bunch6d> compute_force(const Bunch6d &bunch, double S_mm, double dS_mm);
  virtual std::pair<MatrixNd, Bunch6dT> compute_force(const Bunch6dT &bunch, double dt_mm);

#ifndef SWIG
  // Called once at the start and once at the end of every tracking run that may apply the
  // effect, the end also when the run stops on a failure or an interruption (never with
  // an exception of its own: end_run must not throw).  What an effect prepares per run
  // (kernel tables, a reference time, a state to advance) it does here, not at its first
  // kick.  The defaults do nothing.
  virtual void begin_run(const CollectiveRun &) {}
  virtual void end_run(const CollectiveRun &) noexcept {}

  // What a force cannot do (turn a radiating particle's spin), done on the beam itself:
  // called by the seam right after it applied a kick that showed the effects the beam
  // itself (an element's or a lattice's run along S), once per bunch, with the kicked
  // bunch, the kick's position S_mm and length dS_mm [mm] (in time its length dt_mm
  // [mm/c]) and the selector the forces were computed for.  compute_force only reads its
  // bunch; a volume shows its effects copies and turns the spins itself.  The defaults do
  // nothing.
  virtual void after_kick(Bunch6d &, double /*S_mm*/, double /*dS_mm*/, const ParticleSelector &) {}
  virtual void after_kick(Bunch6dT &, double /*dt_mm*/, const ParticleSelector &) {}

protected:
  // The owner, held for the caller's use; throws std::logic_error "the element associated
  // with this collective effect no longer exists" when the effect was never attached or its
  // element is gone.
  std::shared_ptr<Element> lock_owner() const;
#endif
};
