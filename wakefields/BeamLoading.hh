#pragma once
// Beam loading of an accelerating structure of Ncells equal cells: the gradient that a
// beam takes out of a travelling-wave structure (group velocity vg > 0 everywhere) or a
// standing-wave one (vg = 0 everywhere).  The structure is described by three profiles
// from its entrance to its exit, each node values spread evenly over its length: the
// quality factor Q, the shunt impedance over Q per metre R/Q [Ohm/m, R = V^2/P per metre]
// and vg [c]; they are resampled on a mesh of 5 points per cell (step h = Lcell / 5 mm,
// also the time step in mm/c).  The gradient G [V/m] obeys the energy balance
//     dG/dt + vg dG/dz = (vg (R/Q)'/(2 R/Q) - vg'/2 - k/(2 Q)) G - (k R/Q / 2) I,
// t in mm/c, z in mm, k = 2 pi f / c [rad/mm], I the beam current [A].
//
// The force on a particle of charge Q [e] is longitudinal, the sum of
//   - the steady beam-loaded gradient G_steady at its position, Q G_steady cos(k dt), dt
//     [mm/c] its arrival time after its bunch's mean arrival time (when the effect holds a
//     steady state: the constructor with a beam);
//   - while the structure fills (set_unloaded_gradient, set_early_injection), the part of
//     the field its RF element applies in full that is not there yet: |Q| (G_unloaded(z,
//     t) - G_unloaded_flat(z)) cos(k dt), which lowers the gain of either charge sign;
//   - the short-range wake of its own bunch (enable_short_range / disable_short_range) and,
//     without a steady state, the wakes of the bunches ahead of it in a train.
// Times are counted from the first selected particle of the first kick of each tracking
// run (along S its time; in time the bunch's).  Forces in MeV/m; positions in the element
// are taken along S from the kick position, in time from each particle's Z.
//
// Refused arguments write their message to the error stream and raise (a constructor makes
// no object; Python: RuntimeError carrying the message); a refused solver or setter
// changes nothing.
#include "element/CollectiveEffect.hh"
#include "src-numtools/TMesh1d.hh"
#include "src-numtools/TMesh2d.hh"

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

class RF_Field;

// The short-range wake: a bunch's charge is binned along it (nbins bins) and convolved
// with the wake table get_wake_function() [V/m per pC], node m at m h behind a charge,
// read linearly between nodes.  Node 0 holds half of what a charge leaves right behind
// it, the share it feels itself, and is read so at s = 0 only: any distance behind a
// charge reads the whole of it (twice node 0), falling linearly to node 1 at h; beyond
// the last node its value holds.  The linear reading lies below the cosine it samples, so
// that a bunch spread over +-1 to +-20 mm/c loses 0.41-1.55 % less to its own wake than
// the pair-by-pair sum with cells of 2 pi/3, 0.61-3.33 % less with cells of pi and
// 0.30-0.92 % less with cells of pi/2.
class BeamLoading : public CollectiveEffect {
public:
  // frequency [Hz], phase_advance [rad per cell], Q, r_Q [Ohm/m], vg [c]; nbins, the bins
  // along a bunch of its short-range wake, is raised to 2^p - 1 (0 stays 0).
  BeamLoading(size_t Ncells, double frequency, double phase_advance, const Mesh1d &Q, const Mesh1d &r_Q,
              const Mesh1d &vg, size_t nbins = 16);
  // The same with the steady state of a beam of bunches of population * charge [e] at
  // bunch_frequency [Hz].
  BeamLoading(size_t Ncells, double frequency, double phase_advance, const Mesh1d &Q, const Mesh1d &r_Q,
              const Mesh1d &vg, double population, double charge, double bunch_frequency, size_t nbins = 16);

  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<BeamLoading>(*this); }

  // Builds the structure model from the profiles (node i of a profile of M nodes at the
  // fraction i / (M - 1) of the length).  Used by the constructors.
  void prepare_mesh(size_t Ncells, double frequency, double phase_advance, const Mesh1d_CINT &Q,
                    const Mesh1d_CINT &r_Q, const Mesh1d_CINT &vg, size_t nbins);

  // The steady state of an average current bunch_charge * bunch_frequency * scale [A]
  // (only the product counts).  A standing-wave structure has none: a warning, nothing
  // changes.
  void solve_pde_steady(double bunch_charge, double bunch_frequency, double scale = 1.0);
  // The gradient [V/m] induced by a train of nbunches bunches of population * charge [e]
  // at bunch_frequency [Hz] entering the empty structure, by position and time (get_G).
  void solve_pde_transient(double population, double bunch_frequency, size_t nbunches, double charge = 1.0);
  // The unloaded gradient of a travelling-wave structure fed with the input power P [W]
  // sampled every dt [mm/c] from time 0; the beam's first kick meets pulse time t_offset
  // [mm/c].  The full profile and the entrance z0 come from the cells found on the axis of
  // `field` (its |Ez| at time 0; an unset t0 is taken as 0 and left unset).
  void set_unloaded_gradient(const std::vector<double> &P, double dt, double t_offset, const RF_Field &field);
  // The unloaded gradient of a structure whose field builds up as 1 - exp(-t / tau), tau =
  // 2 min(Q) / k, the beam's first kick meeting it at t_inj [mm/c] (the route for
  // standing-wave structures).  Cells and entrance from `field`, as above.
  void set_early_injection(const double &t_inj, const RF_Field &field);

  // --- accessors ---
  VectorNd get_vg() const { return vg; }          // c, one value per mesh point
  VectorNd get_Q() const { return Q; }
  VectorNd get_r_Q() const { return r_Q; }        // Ohm/m
  VectorNd get_dr_Q() const { return dr_Q; }      // Ohm/m per mm
  Mesh2d get_G() const { return G; }              // V/m, (mesh point, time step h)
  Mesh2d get_G_unloaded() const { return G_unloaded; }   // V/m, (mesh point, time step h)
  Mesh1d get_G_steady() const { return G_steady; }       // V/m, one node per mesh point
  Mesh1d get_wake_function() const { return wake_function; }   // V/m per pC, node m at m h behind
  double get_Lcell() const { return Lcell / 1000.0; }    // m
  double get_dt() const { return Lcell / static_cast<double>(points_per_cell); }   // mm/c (= mm)
  double get_z0() const { return z0 / 1000.0; }          // m, the entrance in the element
  double get_z1() const { return z0 / 1000.0 + length / 1000.0; }   // m, the exit
  double get_tfill() const { return tfill; }             // mm/c, +inf for a standing wave
  void set_z0(double z) { z0 = 1000.0 * z; }             // m
  // Turns on the short-range wake of each bunch's own charge (on as constructed).
  void enable_short_range() { short_range = true; }
  // Turns off the short-range wake of each bunch's own charge: a particle still feels the
  // steady and filling gradients and, in a train without a steady state, the wakes of the
  // bunches ahead of its own.
  void disable_short_range() { short_range = false; }

  // --- forces ---
  // F: one row (0, 0, Fz) [MeV/m] per particle (N x 3), or one such matrix per bunch;
  // S_mm [mm] the kick's position in the element, dt_mm [mm/c] the time step.  From Python
  // F is a library object; CollectiveEffect.compute_force(effect, bunch, S_mm, dS_mm)
  // returns [forces, bunch] instead.
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector()) override;
  BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm,
                      const ParticleSelector &selector = ParticleSelector()) override;

#ifndef SWIG
  using CollectiveEffect::compute_force;
  // Every tracking run counts its times afresh.
  void begin_run(const CollectiveRun &) override { t_ref = std::numeric_limits<double>::quiet_NaN(); }
  double get_t_ref() const { return t_ref; }   // mm/c, NaN until the first kick of a run

private:
  struct Cells;       // cells found on the axis of a field
  struct BunchPart;   // what the force keeps of one bunch during a call

  // The cells of `field` and the full unloaded profile over them; nothing is stored.
  Cells detect_cells(const RF_Field &field) const;
  void commit_cells(const Cells &cells);
  // The coefficient of G in the upwind step at each mesh point.
  std::vector<double> upwind_coefficients() const;
  // Runs the constructor's steps; a refusal or failure adds the constructor's line.
  template <typename Steps>
  void construct(Steps &&steps);
  // The short-range wake of a standing-wave cavity and of a travelling-wave structure;
  // A [V/m per pC] is what a charge leaves right behind it.
  void sw_wake_function(double A, double decay_length);
  void tw_wake_function(double A);

  // The forces on bunches[0 .. B) into *F[0 .. B): one bunch, or a train.
  template <class BUNCH>
  void forces_(MatrixNd *const *F, const BUNCH *const *bunches, size_t B, double S_mm,
               const ParticleSelector &selector);
  template <class BUNCH>
  void measure_bunch(BunchPart &part, const BUNCH &bunch, const ParticleSelector &selector) const;
  void self_wake(BunchPart &part) const;
  void wakes_ahead(std::vector<BunchPart> &parts) const;
  // The wake [V/m per pC] s mm behind a charge (s >= 0).
  double wake_behind(double s) const;
  template <class BUNCH>
  void bunch_forces(MatrixNd &F, const BUNCH &bunch, const BunchPart &part, double S_mm,
                    const ParticleSelector &selector) const;

  size_t mesh_points() const { return static_cast<size_t>(Q.size()); }
  double mesh_step() const { return Lcell / static_cast<double>(points_per_cell); }

  Mesh2d G;                   // V/m, transient beam-induced gradient (solve_pde_transient)
  TMesh2d_LINT<double> G_unloaded;   // V/m, unloaded gradient while filling (position, time)
  Mesh1d_LINT G_steady;       // V/m, steady beam-induced gradient by position
  Mesh1d_LINT G_unloaded_flat;   // V/m, the full unloaded gradient by position
  Mesh1d_LINT wake_function;  // V/m per pC, by distance index behind the source
  VectorNd vg, dvg, r_Q, dr_Q, Q;   // c, 1/mm, Ohm/m, Ohm/m per mm, 1 at each mesh point
  size_t points_per_cell = 5;
  double phase_advance = 0.0;   // rad
  double Lcell = 0.0;           // mm
  double tfill = 0.0;           // mm/c
  double wake_length = 0.0;     // mm
  double vg_max = 0.0;          // c; 0 for a standing-wave structure
  double z0 = 0.0;              // mm
  double length = 0.0;          // mm
  double t_span = 0.0;          // mm/c
  double k = 0.0;               // rad/mm
  double freq = 0.0;            // 1/mm
  double t_ref = std::numeric_limits<double>::quiet_NaN();   // mm/c
  double t_offset = 0.0;        // mm/c, pulse time of the reference time
  double table_start = 0.0;     // mm/c, pulse time of the first column of G_unloaded
  bool no_steady = true;
  bool transient = false;
  bool short_range = true;
  size_t nbins = 0;
#endif
};
