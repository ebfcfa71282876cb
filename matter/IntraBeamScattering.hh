#pragma once
// Intra-beam scattering by Monte Carlo: the Coulomb collisions of the particles of a bunch
// with the bunch itself.  At each kick the bunch is taken at one common time and binned
// on two grids over its bounding box (Nx x Ny x Nz nodes): the number of real particles
// (cloud in cell) and their mean velocity.  Each particle then suffers, in the rest frame
// of the mean flow around it, a sequence of Rutherford deflections against a background
// of the local density at rest: collisions at impact parameters up to b_max (the radius
// of a disc of the area of a cell's transverse face) one by one, their number drawn along
// the path the particle travels in that frame during the step.  The momentum change,
// seen from the laboratory, is the particle's force row over the step.
//
// collisions_per_step K: -1 resolves every collision up to b_max; 0 switches the effect
// off; K > 0 resolves about K per particle and step, those between the reduced impact
// parameter and b_max then acting as a drag with their Coulomb logarithm.  With K = -1 the
// work per particle and step grows as n pi b_max^2 times the path.
//
// The background does not move: the particles do not scatter on each other pairwise, and
// a resolved collision keeps the size of the momentum in the local frame.  Its rates agree
// with the published rates of like-particle collisions (a plasma's temperature
// isotropization, the growth of a coasting beam's momentum spread) to a few percent, for
// the Coulomb logarithm ln(b_max / b_min), b_min = e^2 / (4 pi eps0 3 kT).
//
// A coasting beam is binned around its ring: along z the grid's Nz layers span the
// coasting length with their ends joined, so that the density does not fall at the ends.
//
// Sizes below 2 and K below -1 are refused at construction (the message on the error
// stream, then HLV::ConstructionFailure; RuntimeError in Python).  An axis along which the
// selected particles have no extent (a flat beam) is binned in a single layer whose
// thickness is the mean node spacing of the other axes.  Neutral particles, isolated ones
// (their cell holds less than their own weight), particles at rest in the local frame and
// those whose smallest deflection would exceed pi/4 get zero rows.  The effect adds no
// particles.  Forces MeV/m; steps dS_mm [mm] along S, dt_mm [mm/c] in time.
#include "core/EffectRng.hh"
#include "core/StaticVector.hh"
#include "element/CollectiveEffect.hh"
#include "src-numtools/TMesh3d.hh"

#include <cstddef>
#include <memory>
#include <vector>

class IntraBeamScattering : public CollectiveEffect {
public:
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
  static StaticVector<3> collisions(StaticVector<3> q, double path, double lambda, double s_min,
                                    EffectRng::Stream &g);

#ifndef SWIG
  // Seconds the last call spent binning the bunch (serial) and colliding (parallel).
  struct Timings {
    double binning = 0.0, collisions = 0.0;
  };
  const Timings &get_timings() const { return timings; }
#endif

private:
  size_t Nx, Ny, Nz;
  int collisions_per_step;

  // Scratch of one call: the selected particles at the common time (lab, mm and c) and
  // their grids.
  std::vector<StaticVector<3>> positions, betas;
  std::vector<char> selected;
  TMesh3d_LINT<double> density_grid;
  TMesh3d_LINT<StaticVector<3>> velocity_grid;
  StaticVector<3> origin, size, step;   // mm: the box's lower corner, extent, node spacing
  double coasting = 0.0;                // mm: the bunch's coasting length, 0 for a bunch
  double cell_volume = 0.0;             // mm^3
  double b_max = 0.0;                   // m
  EffectRng rng;
  Timings timings;

  template <class Bunch>
  Bunch compute_force_(MatrixNd &F, const Bunch &bunch, double step, const ParticleSelector &selector);
  template <class Bunch>
  void take_at_common_time(const Bunch &bunch, const ParticleSelector &selector);
  template <class Bunch>
  bool create_grids(const Bunch &bunch);
  // The fractional node indices of a position; false outside the box.
  bool node_index(const StaticVector<3> &r, StaticVector<3> &index) const;
  template <class Grid, class T>
  void deposit(Grid &grid, const StaticVector<3> &index, const T &value) const;
  template <class Grid>
  typename Grid::value_type sample(const Grid &grid, const StaticVector<3> &index) const;
  template <class P>
  StaticVector<3> scatter(const P &p, size_t i, double step, EffectRng::Stream &g) const;
};
