/*
 * Keeps one set of integrated coefficients, BnL, and converts the other conventions to and from
 * it; KnL remembers normalised values so that a new P/Q can rescale them. A NaN in BnL marks a
 * magnet that still waits for autophase. With a length, GenericField integrates through get_field;
 * at length 0, track0 applies one kick. Both evaluate field_sum.
 */
#include "magnets/Multipole.hh"

#include "core/Constants.hh"
#include "magnets/Corrector.hh"
#include "magnets/MagnetMaps.hh"
#include "magnets/UnknownStrength.hh"

#include <algorithm>
#include <cmath>

HLV_VISITED_AS_ELEMENT(Multipole)
HLV_TRACK0_BULK_DEFINITION(Multipole)
HLV_TRACK0_BULK_DEFINITION(Corrector)   // its track0 is the one below

namespace {

bool has_nan(const std::complex<double> &c) { return std::isnan(c.real()) || std::isnan(c.imag()); }

} // namespace

Multipole::Multipole(double L, const Coefficients &Bn) : GenericField(L, 10) { set_Bn(Bn); }

Multipole::Multipole(double L, double P_over_Q, const Coefficients &KnL_) : GenericField(L, 10)
{
  set_KnL(P_over_Q, KnL_);
}

void Multipole::set_Bn(const Coefficients &Bn)
{
  BnL.resize(Bn.size());
  std::transform(Bn.begin(), Bn.end(), BnL.begin(), [this](const std::complex<double> &b) { return b * length; });
}

Multipole::Coefficients Multipole::get_Bn() const
{
  Coefficients Bn(BnL.size());
  std::transform(BnL.begin(), BnL.end(), Bn.begin(), [this](const std::complex<double> &b) { return b / length; });
  return Bn;
}

void Multipole::set_strengths(const Coefficients &S)
{
  BnL.resize(S.size());
  // Conjugation flips the sign of the skew part: S = 299.792458 (1 - 2i) is stored as BnL = 1 +
  // 2i.
  std::transform(S.begin(), S.end(), BnL.begin(), [](const std::complex<double> &s) { return std::conj(s) / HLV::Tm_in_MeV; });
}

Multipole::Coefficients Multipole::get_strengths() const
{
  Coefficients S(BnL.size());
  std::transform(BnL.begin(), BnL.end(), S.begin(), [](const std::complex<double> &b) { return HLV::Tm_in_MeV * std::conj(b); });
  return S;
}

void Multipole::set_KnL(double P_over_Q, const Coefficients &K)
{
  if (&K != &KnL)
    KnL = K;
  BnL.resize(KnL.size());
  std::transform(KnL.begin(), KnL.end(), BnL.begin(),
                 [P_over_Q](const std::complex<double> &k) { return std::conj(k) * P_over_Q / HLV::Tm_in_MeV; });
}

Multipole::Coefficients Multipole::get_KnL(double P_over_Q) const
{
  // Zeros, or an empty set, return early: divided by a NaN P/Q they would come out as NaN.
  const bool all_zero = std::all_of(BnL.begin(), BnL.end(), [](const std::complex<double> &b) { return b == 0.0; });
  if (all_zero)
    return BnL;
  // autophase asks with a NaN P/Q and gets the remembered values, since NaN coefficients cannot
  // yield them.
  if (std::isnan(P_over_Q) && std::any_of(BnL.begin(), BnL.end(), has_nan))
    return KnL;
  KnL.resize(BnL.size());
  std::transform(BnL.begin(), BnL.end(), KnL.begin(),
                 [P_over_Q](const std::complex<double> &b) { return std::conj(b) * HLV::Tm_in_MeV / P_over_Q; });
  return KnL;
}

void Multipole::set_P_over_Q(double P_over_Q) { set_KnL(P_over_Q, KnL); }

bool Multipole::needs_autophase() const { return std::any_of(BnL.begin(), BnL.end(), has_nan); }

void Multipole::autophase(const Particle &reference)
{
  // A size mismatch shows that KnL does not describe the current coefficients, which then stay as
  // they are.
  if (KnL.size() == BnL.size())
    set_KnL(reference.Pc / reference.Q, get_KnL(NAN));
}

void Multipole::track0_initialize(Beam &beam, bool backward)
{
  report_unknown_strength(needs_autophase(), "Multipole", "a coefficient");
  GenericField::track0_initialize(beam, backward);
}

std::complex<double> Multipole::field_sum(double x, double y) const
{
  std::complex<double> sum = 0.0, w = 1.0;
  const std::complex<double> z(x, y);
  for (size_t n = 0; n < BnL.size(); ++n) {
    sum += BnL[n] * w;
    // Builds z^n / n! in metres without powers or factorials: at x = 10 mm, y = 0, w runs 1, 0.01,
    // 0.00005.
    w *= z / (1000.0 * double(n + 1));
  }
  return sum;
}

Element::Field Multipole::get_field(double x, double y, double z, double) const
{
  if (!inside_straight_magnet(x, y, z, length, half_width, half_height))
    return Field();
  const std::complex<double> sum = field_sum(x, y);
  return Field(static_Efield, static_Bfield + StaticVector<3>(sum.imag() / length, sum.real() / length, 0.0));
}

void Multipole::track0(Particle &p, int i0, int i1, int N, size_t thread) const
{
  if (length != 0.0)
    return GenericField::track0(p, i0, i1, N, thread);
  if (!aperture.contains(p.x, p.y))
    return p.lost_at(0.0);
  const std::complex<double> sum = field_sum(p.x, p.y);
  // The signed share of the kick: +1 for steps 0 to N, -1 for N to 0. The cast prevents an integer
  // division.
  const double k = (double(i1 - i0) / N) * p.Q * HLV::Tmm_in_MeV;
  // The force Q v x B, integrated: 1000 turns BnL's T m into T mm, and in the longitudinal term
  // the slopes in mrad cancel it.
  kick_slopes(p, -1000.0 * k * sum.real(), 1000.0 * k * sum.imag(), k * (p.xp * sum.real() - p.yp * sum.imag()));
}
