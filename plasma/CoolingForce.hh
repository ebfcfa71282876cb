#pragma once
// The velocity dependence of the friction force that a cold, drifting electron gas exerts
// on an ion, for one pair of electron velocity spreads sigma_perp (transverse) and
// sigma_par (longitudinal), in units of c.  Three models, each a function of the ion's
// velocity relative to the electrons split into a transverse magnitude v_perp >= 0 and a
// signed longitudinal v_par (units of c), each giving (F_perp, F_par) in units of c^-2
// (the shape of a Coulomb field, 1/v^2):
//   unmagnetized              electrons Gaussian in all three directions, the average of
//                             u/|u|^3 over the relative velocity u;
//   magnetized intermediate   only the electrons' longitudinal velocities count (their
//                             transverse motion is bound to the guiding field), u/|u|^3;
//   magnetized large          the same electrons, (u_perp (u_perp^2 - u_par^2)/(2|u|^5),
//                             u_perp^2 u_par/|u|^5).
// Each model is tabulated on an 80 x 160 grid (v_perp from 0 to V, v_par from -V to V;
// V = 10 max(sigma_perp, sigma_par) for the unmagnetized model, 10 sigma_par for the
// magnetized ones) and read by bilinear interpolation inside the grid and by the analytic
// large-velocity form (the kernel of electrons at rest) outside it.
//
// The unmagnetized table holds the Gaussian average itself (a one-dimensional integral,
// see CoolingForce.cpp), exact to rounding.  Its force bends on the scale of each spread
// along its own axis (along the axis it rises like erf(v_par/(sqrt2 sigma_par)) and falls
// over sigma_perp, whatever the ratio of the two), so each axis of its grid places its
// nodes by its own spread: dense near 0, of a fixed relative spacing far out (see Axis).
//
// The magnetized tables average their kernels over a fixed quasi-random sample of
// longitudinal electron velocities (Halton points through the inverse normal
// distribution), on a uniform grid.  Close encounters, whose kernel exceeds
// 100/min(sigma)^2 in some component, are left out of their averages (their models
// diverge without the cut); an entry that keeps no sample takes the analytic form.  The
// electrons' velocities are symmetric along the axis, so these tables keep the part of
// the sample's average that has that symmetry (F_par odd in v_par, F_perp even), as the
// unmagnetized one has it by itself: an ion at rest among the electrons feels no force
// along them, and the sample's imbalance does not shift the zero of the force.
//
// The tables are the same bits for every call and every thread count: each entry is
// computed alone (a magnetized one as a compensated sum over the sample in sample order),
// whichever thread computes it.  The evaluations only read the object and may run on any
// number of threads at once.
#include "core/StaticVector.hh"
#include "src-numtools/TMesh2d.hh"

#include <cstddef>

class CoolingForce {
public:
  // The nodes of one axis of a grid, `first` and `last` exact.  Node i lies at
  // map^-1((i - origin) step), origin being the fractional index of v = 0, with
  //   map(v) = v                   (scale 0): uniform nodes, `step` apart [c];
  //   map(v) = asinh(v/scale)      (scale > 0): spacing of about scale step near 0 and of
  //                                a fraction `step` of v far out.
  // An axis over [-V, V] has its nodes in mirror pairs and v = 0 half-way between the two
  // middle ones.
  struct Axis {
    double first = 0.0, last = 0.0;
    double scale = 0.0;    // c
    double step = 0.0;     // of map(v)
    double origin = 0.0;
    size_t nodes = 0;

    static Axis uniform(double first, double last, size_t nodes);
    static Axis mapped(double first, double last, double scale, size_t nodes);
    double node(size_t i) const;
    // The fractional index of v, for v from first to last.
    double index(double v) const;
  };
  struct Grid {
    Axis v_perp, v_par;
  };
  using Table = TMesh2d_LINT<StaticVector<2>>;   // row i: v_perp node i; column j: v_par node j

  static constexpr size_t rows = 80, columns = 160;
  static constexpr size_t default_samples = 100000;

  // Three 4 x 4 tables of zero pairs; every number 0.
  CoolingForce() = default;

  // Builds the grids and the three tables for the spreads [c], replacing any earlier
  // content; says so on the info stream ("pre-computing the cooling force... done!") and
  // writes the table dumps when HALVETRA_DEBUG is set.  `samples`: the size of the electron
  // velocity sample of the magnetized tables (fewer than the default give noisier tables,
  // faster).  Ctrl-C stops the build (TrackingInterrupted), the tables then incomplete.
  void init_cooling_force(double D_ele_r, double D_ele_l, size_t samples = default_samples);

  // (F_perp, F_par) [c^-2] at (v_perp, v_par) [c]; a NaN argument gives NaN.
  StaticVector<2> cooling_force_unmagnetized(double v_perp, double v_par) const;
  StaticVector<2> cooling_force_magnetized_intermediate(double v_perp, double v_par) const;
  StaticVector<2> cooling_force_magnetized_large(double v_perp, double v_par) const;

  // The forms used outside the grids: electrons at rest.  (0, 0) at v_perp = v_par = 0.
  static StaticVector<2> coulomb_form(double v_perp, double v_par);
  static StaticVector<2> magnetized_large_form(double v_perp, double v_par);

  double get_D_ele_r() const { return D_ele_r; }
  double get_D_ele_l() const { return D_ele_l; }
  const Grid &get_grid_unmagnetized() const { return grid_unmagnetized; }
  const Grid &get_grid_magnetized() const { return grid_magnetized; }
  const Table &get_table_unmagnetized() const { return table_unmagnetized; }
  const Table &get_table_magnetized_intermediate() const { return table_magnetized_intermediate; }
  const Table &get_table_magnetized_large() const { return table_magnetized_large; }

private:
  void write_dumps() const;
  // Replaces every entry by the part of the averages that is even (F_perp) or odd (F_par)
  // in v_par, from the entries at mirrored v_par nodes.
  static void keep_mirror_symmetry(Table &table);

  Table table_unmagnetized;
  Grid grid_unmagnetized;
  Table table_magnetized_intermediate;
  Table table_magnetized_large;
  Grid grid_magnetized;
  double D_ele_r = 0.0;
  double D_ele_l = 0.0;
};

#ifndef SWIG
// The magnetized table builds, one block of columns of one row at a time
// (plasma/CoolingForce_blocks.cpp).
namespace cooling_force_kernels {

// The electrons' longitudinal velocities [c] and the acceptance limit.
struct Sample {
  const double *vz;
  size_t n;
  double c_max;
};

constexpr size_t block_columns = 32;

// Entries of both magnetized tables at v_perp for the block_columns values v_par.
void magnetized_block(const Sample &e, double v_perp, const double *v_par, StaticVector<2> *intermediate,
                      StaticVector<2> *large);

} // namespace cooling_force_kernels
#endif
