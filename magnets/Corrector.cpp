/*
 * Maps a horizontal and vertical pair onto the first complex multipole coefficient: the real part
 * holds the negated horizontal value, the imaginary part the vertical one. Setters and getters
 * must keep the same sign and scale.
 */
#include "magnets/Corrector.hh"

#include "core/Constants.hh"

Corrector::Corrector(double L, double h, double v) : Multipole(L) { set_strength(h, v); }

Corrector::Corrector(double L, double P_over_Q, double hkick, double vkick) : Multipole(L)
{
  set_kick(P_over_Q, hkick, vkick);
}

void Corrector::set_strength(double h, double v)
{
  set_strengths({std::complex<double>(-HLV::Tmm_in_MeV * h, HLV::Tmm_in_MeV * v)});
}

Corrector::Pair Corrector::get_strength() const
{
  const Coefficients S = get_strengths();
  // No coefficients read as zero strength, which lets vary_strength start from an empty list.
  if (S.empty())
    return {0.0, 0.0};
  return {-(S[0].real() / HLV::Tmm_in_MeV), S[0].imag() / HLV::Tmm_in_MeV};
}

void Corrector::vary_strength(double dh, double dv)
{
  const Pair hv = get_strength();
  set_strength(hv[0] + dh, hv[1] + dv);
}

void Corrector::set_kick(double P_over_Q, double hkick, double vkick)
{
  // Kicks of 2 and 1 become -0.002 + 0.001i; get_kick multiplies back by 1000.
  set_KnL(P_over_Q, {std::complex<double>(-hkick / 1000.0, vkick / 1000.0)});
}

Corrector::Pair Corrector::get_kick(double P_over_Q) const
{
  const Coefficients K = get_KnL(P_over_Q);
  if (K.empty())
    return {0.0, 0.0};
  return {-(1000.0 * K[0].real()), 1000.0 * K[0].imag()};
}
