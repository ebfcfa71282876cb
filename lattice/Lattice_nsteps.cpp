// The lattice's own counts of kicks and transport-table rows, and handing counts down to
// the elements in proportion to their lengths.
#include "lattice/Lattice.hh"

#include "lattice/Lattice_claim.hh"
#include "volume/Volume.hh"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

// Li N / L truncated; the value passes through an unsigned 64-bit conversion (a length
// share is never negative), and a lattice without length gives every element 0.
int share(double Li, int64_t N, double L)
{
  if (!(L > 0.0))
    return 0;
  const double v = Li * N / L;
  return static_cast<int>(v > 0.0 ? static_cast<uint64_t>(v) : 0);
}

// Space charge along S kicks only where a step count is set: the line's own count kicks
// with the line's engine, an element's count with the element's engine (else, for both,
// the process-wide one).  The text of the warning for the first engine of `line` that no
// count will use, or the empty text.  A volume keeps its own time-domain settings.
std::string idle_sc_engine(const Lattice &line)
{
  bool elements_kick = false;
  for (const auto &placement : line.get_elements_3d())
    elements_kick = elements_kick || placement.element->get_sc_nsteps() > 0;
  if (line.get_sc_engine() && line.get_sc_nsteps() == 0)
    return elements_kick ? "Lattice: the lattice's own space-charge engine is not used: after "
                           "Lattice::distribute_sc_nsteps(N) each element kicks with its own engine "
                           "(Element::set_sc_engine) or else the default one (SC_engine).\n"
                         : "Lattice: a space-charge engine is set but no space-charge step count, so this run "
                           "has no space charge: Lattice::set_sc_nsteps(N) or Lattice::distribute_sc_nsteps(N) "
                           "turns it on.\n";
  for (const auto &placement : line.get_elements_3d()) {
    const Element &e = *placement.element;
    if (const Lattice *nested = e.as_beam_line()) {
      const std::string warning = idle_sc_engine(*nested);
      if (!warning.empty())
        return warning;
    } else if (e.get_sc_engine() && e.get_sc_nsteps() == 0 && !dynamic_cast<const Volume *>(&e)) {
      const std::string named = e.get_name().empty() ? "an element" : "element '" + e.get_name() + "'";
      return named + " has a space-charge engine but no space-charge step count of its own, so its engine is not "
                     "used: Element::set_sc_nsteps(N) turns its kicks on.\n";
    }
  }
  return "";
}

// Collective effects act only at kicks: an element's at its own count, the line's own at
// the line's count.  The text of the warning for the first effects of `line` that no count
// will apply, or the empty text.  A volume applies its elements' effects at its own
// interval, and says so itself.
std::string idle_effects(const Lattice &line)
{
  if (!line.get_collective_effects().empty() && line.get_cfx_nsteps() == 0)
    return "Lattice: the lattice's own collective effects have no collective-effect step count, so this run never "
           "applies them: Lattice::set_cfx_nsteps(N) turns their kicks on.\n";
  for (const auto &placement : line.get_elements_3d()) {
    const Element &e = *placement.element;
    if (const Lattice *nested = e.as_beam_line()) {
      const std::string warning = idle_effects(*nested);
      if (!warning.empty())
        return warning;
    } else if (!e.get_collective_effects().empty() && e.get_cfx_nsteps() == 0 &&
               !dynamic_cast<const Volume *>(&e)) {
      const std::string named = e.get_name().empty() ? "an element" : "element '" + e.get_name() + "'";
      return named + " holds collective effects but no collective-effect step count, so this run never applies "
                     "them: Element::set_cfx_nsteps(N) turns their kicks on.\n";
    }
  }
  return "";
}

} // namespace

void Lattice::warn_of_idle_sc_engines() const
{
  const std::string warning = idle_sc_engine(*this);
  if (!warning.empty())
    HLV::warning() << warning;
}

void Lattice::warn_of_idle_effects() const
{
  const std::string warning = idle_effects(*this);
  if (!warning.empty())
    HLV::warning() << warning;
}

// The lattice's own kicks (count N <= size, the elements' counts zeroed) and kicks handed
// to the elements (N > size, the lattice's own count zeroed), for one kind of kick.
void Lattice::set_lattice_kicks(int n, int Element::*count, void (Element::*set)(int), const char *kind)
{
  if (static_cast<int>(size()) < n) {
    HLV::error() << "Lattice::set_" << kind << "_nsteps(N) requires N <= Lattice::size(). If you need N > size(), "
                 << "consider using Lattice::distribute_" << kind << "_nsteps(N) instead.\n";
    return;
  }
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::set_nsteps()");
  if (!claim)
    return;
  this->*count = n;
  for (auto &placement : elements)
    (placement.element.get()->*set)(0);
}

void Lattice::distribute_kicks(int n, int Element::*count, void (Element::*set)(int), const char *kind)
{
  if (static_cast<int>(size()) >= n) {
    HLV::error() << "Lattice::distribute_" << kind << "_kicks(N) requires N > Lattice::size().\n";
    return;
  }
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::distribute_nsteps()");
  if (!claim)
    return;
  this->*count = 0;
  const double L = get_length();
  for (auto &placement : elements)
    (placement.element.get()->*set)(share(placement.element->get_length(), n, L));
}

void Lattice::set_sc_nsteps(int n) { set_lattice_kicks(n, &Lattice::sc_nsteps, &Element::set_sc_nsteps, "sc"); }
void Lattice::set_cfx_nsteps(int n) { set_lattice_kicks(n, &Lattice::cfx_nsteps, &Element::set_cfx_nsteps, "cfx"); }
void Lattice::distribute_sc_nsteps(int n) { distribute_kicks(n, &Lattice::sc_nsteps, &Element::set_sc_nsteps, "sc"); }
void Lattice::distribute_cfx_nsteps(int n)
{
  distribute_kicks(n, &Lattice::cfx_nsteps, &Element::set_cfx_nsteps, "cfx");
}

// -1 is the row-after-every-element mode; below it a count has no meaning (and the count
// of rows beyond one per element would overflow).
void Lattice::set_tt_nsteps(int n)
{
  if (n < -1) {
    HLV::error() << "Lattice::set_tt_nsteps() requires a number of steps >= -1.\n";
    return;
  }
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::set_tt_nsteps()");
  if (!claim)
    return;
  const int count = static_cast<int>(size());
  tt_nsteps = std::min(n, count);
  const int64_t extra = int64_t(n) - count;
  const double L = get_length();
  for (auto &placement : elements)
    placement.element->set_tt_nsteps(extra <= 0 ? 0 : share(placement.element->get_length(), extra, L));
}
