#pragma once
// Beam loading of a standing-wave cavity tracked in time (Bunch6dT, BeamT), attached to
// the RF element whose field it lowers.  Each cell keeps its present amplitude [MV/m]: the
// RF drive pulls it towards its unloaded amplitude with the field time constant tfill =
// 2 Q / omega, and the beam current through the cell lowers it, through R/Q [Ohm/m, R =
// V^2/P per metre] and the transit-time factor of the cell.  Each particle then feels the
// element's field less the part the cavity lacks: the part not built up at the injection
// time (exp(-tinj / tfill)) and the part the beam has taken out.  The cells step after
// the forces of each kick: a kick's force sees them as they stood half a kick earlier.
//
// Cells: the first spans [0, f Lcell) with f the fractional part of Ncells (a whole cell
// count has a full first cell), cell n >= 1 spans [(n - 1 + f) Lcell, (n + f) Lcell);
// Lcell is half the RF wavelength.  A position before the structure counts as cell 0.
// The transit-time factors of the first cell (TT1) and of a full cell (TT2) are tabulated
// at construction by tracking test particles through the field, over 21 entrance
// velocities beta = 0 .. 1, 41 entrance time offsets over one RF period (-T/2 .. T/2 from
// the field's t0, so that every phase a bunch can meet a cell at is in the tables) and 21
// field loads 0 .. 0.8.  The construction stops on Ctrl-C (TrackingInterrupted).
//
// The cell state persists from call to call; it starts afresh when the particle (bunch)
// count changes.  Along S (Bunch6d, Beam) the effect does nothing but say so.  Units:
// lengths mm (getters m), times mm/c, fields V/m, amplitudes MV/m, forces MeV/m.
#include "element/CollectiveEffect.hh"
#include "src-numtools/TMesh1d.hh"
#include "src-numtools/TMesh3d.hh"

#include <cstddef>
#include <memory>

class RF_Field;

class BeamLoadingSW : public CollectiveEffect {
public:
  // Q, R_over_Q [Ohm/m], Ncells (may be fractional), mass [MeV/c^2] and charge [e] of the
  // particles tracked, injection_fraction: the injection time in units of tfill.  Refused
  // (RuntimeError from Python): a frequency, Q, R/Q, cell count, mass or injection fraction
  // that is not positive, a zero charge, any argument that is not a finite number.
  BeamLoadingSW(const RF_Field &field, double Q, double R_over_Q, double Ncells, double mass, double charge,
                double injection_fraction);
  std::shared_ptr<CollectiveEffect> clone() const override { return std::make_shared<BeamLoadingSW>(*this); }

  double get_Lcell() const { return Lcell / 1000.0; }   // m
  double get_tfill() const { return tfill; }            // mm/c
  double get_tinj() const { return tinj; }              // mm/c
  // The transit-time factors of the first cell, [0, f Lcell) (f the fractional part of
  // Ncells, 1 for a whole count): an array of shape (21, 41, 21), dimensionless: the
  // charge [e] the effect was made with times the integral of Ez along a test particle's
  // path through the cell, over the integral of |Ez| there (pi / 4 on crest for a
  // sin(pi z / L) cell at beta = 1); 0 where that is negative or the particle does not
  // get through.  Index [i, j, l]: entrance velocity beta = i / 20, 0 .. 1; entrance
  // time offset (j / 40 - 1/2) T [mm/c], -T/2 .. T/2 with T = c / f the RF period, the
  // time from the field's t0 at which the particle passes z = 0 (it enters a cell
  // starting at z_start [mm] at t0 + offset + z_start); load 0.8 l / 20, 0 .. 0.8, the
  // fraction of the field the beam has taken out while it crosses.
  Mesh3d get_TT1() const { return TT1; }
  // The transit-time factors of a full cell, [f Lcell, (1 + f) Lcell): the same shape,
  // axes and units as get_TT1; all zero below two cells (every later cell uses it).
  Mesh3d get_TT2() const { return TT2; }

  // Along S: not available; the error line, and zero forces.
  Bunch6d compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double dS_mm,
                        const ParticleSelector &selector = ParticleSelector()) override;
  // In time: forces, and one step of the cells' amplitudes.  The element the effect is
  // attached to must be an RF field (RuntimeError otherwise).
  Bunch6dT compute_force(MatrixNd &F, const Bunch6dT &bunch, double dt_mm,
                         const ParticleSelector &selector = ParticleSelector()) override;
  Beam compute_force(std::valarray<MatrixNd> &F, const Beam &beam, double S_mm, double dS_mm,
                     const ParticleSelector &selector = ParticleSelector()) override;
  BeamT compute_force(std::valarray<MatrixNd> &F, const BeamT &beam, double dt_mm,
                      const ParticleSelector &selector = ParticleSelector()) override;

#ifndef SWIG
  using CollectiveEffect::compute_force;
  const Mesh1d &get_E_cell() const { return E_cell; }           // MV/m, the cells' present amplitudes
  const Mesh1d &get_E_unloaded() const { return E_unloaded; }   // MV/m
  // The cell of a position z [mm]; ncells means outside the cells (z at or beyond the
  // end, or not a number).
  size_t cell_index(double z) const;

private:
  struct Pass;   // what one force call shares between its steps

  // kinds: 1 (the first cell) or 2 (and a full cell after it).
  void build_tables(const RF_Field &field, double mass, double charge, size_t kinds);
  // The entrance time offset [mm/c] from t0 of phase node j, and the fractional phase node
  // of an offset in [-T/2, T/2].
  double phase_offset(size_t j) const;
  double phase_node(double offset) const;
  void relax_cells(double dt);
  // Steps 3 to 6 of a call over `rows` particles or bunches: the owner, the history.
  Pass begin_pass(size_t rows, double t_bunch, double dt);
  // The force row of p (at bunch time t) and its entry record `row`.
  double particle_force(const Pass &pass, const ParticleT &p, double t, size_t row);
  // The current of charge_e [e] at Z moving at beta_z, added to its cell's sums.
  void add_current(double Z, double charge_e, double beta_z, size_t row);
  // One explicit step of dE/dt = (E_unloaded - E) / tfill - omega R/Q TT |I| / 2.
  void update_cells(double dt);

  TMesh3d_CINT<double> TT1, TT2;
  size_t n_beta = 21, n_phase = 41, n_load = 21;
  Mesh1d E_cell, E_unloaded;     // MV/m
  MatrixNd entry_record;         // per row: entry time D [mm/c], beta_z
  double t_last = 0.0;           // mm/c, the present call's time from the field's t0
  bool history = false;          // the cells and records carry on from an earlier call
  VectorNd I_cell, It_cell, Ib_cell;
  size_t ncells = 0;
  double cell_fraction = 0.0;
  double Lcell = 0.0;            // mm
  double omega = 0.0;            // rad per mm/c
  double freq = 0.0;             // per mm/c
  double Q = 0.0;
  double R_over_Q = 0.0;         // Ohm/m
  double tinj = 0.0;             // mm/c
  double tfill = 0.0;            // mm/c
#endif
};
