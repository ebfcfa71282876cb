#pragma once
// The steering magnet: a multipole with one dipole coefficient, set as strengths h, v
// [T mm] (integrated fields) or kicks hkick, vkick [mrad] for a momentum per charge P/Q
// [MeV/c per e].  A positive h or hkick deflects a positive particle towards +x; a
// positive v or vkick deflects it towards -y.
#include "magnets/Multipole.hh"

#include <array>

class Corrector : public Multipole {
public:
  using Pair = std::array<double, 2>;   // (horizontal, vertical)

  Corrector(double L = 0.0, double h = 0.0, double v = 0.0);
  Corrector(double L, double P_over_Q, double hkick, double vkick);
  HLV_ELEMENT_CLONE(Corrector)
  HLV_TRACKS_IN_BULK(Corrector, !end_fields)

  void set_strength(double h, double v);
  std::array<double, 2> get_strength() const;   // T mm; (0, 0) without a coefficient
  void vary_strength(double dh, double dv);
  void set_kick(double P_over_Q, double hkick, double vkick);
  std::array<double, 2> get_kick(double P_over_Q) const;   // mrad; (0, 0) without a coefficient
};
