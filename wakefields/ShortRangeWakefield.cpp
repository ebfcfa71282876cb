/*
 * Reduces the cell geometry to a few fit coefficients and evaluates the two wake functions from
 * them. The constructors check the geometry and set_geometry() stores the coefficients that
 * w_long() and w_transv() read. With several cells, a kick on a non-empty bunch first goes through
 * place(), which overwrites the coefficients, and then hands the chosen cell's offset to
 * binned_force(). The wake functions therefore answer for the geometry set last.
 */
#include "wakefields/ShortRangeWakefield.hh"

#include "core/ConstructionFailure.hh"
#include "core/Random.hh"
#include "element/Element.hh"

#include <algorithm>
#include <cmath>

namespace {

// pi / (Z0 c) in pC / (V m), and 250 times it (the transverse wake per mm of offset).
const double pi_over_Z0c = 27.81625138611302;
const double pi_over_Z0c_transverse = 6954.062846528255;

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

void check_geometry(double a, double g, double L)
{
  if (!(positive_finite(a) && positive_finite(g) && positive_finite(L)))
    HLV::fail_construction("in ShortRangeWakefield(), a, g and L must be positive finite numbers");
}

} // namespace

ShortRangeWakefield::ShortRangeWakefield(double a, double g, double L) : cell_dx(1, 0.0), cell_dy(1, 0.0)
{
  check_geometry(a, g, L);
  a_ends[0] = a_ends[1] = a;
  g_ends[0] = g_ends[1] = g;
  L_ends[0] = L_ends[1] = L;
  set_geometry(a, g, L);
}

ShortRangeWakefield::ShortRangeWakefield(const VectorNd &a, const VectorNd &g, const VectorNd &L, size_t ncells)
  : ncells(ncells), cell_dx(ncells, 0.0), cell_dy(ncells, 0.0)
{
  if (a.size() < 2 || g.size() < 2 || L.size() < 2)
    HLV::fail_construction("in ShortRangeWakefield(), a, g and L must each hold the values of the first and the "
                           "last cell");
  // Zero cells would make ncells - 1 wrap around in place() and leave cell_dx[0] without an
  // element to read.
  if (ncells == 0)
    HLV::fail_construction("in ShortRangeWakefield(), the number of cells must be at least 1");
  for (int end = 0; end < 2; ++end) {
    check_geometry(a[end], g[end], L[end]);
    a_ends[end] = a[end];
    g_ends[end] = g[end];
    L_ends[end] = L[end];
  }
  // The mean geometry serves until the first kick sets its own; with ncells = 1 it stays, since
  // place() is then not called.
  set_geometry((a[0] + a[1]) / 2, (g[0] + g[1]) / 2, (L[0] + L[1]) / 2);
}

void ShortRangeWakefield::set_geometry(double a, double g, double L)
{
  a_sq = a * a;
  s0 = -0.41 * std::pow(a, 1.8) * std::pow(g, 1.6) / std::pow(L, 2.4);
  s1 = -0.169 * std::pow(a, 1.79) * std::pow(g, 0.38) / std::pow(L, 1.17);
  s1_over_a4 = s1 / (a_sq * a_sq);
}

double ShortRangeWakefield::w_long(double s) const
{
  // Written as a negation so that a NaN distance also gives 0.
  if (!(s <= 0.0))
    return 0.0;
  const double w = std::exp(-std::sqrt(s / s0)) / (pi_over_Z0c * a_sq);
  return s == 0.0 ? 0.5 * w : w;
}

double ShortRangeWakefield::w_transv(double s) const
{
  if (!(s < 0.0))
    return 0.0;
  const double x = std::sqrt(s / s1);
  // The bracket lies between 0 and 1 and s1 is negative, so the wake is negative behind the
  // source.
  return (1.0 - (1.0 + x) * std::exp(-x)) * s1_over_a4 / pi_over_Z0c_transverse;
}

void ShortRangeWakefield::scatter_cells(double dx, double dy)
{
  for (double &d : cell_dx)
    d = (HLV::rng_uniform(0.0, 1.0) - 0.5) * dx;
  for (double &d : cell_dy)
    d = (HLV::rng_uniform(0.0, 1.0) - 0.5) * dy;
}

// Outside [0, 1] the structure does not extrapolate: a kick before its start takes the
// first cell, one past its end (or at an undefined fraction) the last one.
size_t ShortRangeWakefield::place(double f)
{
  // NaN must be replaced before the clamp, which would let it through to the integer cast below,
  // where it is undefined.
  f = std::isnan(f) ? 1.0 : std::clamp(f, 0.0, 1.0);
  const auto between = [f](const double *ends) { return ends[0] * (1.0 - f) + ends[1] * f; };
  set_geometry(between(a_ends), between(g_ends), between(L_ends));
  // With 10 cells, f = 0.25 gives cell 2; f = 1 gives 10, which the minimum brings back to the
  // last index, 9.
  return std::min(static_cast<size_t>(static_cast<double>(ncells) * f), ncells - 1);
}

namespace {

double element_fraction(const Element &owner, double S_mm, const Bunch6d &, const ParticleSelector &)
{
  // S is in mm and the length in m. At S = 0 in an element of zero length this is NaN, which
  // place() takes as the end.
  return S_mm / (1000.0 * owner.get_length());
}

// The mean Z of the finite particles: one that is not would move the kick past the end.
double element_fraction(const Element &owner, double, const Bunch6dT &bunch, const ParticleSelector &selector)
{
  return bunch.get_average_particle(FiniteSelector(selector)).Z / (1000.0 * owner.get_length());
}

} // namespace

template <typename BUNCH>
BUNCH ShortRangeWakefield::compute_force_(MatrixNd &F, const BUNCH &bunch, double S_mm,
                                          const ParticleSelector &selector)
{
  F.resize(Eigen::Index(bunch.size()), 3);
  WakeTerms terms;
  // A single cell needs no element, and an empty bunch has no position to look up.
  if (ncells > 1 && bunch.size() > 0) {
    const std::shared_ptr<Element> owner = lock_owner();
    const size_t j = place(element_fraction(*owner, S_mm, bunch, selector));
    terms.dx = cell_dx[j];
    terms.dy = cell_dy[j];
  } else {
    terms.dx = cell_dx[0];
    terms.dy = cell_dy[0];
  }
  return binned_force(F, bunch, selector, terms, true);
}

Bunch6d ShortRangeWakefield::compute_force(MatrixNd &F, const Bunch6d &bunch, double S_mm, double,
                                           const ParticleSelector &selector)
{
  return compute_force_(F, bunch, S_mm, selector);
}

Bunch6dT ShortRangeWakefield::compute_force(MatrixNd &F, const Bunch6dT &bunch, double,
                                            const ParticleSelector &selector)
{
  // The 0.0 is a placeholder: the fraction of a Bunch6dT comes from its mean Z.
  return compute_force_(F, bunch, 0.0, selector);
}
