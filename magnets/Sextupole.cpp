#include "magnets/Sextupole.hh"

#include "core/Constants.hh"
#include "magnets/MagnetMaps.hh"

#include <cmath>

HLV_VISITED_AS_ELEMENT(Sextupole)

Sextupole::Sextupole(double L, double S) : GenericField(L), strength(S) {}

Sextupole::Sextupole(double L, double P_over_Q, double K2_) : GenericField(L), strength(K2_ * P_over_Q * L), K2(K2_) {}

double Sextupole::get_gradient() const { return strength / length / HLV::clight * 1e6; }
void Sextupole::set_gradient(double G2) { strength = G2 * length * HLV::clight / 1e6; }

void Sextupole::set_K2(double P_over_Q, double K2_)
{
  strength = P_over_Q * K2_ * length;
  K2 = K2_;
}

void Sextupole::set_K2L(double P_over_Q, double K2L)
{
  strength = P_over_Q * K2L;
  K2 = K2L / length;
}

double Sextupole::get_K2(double P_over_Q) const { return std::isnan(strength) ? K2 : strength / P_over_Q / length; }
double Sextupole::get_K2L(double P_over_Q) const { return std::isnan(strength) ? K2 * length : strength / P_over_Q; }
void Sextupole::set_P_over_Q(double P_over_Q) { strength = P_over_Q * K2 * length; }

bool Sextupole::needs_autophase() const { return std::isnan(strength); }

void Sextupole::autophase(const Particle &reference)
{
  const double K = get_K2(NAN);
  strength = reference.Pc / reference.Q * K * length;
  K2 = K;
}

Element::Field Sextupole::get_field(double x, double y, double z, double) const
{
  if (!inside_straight_magnet(x, y, z, length, half_width, half_height))
    return Field();
  const double g = strength / length / HLV::clight;   // T/mm^2
  return Field(static_Efield, static_Bfield + StaticVector<3>(g * x * y, g / 2.0 * (x + y) * (x - y), 0.0));
}

void Sextupole::track0(Particle &p, int i0, int i1, int N, size_t thread) const
{
  if (length != 0.0)
    return GenericField::track0(p, i0, i1, N, thread);
  if (!aperture.contains(p.x, p.y))
    return p.lost_at(0.0);
  const double A = strength / 2.0 * (p.x + p.y) * (p.x - p.y);
  const double Sxy = strength * p.x * p.y;
  const double f = (double(i1 - i0) / N) * p.Q;
  kick_slopes(p, -A * f * 1e-6, Sxy * f * 1e-6, (A * p.xp - Sxy * p.yp) * f * 1e-9);
}
