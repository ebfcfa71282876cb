#pragma once
// The strength of a quadrupole or a sextupole: held absolute, as the normalised strength
// times the length times the reference momentum per charge (strength = K L P/Q), beside
// the normalised K last given, which is read while the absolute strength is NaN (a magnet
// waiting for autophase) and rescaled by a new P/Q.  `scale` is the length that turns K
// into the integrated KL: the magnet's length, or 1 where a thin magnet keeps KL in K.
#include "core/Constants.hh"

#include <cmath>

struct NormalisedStrength {
  double strength;   // MeV/c per m^n, n = 1 for a quadrupole, 2 for a sextupole
  double K = 0.0;    // 1/m^(n+1)
  // Whether K was ever given: a NaN strength without one has nothing to be made absolute
  // from, and autophase leaves it NaN (the magnet then loses its particles) instead of
  // taking the 0 that stands in for K.
  bool K_given = false;

  double gradient(double L) const { return strength / L / HLV::clight * 1e6; }   // T/m^n
  void set_gradient(double G, double L) { strength = G * L * HLV::clight / 1e6; }
  void set_K(double P_over_Q, double K_, double L)
  {
    strength = P_over_Q * K_ * L;
    K = K_;
    K_given = true;
  }
  void set_KL(double P_over_Q, double KL, double scale)
  {
    strength = P_over_Q * KL;
    K = KL / scale;
    K_given = true;
  }
  double get_K(double P_over_Q, double L) const { return std::isnan(strength) ? K : strength / P_over_Q / L; }
  double get_KL(double P_over_Q, double scale) const { return std::isnan(strength) ? K * scale : strength / P_over_Q; }
  void set_P_over_Q(double P_over_Q, double scale) { strength = P_over_Q * K * scale; }
  // Called while the strength is NaN: K, then the strength for the reference's P/Q.
  void autophase(double P_over_Q, double L, double scale)
  {
    if (!K_given)
      return;
    K = get_K(NAN, L);
    strength = P_over_Q * K * scale;
  }
};
