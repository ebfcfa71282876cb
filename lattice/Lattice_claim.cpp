#include "lattice/Lattice_claim.hh"

#include "core/ParallelFor.hh"

namespace {

// The pool's workers run chunks of a run's loops (and the Python overrides they call).
bool inside_a_run() { return LatticeClaim::runs_on_this_thread > 0 || parallel_for_detail::inside_parallel_for(); }

} // namespace

bool lattice_in_foreign_run(const Element &element)
{
  const auto *lattice = dynamic_cast<const Lattice *>(&element);
  return lattice && lattice->is_being_tracked() && !inside_a_run();
}

bool element_in_foreign_run(const Element &element)
{
  if (inside_a_run())
    return false;
  for (auto lattice = element.get_lattice(); lattice; lattice = lattice->get_lattice())
    if (lattice->is_being_tracked())
      return true;
  return false;
}
