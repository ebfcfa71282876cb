/*
 * Tracks particles through a quadrupole: a thin lens changes the slopes at once, while a thick one
 * applies a linear map per step, testing the aperture before each step and turning the spin after
 * it. Settings go through k1, whose NaN strength means that the magnet still waits for autophase.
 */
#include "magnets/Quadrupole.hh"

#include "core/Constants.hh"
#include "magnets/MagnetMaps.hh"
#include "magnets/SpinPrecession.hh"
#include "magnets/UnknownStrength.hh"

#include <cmath>

HLV_VISITED_AS_ELEMENT(Quadrupole)
HLV_TRACK0_BULK_DEFINITION(Quadrupole)

Quadrupole::Quadrupole(double L, double S) : length(finite_length(L)), k1{S} {}

Quadrupole::Quadrupole(double L, double P_over_Q, double K1) : length(finite_length(L)), k1{K1 * P_over_Q * L, K1, true} {}

// A thin quadrupole keeps its integrated value in K1 (K1L / 0 would lose it).
double Quadrupole::thin_scale() const { return length == 0.0 ? 1.0 : length; }

double Quadrupole::get_gradient() const { return k1.gradient(length); }
void Quadrupole::set_gradient(double G) { k1.set_gradient(G, length); }
void Quadrupole::set_K1(double P_over_Q, double K1) { k1.set_K(P_over_Q, K1, length); }
void Quadrupole::set_K1L(double P_over_Q, double K1L) { k1.set_KL(P_over_Q, K1L, thin_scale()); }
double Quadrupole::get_K1(double P_over_Q) const { return k1.get_K(P_over_Q, length); }
double Quadrupole::get_K1L(double P_over_Q) const { return k1.get_KL(P_over_Q, thin_scale()); }
void Quadrupole::set_P_over_Q(double P_over_Q) { k1.set_P_over_Q(P_over_Q, thin_scale()); }
bool Quadrupole::needs_autophase() const { return std::isnan(k1.strength); }
void Quadrupole::autophase(const Particle &reference) { k1.autophase(reference.Pc / reference.Q, length, thin_scale()); }

void Quadrupole::track0_initialize(Beam &beam, bool backward)
{
  report_unknown_strength(needs_autophase(), "Quadrupole", "the strength");
  Element::track0_initialize(beam, backward);
}

Element::Field Quadrupole::get_field(double x, double y, double z, double) const
{
  Field f;
  if (!inside_straight_magnet(x, y, z, length, half_width, half_height))
    return f;
  const double g = k1.strength / length / HLV::clight * 1000.0;   // T/mm
  f.second = StaticVector<3>(g * y, g * x, 0.0);
  return f;
}

void Quadrupole::track0(Particle &p, int i0, int i1, int N, size_t) const
{
  if (length == 0.0) {
    const double P_over_Q = p.Pc / p.Q;
    // The signed share of the integrated lens: with strength 100, P/Q 1000 and all N steps
    // forwards, f = 0.1 per metre, so x = 10 mm lowers xp by 1 mrad.
    const double f = (i1 - i0) * k1.strength / (P_over_Q * N);
    const double x = p.x;
    p.xp -= f * x;
    p.yp += f * p.y;
    return;
  }
  if (i0 == i1)
    return;
  const int dir = i1 > i0 ? 1 : -1;
  const double dl = dir * length / N;
  const double k = k1.strength / length * (p.Q / p.Pc);
  // The map leaves Pc unchanged, so one k and one set of coefficients serve the whole loop; a
  // negative dl gives the inverse map.
  const QuadStep step(k, dl, p);
  for (int i = i0; i != i1; i += dir) {
    if (!aperture.contains(p.x, p.y))
      return p.lost_at(i * length / N);
    // Saved before apply overwrites p: the spin step needs the midpoint between both ends.
    const StepPoint start(p);
    const double dt = step.apply(p);
    if (!std::isnan(p.anomalous_magnetic_moment)) {
      const StepPoint mid = start.middle(p);
      // The middle of the step in mm: L = 1 m and N = 10 give 50 from i = 0 forwards and 950 from
      // i = 10 backwards.
      const double z = (i + 0.5 * dir) * length * 1000.0 / N;
      precess_spin(p, mid, Quadrupole::get_field(mid.x, mid.y, z, 0.0).second, dt);   // no virtual call per step
    }
  }
}
