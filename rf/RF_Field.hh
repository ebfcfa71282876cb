#pragma once
// The base of every element whose field oscillates at one radio frequency: the RF phase
// phi [rad], the frequency held as the angular wave number omega = 2 pi f / c [1/mm],
// the complex field whose real part is the field at time t, and autophase: the search
// for the reference time t0 at which a reference particle leaves the element with the
// largest momentum.
//
// Subclasses fold phase and powers into a complex amplitude: the phase and power setters
// are virtual, and a caller that changes the phase goes through them.
#include "element/TimeDependent_Field.hh"

#include <atomic>
#include <complex>
#include <utility>

class RF_Field : public TimeDependent_Field {
public:
  using ComplexVector = StaticVector<3, std::complex<double>>;
  using ComplexField = std::pair<ComplexVector, ComplexVector>;   // E [V/m], B [T]

#ifndef SWIG
  static constexpr double C_MM_PER_S = 2.99792458e11;
#endif

  explicit RF_Field(double frequency = 0.0, double length = 0.0);
  RF_Field(const RF_Field &other);
  RF_Field &operator=(const RF_Field &other);
  ~RF_Field() override;
  HLV_CONCRETE_ELEMENT(RF_Field)

  // The power a map stands for, a finite power above 0 (the maps: a field scaled by
  // sqrt(P_actual / P_map)).  The analytic structures scale their field by their
  // coefficients instead: a power given them is refused with an error line, changing
  // nothing.
  virtual void set_P_map(double);
  // The power a map runs at, a finite power of 0 or more; at 0 the field is 0 (a drift).
  // The analytic structures refuse it with an error line, changing nothing.
  virtual void set_P_actual(double);
  virtual void set_phi(double phi_) { phi = phi_; }
  virtual void set_phid(double deg) { phi = deg * M_PI / 180.0; }
  double get_phi() const { return phi; }
  double get_phid() const { return phi * 180.0 / M_PI; }

  void set_frequency(double f) { omega = 2.0 * M_PI * f / C_MM_PER_S; }
  double get_frequency() const { return C_MM_PER_S * omega / (2.0 * M_PI); }
  double get_period() const { return 2.0 * M_PI / omega; }   // mm/c

  // |Re| of each component of the field at (x, y, z) [mm], t [mm/c].
  virtual Field get_field_abs(double x, double y, double z, double t) const;
  // The complex field; here the real field with zero imaginary parts.
  virtual ComplexField get_field_complex(double x, double y, double z, double t) const;

  bool needs_autophase() const override;
  void autophase(const Particle &p) override;
  void unset_t0() override;

  // An unset t0 becomes the earliest time of the first bunch's alive particles whose state is
  // finite (none: t0 stays unset).
  using TimeDependent_Field::track0_initialize;
  void track0_initialize(Beam &beam, bool backward) override;

#ifndef SWIG   // the implementation
protected:
  // Whether a field evaluation must warn of an unset t0: a flag test on the hot path.
  bool t0_warning_due() const { return state() == T0_UNSET && omega != 0.0; }
  // The warning, written once until t0 is set and unset again (the evaluations of every
  // pool thread would otherwise all queue on the message stream's lock).
  void warn_t0_unset(const char *class_name) const;
  // The t0 in use: this field's own, or the one at the end of its chain of followed fields.
  double effective_t0() const { return state() == T0_SYNCHRONIZED ? get_t0() : t0; }
  // The error line of a power setter that this field does not take (`why`: the reason).
  static void refuse_power(const char *setter, const char *why);
  // e^(i psi) with psi = omega (t - t0) + phi: the time factor of the analytic structures.
  std::complex<double> structure_phase_factor(double t) const;
  // The set-up every analytic structure shares: 10 integration steps per cell, the
  // hard-edge end fields, and a circular aperture of the structure's radius [mm].
  void init_structure(double Ncells, double radius);

  double phi = 0.0;     // rad
  double omega = 0.0;   // 1/mm

private:
  // -Pc [MeV/c] of the reference particle tracked with trial t0, NaN when it is lost.
  double autophase_trial(const Beam &reference, double trial_t0);

  struct WarningFlag {
    std::atomic<bool> written{false};
    WarningFlag() = default;
    WarningFlag(const WarningFlag &) {}
    WarningFlag &operator=(const WarningFlag &)
    {
      written = false;
      return *this;
    }
  };
  mutable WarningFlag t0_warning;
#endif
};

#ifndef SWIG
// +1, 0 or -1; NaN reads as -1.
inline double rf_direction_sign(double d)
{
  return d > 0.0 ? 1.0 : (d == 0.0 ? 0.0 : -1.0);
}
#endif
