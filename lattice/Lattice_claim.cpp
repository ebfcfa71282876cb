#include "lattice/Lattice_claim.hh"

#include "core/ParallelFor.hh"
#include "volume/Volume.hh"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// The pool's workers run chunks of a run's loops (and the Python overrides they call).
bool inside_a_run() { return LatticeClaim::runs_on_this_thread > 0 || parallel_for_detail::inside_parallel_for(); }

// Guards the holds of every element: taken once per run start and end, and by the checks
// of calls from other threads.
std::mutex holds_lock;

// Holds every element of the lattice, a nested lattice's contents with it, and lists it in
// `held`; false (holding nothing more) at one that another thread's run holds.  An element
// met twice is held twice (and let go twice, which keeps its count right); a nested
// lattice is entered once.  The lattice itself is guarded by its own claim.  Called with
// holds_lock held.
bool hold_reachable(const Lattice &lattice, std::vector<const Lattice *> &entered, std::vector<Element *> &held,
                    std::thread::id me)
{
  for (const auto &placement : lattice.get_elements_3d()) {
    Element *e = placement.element.get();
    if (!RunHolds::hold(*e, me))
      return false;
    held.push_back(e);
    if (const Lattice *nested = e->as_beam_line())
      if (std::find(entered.begin(), entered.end(), nested) == entered.end()) {
        entered.push_back(nested);
        if (!hold_reachable(*nested, entered, held, me))
          return false;
      }
  }
  return true;
}

} // namespace

RunHolds::RunHolds(const Lattice &lattice, const char *what)
{
  std::vector<const Lattice *> entered{&lattice};
  held.reserve(lattice.get_elements_3d().size());
  // Held one by one in a single pass; met one that another thread holds, those already
  // held are let go again.
  const std::lock_guard<std::mutex> lock(holds_lock);
  bool all_held = false;
  try {
    all_held = hold_reachable(lattice, entered, held, std::this_thread::get_id());
  } catch (...) {   // out of memory: nothing stays held
    let_go(held.data(), held.size());
    throw;
  }
  if (!all_held) {
    let_go(held.data(), held.size());
    held.clear();
    throw std::runtime_error(std::string(what) + ": an element of the lattice is being tracked by another thread");
  }
}

// Called with holds_lock held.
bool RunHolds::hold(Element &e, std::thread::id me)
{
  if (e.run_holds > 0 && e.run_owner != me)
    return false;
  ++e.run_holds;
  e.run_owner = me;
  return true;
}

RunHolds::~RunHolds()
{
  const std::lock_guard<std::mutex> lock(holds_lock);
  let_go(held.data(), held.size());
}

// Called with holds_lock held.
void RunHolds::let_go(Element *const *elements, size_t n)
{
  for (size_t k = 0; k < n; ++k)
    if (--elements[k]->run_holds == 0)
      elements[k]->run_owner = std::thread::id();
}

bool RunHolds::held_by_another_thread(const Element &element)
{
  const std::lock_guard<std::mutex> lock(holds_lock);
  return element.run_holds > 0 && element.run_owner != std::this_thread::get_id();
}

bool lattice_in_foreign_run(const Element &element)
{
  const auto *lattice = dynamic_cast<const Lattice *>(&element);
  return lattice && lattice->is_being_tracked() && !inside_a_run();
}

// Held by another thread's lattice run (whichever of its lattices that run tracks), or in a
// beam line above the element, through its lattice and its volume alike (an element may be
// in both), that is being tracked.  Stale parent references of lines taken out of their
// lines could make a cycle: the climb is bounded.
bool element_in_foreign_run(const Element &element)
{
  if (parallel_for_detail::inside_parallel_for())
    return false;
  if (RunHolds::held_by_another_thread(element))
    return true;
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
