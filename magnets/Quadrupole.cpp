#include "magnets/Quadrupole.hh"

#include "core/Constants.hh"
#include "magnets/MagnetMaps.hh"
#include "magnets/SpinPrecession.hh"

#include <cmath>

HLV_VISITED_AS_ELEMENT(Quadrupole)

Quadrupole::Quadrupole(double L, double S) : length(L), strength(S) {}

Quadrupole::Quadrupole(double L, double P_over_Q, double K1_) : length(L), strength(K1_ * P_over_Q * L), K1(K1_) {}

double Quadrupole::get_gradient() const { return strength / length / HLV::clight * 1e6; }
void Quadrupole::set_gradient(double G) { strength = G * length * HLV::clight / 1e6; }

void Quadrupole::set_K1(double P_over_Q, double K1_)
{
  strength = P_over_Q * K1_ * length;
  K1 = K1_;
}

// A thin quadrupole keeps its integrated value in K1 (K1L / 0 would lose it).
void Quadrupole::set_K1L(double P_over_Q, double K1L)
{
  strength = P_over_Q * K1L;
  K1 = length == 0.0 ? K1L : K1L / length;
}

double Quadrupole::get_K1(double P_over_Q) const
{
  return std::isnan(strength) ? K1 : strength / P_over_Q / length;
}

double Quadrupole::get_K1L(double P_over_Q) const
{
  if (std::isnan(strength))
    return length == 0.0 ? K1 : K1 * length;
  return strength / P_over_Q;
}

void Quadrupole::set_P_over_Q(double P_over_Q) { strength = P_over_Q * K1 * (length == 0.0 ? 1.0 : length); }

bool Quadrupole::needs_autophase() const { return std::isnan(strength); }

void Quadrupole::autophase(const Particle &reference)
{
  const double P_over_Q = reference.Pc / reference.Q;
  const double K = get_K1(NAN);
  if (length != 0.0 || std::isnan(length)) {
    K1 = K;
    strength = P_over_Q * K * length;
  } else {
    strength = P_over_Q * K;
  }
}

Element::Field Quadrupole::get_field(double x, double y, double z, double) const
{
  Field f;
  if (!inside_straight_magnet(x, y, z, length, half_width, half_height))
    return f;
  const double g = strength / length / HLV::clight * 1000.0;   // T/mm
  f.second = StaticVector<3>(g * y, g * x, 0.0);
  return f;
}

void Quadrupole::track0(Particle &p, int i0, int i1, int N, size_t) const
{
  const double P_over_Q = p.Pc / p.Q;
  if (length == 0.0) {
    const double f = (i1 - i0) * strength / (P_over_Q * N);
    const double x = p.x;
    p.xp -= f * x;
    p.yp += f * p.y;
    return;
  }
  if (i0 == i1)
    return;
  const int dir = i1 > i0 ? 1 : -1;
  const double dl = dir * length / N;
  const double k = strength / length / P_over_Q;
  const QuadStep step(k, dl, p);
  for (int i = i0; i != i1; i += dir) {
    if (!aperture.contains(p.x, p.y))
      return p.lost_at(i * length / N);
    const double dt = step.apply(p);
    if (!std::isnan(p.anomalous_magnetic_moment))
      precess_spin(p, get_field(p.x, p.y, i * length * 1000.0 / N, 0.0).second, dt);
  }
}
