#pragma once
// Intra-beam scattering by Monte Carlo: the Coulomb collisions of the particles of a bunch
// with each other, drawn as binary collisions between pairs of particles of the same cell.
// At each kick the bunch is taken at one common time and its charged particles are sorted
// into the cells of a grid over their bounding box (Nx x Ny x Nz nodes, the cells between
// them).  The particles of a cell are paired at random (the first three of an odd count
// collide pairwise, each pair at half the density: Takizuka and Abe), and each pair stands
// for the collisions of either partner with the cell's other particles over the step.
//
// A pair collides in its centre-of-momentum frame: its relative momentum q is turned, not
// changed in size, and both partners get opposite changes there, so the pair keeps its
// momentum and energy exactly.  The rate is counted in the rest frame of the cell's mean
// flow: with n the density of the cell's other particles and v the pair's relative speed,
// the collisions at impact parameters b <= b_max (the radius of a disc of the area of a
// cell's transverse face) come at n pi b_max^2 v per unit of c t, each a Rutherford
// deflection tan(theta/2) = b_90 / b, b_90 = e^2 / (4 pi eps0 mu v^2) (mu the reduced mass)
// and b uniform over the disc.  The Coulomb logarithm that results is that of the pair's own
// relative speed, the moments of Rutherford's law up to b_max: the exchange of heat between
// the planes goes as (1/2) [ln(1 + L^2) - L^2/(1 + L^2)], L = b_max / b_90, that is
// ln(b_max / b_90) - 1/2 for distant cut-offs.
//
// Each particle's row is the force that the element's kick over the step turns into the
// particle's change, to rounding, so that the kick keeps the pairs' momentum and energy
// too.  Along S the kick applies a force over the flight time of the acceleration it gives,
// not over dS / beta_z: rows of dP / (dS / beta_z) would lose some dP^2 / P of energy per
// pair (Particle::force_for_momentum_change).
//
// A pair's collisions stand for those of either partner with many others only while they
// turn its relative momentum little: a step in which the typical pair of the densest cell
// would collect more than 0.005 in 1 - cos theta is cut into sub-steps, with fresh pairs in
// each, up to 100 of them.  In a longer step still, the pairs' relative momenta end it
// nearer to random directions, and less heat is exchanged than Landau's rate gives.
//
// Particles of unequal weights N collide as if every other particle of the cell had the
// heavier partner's weight, and each takes its change with the chance of the other's weight
// over the heavier one's (Nanbu and Yonemura): momentum and energy are then kept on average;
// with equal weights, exactly.
//
// A coasting beam is binned around its ring: along z the grid's Nz layers span the
// coasting length with their ends joined.
//
// An axis along which the particles have no extent (a flat beam) is binned in a single
// layer whose thickness is the mean node spacing of the other axes.  Neutral particles,
// particles of no weight, particles with non-finite coordinates and those alone in their
// cell get zero rows.  The effect adds no particles.  A long kick asks for an interruption
// (Ctrl-C) between batches of collisions.  Forces MeV/m; steps dS_mm [mm] along S, dt_mm
// [mm/c] in time.
#include "core/EffectRng.hh"
#include "core/StaticVector.hh"
#include "element/CollectiveEffect.hh"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class IntraBeamScattering : public CollectiveEffect {
public:
  // Nx, Ny, Nz: the grid's nodes along x, y, z, at least 2 each (the cells lie between
  // them; the largest impact parameter, b_max, is the radius of a disc of the area of a
  // cell's transverse face).
  // collisions_per_step K: how many collisions, about, each pair resolves one by one in a
  // step, those of the largest angles (b below the radius that holds K partners); the
  // others, of small angles, are lumped into one deflection whose distribution is that of
  // many small ones (Nanbu: <cos chi> = exp(-s), s the sum of their 1 - cos theta).  Both
  // modes draw drag and diffusion from the same collisions; a smaller K costs less.
  // K = -1 (the default) resolves every collision up to b_max, 0 switches the effect off.
  // Either way no pair resolves more than 10^4 collisions on average in one step: beyond
  // that they are lumped, which is their sum to the accuracy of the central limit, and
  // bounds the work of a kick whatever the density and the step.  Sizes below 2 and K
  // below -1 are refused (the message on the error stream, then HLV::ConstructionFailure).
  explicit IntraBeamScattering(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, int collisions_per_step = -1);
  std::shared_ptr<CollectiveEffect> clone() const override;

#ifndef SWIG
  using CollectiveEffect::compute_force;
#endif
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm, const ParticleSelector &selector) override;

  // v turned by theta about itself, at the azimuth phi: |v| R (cos theta, sin theta cos phi,
  // sin theta sin phi), R the smallest rotation carrying x onto v's direction (a half turn
  // about (0, 1, -1)/sqrt 2 for -x); the zero vector for v = 0.
  static StaticVector<3> collision(const StaticVector<3> &v, double theta, double phi);

#ifndef SWIG
  // Seconds the last call spent binning and pairing the bunch and colliding the pairs.
  struct Timings {
    double binning = 0.0, collisions = 0.0;
  };
  const Timings &get_timings() const { return timings; }
#endif

private:
  size_t Nx, Ny, Nz;
  int collisions_per_step;

  // A colliding particle: its lab momentum at the start of the step and the change it has
  // had so far [MeV/c], its mass [MeV/c^2], charge [e], weight and index in the bunch.
  struct Collider {
    StaticVector<3> P, dP;
    double mass, Q, N;
    size_t index;
  };
  // One pair, or the three pairs of a triplet (c != none), of one cell: places in colliders.
  struct Job {
    size_t a, b, c;
    double density;   // 1/m^3 per unit weight of a partner, in the cell's rest frame
    double path;      // m: c times the step's duration in the cell's rest frame
  };
  static constexpr size_t none = static_cast<size_t>(-1);
  struct CellRate {
    double density, path;   // of a pair of the cell, as in Job
    double expected;        // collisions up to b_max over the step, the mean of its pairs
  };
  // Two particles as they meet: their centre of momentum and rate.
  struct Encounter {
    StaticVector<3> beta;    // the centre's velocity in the lab [c]
    StaticVector<3> q;       // the first particle's momentum there [MeV/c]
    double q_norm, speed;    // |q|, their relative speed [c]
    double b90;              // m: the impact parameter of a deflection by pi/2
    double heavier;          // the larger weight
    double crossed;          // partners per unit area [1/m^2] swept over the path
    double expected;         // collisions expected up to b_max
  };

  // Scratch of one call: the particles at the common time, sorted by cell, their pairs and
  // the batches of pairs collided between two interruption checks.
  std::vector<StaticVector<3>> positions;   // mm, lab
  std::vector<double> flight;               // mm: c dt of each particle's step, 0 when it takes no part
  struct Entry {
    std::array<uint64_t, 3> cell;   // z, y, x
    size_t index;
  };
  std::vector<Entry> entries;             // the colliding particles, sorted by cell
  std::vector<Collider> colliders;        // the same, in the order of their pairs
  std::vector<size_t> cell_begin;         // into colliders: the first of each occupied cell, then the end
  std::vector<size_t> first_job;          // of each occupied cell
  std::vector<CellRate> cell_rates;       // of each occupied cell
  std::vector<double> cell_turns;         // of each occupied cell: a typical pair's turn over the step
  std::vector<Job> jobs;
  std::vector<size_t> batch_begin;        // into jobs, then the end
  size_t substeps = 1;
  bool along_S = true;                  // the bunch is a Bunch6d (steps dS), else a Bunch6dT (steps dt)
  StaticVector<3> origin, size, step;   // mm: the box's lower corner, extent, node spacing
  double coasting = 0.0;                // mm: the bunch's coasting length, 0 for a bunch
  double cell_volume = 0.0;             // mm^3
  double b_max = 0.0;                   // m
  EffectRng rng;
  Timings timings;

  template <class Bunch>
  Bunch compute_force_(MatrixNd &F, const Bunch &bunch, double step, const ParticleSelector &selector);
  double flight_time(double step_mm, const StaticVector<3> &beta) const;
  double resolved_limit() const;
  template <class Bunch>
  size_t take_at_common_time(const Bunch &bunch, const ParticleSelector &selector, double step);
  template <class Bunch>
  bool create_cells(const Bunch &bunch, size_t colliding);
  void cell_of(const StaticVector<3> &r, std::array<uint64_t, 3> &cell) const;
  CellRate cell_rate(size_t cell, double step_mm) const;
  void pair_cell(size_t cell, bool survey, EffectRng::Stream &g);
  void pair_all(size_t nthreads, bool survey);
  void make_batches();
  Encounter encounter(const Collider &one, const Collider &two, double density, double path) const;
  void collide(Collider &one, Collider &two, double density, double path, EffectRng::Stream &g) const;
  void collide_all(size_t nthreads);
};
