#pragma once
// The crossing of one bunch with the laser pulses that meet it (the tracking of
// LaserBeam): the laser as tracking sees it, the per-thread state of a crossing and the
// crossing itself, cut into steps along z in which every particle scatters laser photons.
//
// Lengths in mm and times in mm/c inside, unless a name says m.
#include "beam/Bunch6d.hh"
#include "core/EffectRng.hh"
#include "element/InterruptibleBlocks.hh"
#include "laser/Compton.hh"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

class LaserBeam;

// What keeps a crossing answering Ctrl-C, however much work a particle's step makes: each
// thread counts its work (particle steps, events), and after every steps_per_check units
// the calling thread asks for an interruption; once one has come, or another thread has
// failed, every thread leaves its work where it is.
struct CrossingStop {
  InterruptionGate gate;
  std::atomic<bool> failed{false};
  bool stopped() const { return gate.closed() || failed.load(std::memory_order_relaxed); }
};

class CrossingPace {
public:
  // What an event counts for, in particle steps: it costs some ten of them (a boost each
  // way, often a root solve), so a check comes every few thousand events, a few
  // milliseconds.
  static constexpr size_t event_work = 64;
  CrossingPace(CrossingStop &stop, size_t thread) : stop(stop), thread(thread) {}
  // After `units` more of work: false when the crossing is to stop (then for good).  On
  // the calling thread an interruption throws TrackingInterrupted.
  bool go_on(size_t units);

private:
  CrossingStop &stop;
  const size_t thread;
  size_t work = 0;
  bool halted = false;
};

// A crossing runs the bunch in blocks of particles_per_block particles, handed to the
// threads as they come free.  What the events of a block draw on: the block's own
// generator and photon list (so that a run repeats bit for bit for a given seed, on any
// number of threads), the root finder of the thread running it and the thread's pace.
struct laser_thread_state {
  EffectRng::Stream &rng;
  ComptonSolver &solver;
  std::vector<Particle> &photons;   // in the order of their events
  CrossingPace &pace;
};

// The generators, solvers and photon lists of an element's crossings, kept from crossing
// to crossing so that a crossing allocates nothing once they have grown.
class LaserWorkspace {
public:
  static constexpr size_t particles_per_block = 2048;
  // The peak memory [bytes] that a photon stored by a crossing takes, as measured (peak
  // resident memory over photons stored, 280 to 285 bytes in runs of 2.6e5 to 3.7e7
  // photons): the photon in its block's list, grown by doubling, and its copy in the bunch.
  static constexpr double bytes_per_photon = 2.2 * sizeof(Particle);
  // Particle steps a thread takes between two looks for an interruption, each step
  // counted once per pulse that meets the bunch (a step looks at every one) and each
  // event as CrossingPace::event_work steps: a few milliseconds of work, so that Ctrl-C
  // stops a crossing of any step count, train and yield at once.
  static constexpr size_t steps_per_check = size_t(1) << 18;
  // Fresh generators for `blocks` blocks (seeded in block order from the global engine),
  // a place for a solver per thread, every photon list empty.
  void prepare(size_t blocks, size_t nthreads);
  // The solver of a thread, made on its first use by that thread: each then lies in its
  // thread's own memory, not on a cache line that another thread's solver writes at every
  // iteration.
  ComptonSolver &solver(size_t thread);
  EffectRng rng;                                  // per block
  std::vector<std::unique_ptr<ComptonSolver>> solvers;   // per thread
  std::vector<std::vector<Particle>> photons;     // per block
  std::vector<double> pulses;   // mm/c: the times of the pulses that meet the bunch
};

// A laser photon at a point: the photon density [1/mm^3] and one photon's four-momentum
// [MeV] along the local direction of propagation.
struct LocalPhoton {
  double density;
  FourVector k;
};

// The laser's settings as tracking uses them, derived once per call.
struct LaserGeometry {
  double E_L;              // MeV, one laser photon
  double N_gamma;          // photons per pulse
  double L_p;              // mm, rms or half length of a pulse
  bool flat_pulse;         // flat-top longitudinal profile
  double Rx, Ry;           // mm, at the waist (negative: flat-top ellipse)
  double zRx, zRy;         // mm, Rayleigh lengths (laser_rayleigh_length)
  bool flat_spot;
  StaticVector<3> X_L;     // mm, the laser point: the focus, where the spot is smallest
  StaticVector<3> d, u1, u2;   // the direction and a right-handed orthonormal frame across it
  double P, lambda_e;      // NaN: unpolarised
  size_t K;                // weighted events per particle and step
  double Nmin;
  double length;           // m, of the element
  // What the hot loop multiplies by: the reach of a pulse along its axis from its centre
  // [mm], and inverse Rayleigh lengths and spot sizes squared.
  double zeta_cut, inv_zRx, inv_zRy, inv_Rx2, inv_Ry2;

  explicit LaserGeometry(const LaserBeam &laser);
  // Whether pulses of this laser can scatter anything at all.
  bool interacts() const;
  // The photons of the pulse whose centre passes X_L at t_i, at the point r at time t;
  // false where the pulse has none (beyond 5 spot sizes or 5 pulse lengths).  The spot
  // size and the wave fronts' curvature follow from the distance to the focus along the
  // axis, the longitudinal profile from the distance to the pulse centre.
  bool local_photon(const StaticVector<3> &r, double t, double t_i, LocalPhoton &out) const;
  // The most scatterings per mm of z [1/mm] that an alive massive particle of the bunch,
  // at the element's entrance, can meet on its straight path through the pulses whose
  // centres pass the focus at the times `pulses`: its own cross-section and flux at the
  // highest photon density on the laser axis that a path of the bunch comes to, the
  // spot's widening away from the focus included.  0 for a bunch with none.
  double peak_scattering_rate(const Bunch6d &bunch, const std::vector<double> &pulses) const;
};

// The photons in a pulse of `pulse_energy` [mJ] at `wavelength` [nm]; infinite where the
// count lies beyond the largest double.
double laser_photons_per_pulse(double pulse_energy, double wavelength);
// The pulse energy [mJ] of that many photons at `wavelength` [nm].
double laser_pulse_energy(double photons, double wavelength);
// The Rayleigh length [mm] of a spot of size R [mm] (rms of a Gaussian; negative, the
// semi-axis of a flat top) and beam quality M2 at `wavelength` [nm]: 4 pi sigma^2 /
// (M2 lambda), sigma the rms of the intensity across (R, or |R| / 2 for a flat top),
// over which the spot's rms grows by sqrt(2) from the waist.
double laser_rayleigh_length(double R, double M2, double wavelength);
// The beam quality M2 that gives the Rayleigh length zR [mm] to the spot R [mm].
double laser_beam_quality(double R, double zR, double wavelength);

// The photons a crossing is expected to store.
struct ExpectedPhotons {
  double stored;            // as the crossing is set
  double event_by_event;    // by the same crossing drawn event by event
};

// One passage of a bunch through the element, with the pulses at the times `pulses`
// acting in the same steps: the bunch drifts to z_start, takes nsteps steps of dz each,
// drifts on to the exit, and receives the scattered photons at its end.  Ctrl-C stops
// it (TrackingInterrupted) within a few milliseconds of work, leaving the bunch part way;
// so does a failure (memory running out), which passes as it is.  Either way the photon
// lists of the workspace are let go.
class LaserCrossing {
public:
  LaserCrossing(const LaserGeometry &laser, LaserWorkspace &work, size_t nthreads, double z_start, double dz);
  void run(Bunch6d &bunch, size_t nsteps);
  // What run(bunch, nsteps) is expected to store: the expected events of the particles,
  // each on its straight path as it enters (the recoil left out), in the steps in which it
  // is within a pulse's reach; of up to estimate_particles particles spread evenly over
  // the bunch, through up to estimate_points of those steps each, scaled to the whole.
  ExpectedPhotons expected_photons(const Bunch6d &bunch, size_t nsteps) const;
  static constexpr size_t estimate_particles = 256, estimate_points = 64;

private:
  // The point in the middle of a particle's step.
  struct Midpoint {
    StaticVector<3> r;
    double t;
  };

  const LaserGeometry &laser;
  LaserWorkspace &work;
  const size_t nthreads;
  const double z_start, dz, dz_m;

  // Steps [j0, j1) of the particles [i0, i1), one particle after the other.
  void laser_interaction_step(laser_thread_state &state, Particle *particles, size_t i0, size_t i1, size_t j0,
                              size_t j1);
  // The scattering of one alive massive particle in the step starting at z, which it
  // crosses in 2 half_dt [mm/c]; true when its momentum changed.
  bool scatter(Particle &p, double z, double half_dt, laser_thread_state &state) const;
  // The events of the particle record `rec` in the photons of one pulse; true when any.
  bool interact(ComptonRecord &rec, const Particle &p, const LocalPhoton &photon, const Midpoint &m,
                laser_thread_state &state) const;
  bool weighted_events(ComptonRecord &rec, const Particle &p, const FourVector &k, double Ps, const Midpoint &m,
                       laser_thread_state &state) const;
  // mm: the mean distance along z between events, +inf when the particle cannot scatter.
  double free_path(const ComptonRecord &rec, const Particle &p, const LocalPhoton &photon) const;
  void store_photon(const ComptonRecord &photon, double weight, const Midpoint &m, const Particle &parent,
                    std::vector<Particle> &out) const;
  void join_photons(Bunch6d &bunch, size_t blocks) const;
  // The expected photons of one particle in the pulse t_i, from up to `points` of its steps.
  void add_expected_photons(const Particle &p, double t_i, size_t nsteps, size_t points,
                            ExpectedPhotons &sum) const;
};
