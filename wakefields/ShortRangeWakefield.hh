#pragma once
// The short-range wakes of a periodic accelerating structure, from the fits of the
// single-cell wakes in its iris radius a, gap g and period L [m]:
//   w_long(s)   = Z0 c / (pi a^2) exp(-sqrt(s / s0))                [V/pC/m], halved at s = 0
//   w_transv(s) = 4 Z0 c s1 / (pi a^4) (1 - (1 + x) e^-x) / 1000   [V/pC/m/mm], x = sqrt(s / s1)
// with s0 = -0.41 a^1.8 g^1.6 / L^2.4 and s1 = -0.169 a^1.79 g^0.38 / L^1.17 (stored
// negative: s / s0 >= 0 behind the source).  Both are 0 ahead of the source.
//
// A tapered structure (the vector form: first and last values of a, g, L over ncells
// cells) takes, at each kick, the geometry interpolated at the kick's fraction
// f = S / length of its element (for a Bunch6dT, the mean Z of the selected particles), f
// kept within [0, 1], and the transverse offset of the cell there, which is taken off the
// source dipoles.  scatter_cells(dx, dy) gives the cells uniform random offsets [mm] of
// full widths dx and dy.  A tapered structure needs its element: without one it throws
// std::logic_error "the element associated with this collective effect no longer exists".
//
// Each bunch of a train feels its own wake only; a lone particle its own wake at s = 0.
// Refused (error line, then HLV::ConstructionFailure; Python: RuntimeError): a, g or L
// not a positive finite number (they would turn every force into NaN and lose the beam),
// vectors with fewer than two values, zero cells.
#include "wakefields/BinnedWake.hh"

#include <algorithm>
#include <vector>

class ShortRangeWakefield : public BinnedWake {
public:
  explicit ShortRangeWakefield(double a = 1.0, double g = 1.0, double L = 1.0);
  ShortRangeWakefield(const VectorNd &a, const VectorNd &g, const VectorNd &L, size_t ncells);

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<ShortRangeWakefield>(*this); }

  double w_long(double s) const override;
  double w_transv(double s) const override;

  // Offsets of the cells: horizontal ones first, each (u - 1/2) dx with u uniform in
  // [0, 1) from the global generator, then the vertical ones.
  void scatter_cells(double dx, double dy);

  using BinnedWake::compute_force;
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;

#ifndef SWIG
protected:
  // Roots of s / s0 and s / s1 at the source; beyond, exponentials of those roots.
  WakeShape wake_shape() const override
  {
    WakeShape shape;
    shape.near = std::min(-s0, -s1);
    return shape;
  }
#endif

private:
  double a_ends[2] = {1.0, 1.0}, g_ends[2] = {1.0, 1.0}, L_ends[2] = {1.0, 1.0};
  size_t ncells = 1;
  std::vector<double> cell_dx, cell_dy;
  // The fit of the geometry in use.
  double a_sq = 1.0, s0 = -0.41, s1 = -0.169, s1_over_a4 = -0.169;

  void set_geometry(double a, double g, double L);
  // The cell at the element fraction f, after setting the geometry there.
  size_t place(double f);
  template <typename BUNCH>
  BUNCH compute_force_(MatrixNd &F, const BUNCH &bunch, double S_mm, const ParticleSelector &selector);
};
