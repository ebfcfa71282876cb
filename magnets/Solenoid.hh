#pragma once
// A solenoid wound as one or more coaxial cylindrical current sheets of length L.  Along a
// lattice it moves particles with the hard-edge solenoid map; as a field (volumes, field
// queries) it gives the exact field of the sheets, cut to zero F beyond either end and
// tabulated on an r-z grid on first use.
//
// Settings: length [m]; B [T], the axial field of the same winding if it were infinitely
// long; radii R_in, R_out [m] as given and returned (kept in mm; nsheets equal layers
// between them, every sheet carrying the full B); F [mm], the distance beyond each end
// after which the field is cut, where the thin-sheet field at the mean radius has fallen
// to fringe_cut_fraction (1e-4) of its centre value.
// A radius of 0 is a hard-edge solenoid without aperture.
#include "core/Constants.hh"
#include "element/Boundless.hh"
#include "element/Element.hh"
#include "src-numtools/TMesh2d.hh"

#include <memory>
#include <utility>
#include <vector>

class Solenoid : public Element, public Boundless {
public:
  Solenoid();
  // L [m]; B [T], the axial field of the winding were it infinitely long; R [m], the
  // radius of one sheet (0: hard edge, no aperture); or R_in, R_out [m] and nsheets equal
  // layers between them, each carrying the full B.
  explicit Solenoid(double L, double B = 0.0, double R = 0.0);
  Solenoid(double L, double B, double R_in, double R_out, int nsheets);
  HLV_CONCRETE_ELEMENT(Solenoid)

  void track0(Particle &p, int i0, int i1, int N, size_t thread) const override;
  double get_length() const override { return length; }
  using Element::get_field;
  // x, y, z [mm] from the entrance on the axis; E is zero.  Inside 2 R_out from the axis the
  // field is read from the table (built on the first call), farther out computed exactly.
  Field get_field(double x, double y, double z, double t) const override;
#ifndef SWIG
  void get_fields(FieldBlock &block, double t) const override;
#endif
  // The field (Br, Bz) [T] of the sheets at radius r [mm] and axial distance z [mm] from
  // the centre; infinite on an end ring of a sheet.
  std::pair<double, double> get_field_exact(double r, double z) const;

  // Rebuilds the sheet radii, the aperture and F; the table follows on the next field query.
  void init();
  void set_F();
  double get_F() const { return F; }   // mm

  void set_length(double L);
  void set_R(double R);
  void set_R(double R_in, double R_out);
  double get_inner_R() const { return R_in / 1000.0; }
  double get_outer_R() const { return R_out / 1000.0; }

  // Strengths scale the field; none of them rebuilds the table.
  // KS [1/m] = B / (P/Q) in T m per MeV/c; the current I [A] of the whole winding; the
  // current density J [A per mm of radial thickness per m of length].
  // A NaN P/Q leaves B NaN: the solenoid waits for autophase, which gives it KS for the
  // reference particle's P/Q.
  void set_KS(double P_over_Q, double KS_)
  {
    KS = KS_;
    B = P_over_Q * KS / HLV::Tm_in_MeV;
  }
  double get_KS(double P_over_Q) const { return B / P_over_Q * HLV::Tm_in_MeV; }
  bool needs_autophase() const override;
  void autophase(const Particle &reference) override;
  using Element::track0_initialize;
  void track0_initialize(Beam &beam, bool backward) override;
  void set_max_current(double I) { B = I / (HLV::one_over_mu0 * length); }
  double get_max_current() const { return length * B * HLV::one_over_mu0; }
  void set_current_density(double J) { B = (R_out - R_in) * length * J / (length * HLV::one_over_mu0); }
  double get_current_density() const { return B * length * HLV::one_over_mu0 / ((R_out - R_in) * length); }

  static constexpr size_t Nr = 501;    // radial nodes of the table, r from 0 to 2 R_out
  static constexpr size_t Nz = 1001;   // axial nodes, from the centre to F beyond the end

private:
  using Table = TMesh2d_LINT<StaticVector<2>>;   // (Br, Bz) of a unit B
  // The table of one geometry, built once on first use; copies of the solenoid share it
  // until their geometry changes.
  class TableCache;

  std::shared_ptr<const Table> build_table() const;
  StaticVector<3> magnetic_field(double x, double y, double z, const Table *&mesh) const;
  StaticVector<2> unit_field(double r, double z) const;
  StaticVector<2> unit_sheet_field(double r, double zeta_plus, double zeta_minus, double R) const;

  double length = 0.0;   // m
  double B = 0.0;        // T
  double KS = NAN;       // 1/m, as last given to set_KS
  double F = 0.0;        // mm
  double R_in = 0.0;     // mm
  double R_out = 0.0;    // mm
  std::vector<double> sheet_radii;   // mm, nsheets + 1 layer boundaries
  int nsheets = 1;
  std::shared_ptr<TableCache> table;
};
