#include "lattice/Lattice_claim.hh"

#include "core/ParallelFor.hh"

bool element_in_foreign_run(const Element &element)
{
  // The pool's workers run chunks of a run's loops (and the Python overrides they call).
  if (LatticeClaim::runs_on_this_thread > 0 || parallel_for_detail::inside_parallel_for())
    return false;
  for (auto lattice = element.get_lattice(); lattice; lattice = lattice->get_lattice())
    if (lattice->is_being_tracked())
      return true;
  return false;
}
