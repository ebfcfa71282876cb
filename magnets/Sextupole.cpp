/*
 * Turns one integrated strength into a field that the base class integrates or, at length 0, into
 * a direct kick on the slopes. The setters and autophase write that strength; while it is NaN,
 * autophase has to come before tracking.
 */
#include "magnets/Sextupole.hh"

#include "core/Constants.hh"
#include "magnets/MagnetMaps.hh"
#include "magnets/UnknownStrength.hh"

#include <cmath>

HLV_VISITED_AS_ELEMENT(Sextupole)
HLV_TRACK0_BULK_DEFINITION(Sextupole)

Sextupole::Sextupole(double L, double S) : GenericField(L), k2{S} {}

// The stored strength is K2 (P/Q) L: 4 1/m^3 at 1000 MeV/c per e over 0.5 m gives 2000 MeV/m^2.
Sextupole::Sextupole(double L, double P_over_Q, double K2) : GenericField(L), k2{K2 * P_over_Q * L, K2, true} {}

double Sextupole::get_gradient() const { return k2.gradient(length); }
void Sextupole::set_gradient(double G2) { k2.set_gradient(G2, length); }
void Sextupole::set_K2(double P_over_Q, double K2) { k2.set_K(P_over_Q, K2, length); }
void Sextupole::set_K2L(double P_over_Q, double K2L) { k2.set_KL(P_over_Q, K2L, length); }
double Sextupole::get_K2(double P_over_Q) const { return k2.get_K(P_over_Q, length); }
double Sextupole::get_K2L(double P_over_Q) const { return k2.get_KL(P_over_Q, length); }
void Sextupole::set_P_over_Q(double P_over_Q) { k2.set_P_over_Q(P_over_Q, length); }
bool Sextupole::needs_autophase() const { return std::isnan(k2.strength); }
// No thin rule: a sextupole of length 0 gets the strength 0 here.
void Sextupole::autophase(const Particle &reference) { k2.autophase(reference.Pc / reference.Q, length, length); }

void Sextupole::track0_initialize(Beam &beam, bool backward)
{
  report_unknown_strength(needs_autophase(), "Sextupole", "the strength");
  GenericField::track0_initialize(beam, backward);
}

Element::Field Sextupole::get_field(double x, double y, double z, double) const
{
  if (!inside_straight_magnet(x, y, z, length, half_width, half_height))
    return Field();
  // The 1e6 of MeV cancels the 1e-6 from 1/m^2 to 1/mm^2, so x and y enter in mm without a further
  // factor.
  const double g = k2.strength / length / HLV::clight;   // T/mm^2
  return Field(static_Efield, static_Bfield + StaticVector<3>(g * x * y, g / 2.0 * (x + y) * (x - y), 0.0));
}

void Sextupole::track0(Particle &p, int i0, int i1, int N, size_t thread) const
{
  if (length != 0.0)
    return GenericField::track0(p, i0, i1, N, thread);
  if (!aperture.contains(p.x, p.y))
    return p.lost_at(0.0);
  const double A = k2.strength / 2.0 * (p.x + p.y) * (p.x - p.y);
  const double Sxy = k2.strength * p.x * p.y;
  // The signed share of the whole kick, times the charge: a backward step from 3 to 2 with N = 10
  // gives -0.1 Q.
  const double f = (double(i1 - i0) / N) * p.Q;
  kick_slopes(p, -A * f * 1e-6, Sxy * f * 1e-6, (A * p.xp - Sxy * p.yp) * f * 1e-9);
}
