#pragma once
// The field of a travelling-wave structure built from its profiles along its length: the
// quality factor Q, the shunt impedance over Q per unit length R/Q [Ohm/m] and the group
// velocity vg [c], each at equally spaced points from entrance to exit.  The synchronous
// wave travels at c.
//
// On-axis map mode (a constant input power P [W]): the steady-state on-axis field is
// tabulated once and evaluated as an on-axis RF map (the base).  Table mode (an input
// power waveform Pin(t), node j at pulse time j dt [mm/c]): the amplitude A(z, t) is
// computed as the pulse fills the structure, by an upwind scheme of the power flow, and
// shared between elements built from the same inputs (rf/SharedTable.hh); a particle at
// time t sees the pulse time t_offset + t - t0.  Off the axis both modes follow the
// paraxial expansion of the on-axis map.  Both refuse (std::invalid_argument) a group
// velocity that is not positive somewhere along the structure, an input power that is
// not a finite power of 0 or more, and one so high that the field it drives,
// sqrt(2 pi f P (R/Q) / (c vg)) [V/m], overflows as it is computed (from some 1e292 W on
// with common profiles).  A structure at 0 W is switched off: its field is 0
// and a particle crosses it as a drift; on-axis, its map is that of 1 W run at
// P_actual 0, so that set_P_actual switches it on.
#include "rf/RF_FieldMap_1d.hh"

#include <memory>

class TW_Field : public RF_FieldMap_1d<ComplexMesh1d_CINT> {
public:
  // On-axis map mode.  P [W], the input power: a finite power of 0 or more (0: switched
  // off, a drift, until set_P_actual), below the power at which the field would overflow
  // (refused, naming P).  Q (no unit), R_over_Q [Ohm/m] and vg [c] at equally spaced
  // points from entrance to exit (vg positive everywhere); frequency [Hz], phase_advance
  // [rad per cell], Ncells [cells], ramp_cells [cells] of linear ramp added at each end.
  // What is refused throws std::invalid_argument.
  TW_Field(double P, const Mesh1d &Q, const Mesh1d &R_over_Q, const Mesh1d &vg, double frequency,
           double phase_advance, double Ncells, double ramp_cells = 0.0);
  // Table mode.  Pin [W], the input power at pulse times j dt: each sample a finite power
  // of 0 or more, below the power at which the field it drives into the entrance would
  // overflow (refused, naming the sample); dt and t_offset [mm/c]; the profiles and the
  // other numbers as in on-axis map mode.
  TW_Field(const Mesh1d &Pin, double dt, double t_offset, const Mesh1d &Q, const Mesh1d &R_over_Q,
           const Mesh1d &vg, double frequency, double phase_advance, double Ncells);
  // Table mode without a table: a field of zero.
  TW_Field();
  HLV_CONCRETE_ELEMENT(TW_Field)

  double get_length() const override;
  // On-axis map mode: the power the map stands for.  Table mode takes its power from the
  // waveform Pin: a power given is refused with an error line, changing nothing.
  void set_P_map(double P) override;
  // On-axis map mode: the power the structure runs at [W], a finite power of 0 or more (0:
  // switched off, a drift).  Table mode refuses it with an error line, changing nothing.
  void set_P_actual(double P) override;

  using RF_Field::get_field;
  Field get_field(double x, double y, double z, double t) const override;
#ifndef SWIG
  // Point by point: the map's block query would skip this field's own.
  void get_fields(FieldBlock &block, double t) const override { Element::get_fields(block, t); }
#endif
  ComplexField get_field_complex(double x, double y, double z, double t) const override;

#ifndef SWIG
  using Table = TMesh2d_LINT<double>;   // A(z node, time node) [V/m]
  // The shared table this element holds (null without one).
  const std::shared_ptr<const Table> &get_table() const { return table; }
  // The on-axis map of the on-axis map mode.
  static RF_FieldMap_1d<ComplexMesh1d_CINT> init(double P, const Mesh1d &Q, const Mesh1d &R_over_Q, const Mesh1d &vg,
                                                 double frequency, double phase_advance, double Ncells,
                                                 double ramp_cells);

private:
  template <typename T>
  RF_FieldOf<T> evaluate_table(double x, double y, double z, double t) const;

  double table_length = 0.0;   // mm
  double t_offset = 0.0;       // mm/c
  double table_hz = 0.0;       // mm
  double table_dt = 0.0;       // mm/c
  bool on_axis_map = false;
  std::shared_ptr<const Table> table;
#endif
};
