#include "lattice/Lattice_claim.hh"

#include "core/ParallelFor.hh"
#include "volume/Volume.hh"

namespace {

// The pool's workers run chunks of a run's loops (and the Python overrides they call).
bool inside_a_run() { return LatticeClaim::runs_on_this_thread > 0 || parallel_for_detail::inside_parallel_for(); }

} // namespace

bool lattice_in_foreign_run(const Element &element)
{
  const auto *lattice = dynamic_cast<const Lattice *>(&element);
  return lattice && lattice->is_being_tracked() && !inside_a_run();
}

// Every beam line above the element, through its lattice and its volume alike (an element
// may be in both).  Stale parent references of lines taken out of their lines could make
// a cycle: the climb is bounded.
bool element_in_foreign_run(const Element &element)
{
  if (inside_a_run())
    return false;
  std::vector<std::shared_ptr<const Element>> lines;
  auto push_parents = [&lines](const Element &e) {
    if (auto l = e.get_lattice())
      lines.push_back(std::move(l));
    if (auto v = e.get_volume())
      lines.push_back(std::move(v));
  };
  push_parents(element);
  for (int visited = 0; !lines.empty() && visited < 256; ++visited) {
    const auto line = std::move(lines.back());
    lines.pop_back();
    const auto *lattice = dynamic_cast<const Lattice *>(line.get());
    const auto *volume = dynamic_cast<const Volume *>(line.get());
    if ((lattice && lattice->is_being_tracked()) || (volume && volume->is_being_tracked()))
      return true;
    push_parents(*line);
  }
  return false;
}
