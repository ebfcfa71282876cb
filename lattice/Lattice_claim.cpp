#include "lattice/Lattice_claim.hh"

#include "core/ParallelFor.hh"
#include "lattice/LinePlan.hh"
#include "volume/Volume.hh"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

// The pool's workers run chunks of a run's loops (and the Python overrides they call).
bool inside_a_run() { return LatticeClaim::runs_on_this_thread > 0 || parallel_for_detail::inside_parallel_for(); }

// Guards the holds of every element and the list of the runs: taken once per run start
// and end, and by the checks of calls from other threads.
std::mutex holds_lock;

struct RunningRun {
  uint64_t number;
  std::thread::id thread;
};
std::vector<RunningRun> running;        // the outermost runs that hold elements now
uint64_t last_run_number = 0;
// A number found off the list stays off it: the walk over a line whose elements the same
// run held last time looks the list up once, not once per element.
uint64_t known_ended = 0;
// The outermost run of this thread that holds elements, or 0.
thread_local uint64_t this_thread_run = 0;

// Whether run `number` holds what it held and runs on another thread than the caller's.
// Called with holds_lock held.
bool held_elsewhere(uint64_t number)
{
  if (number == 0 || number == known_ended || number == this_thread_run)
    return false;
  for (const RunningRun &r : running)
    if (r.number == number)
      return r.thread != std::this_thread::get_id();
  known_ended = number;
  return false;
}

// Whether a run of another thread than the caller's is listed.  Called with holds_lock held.
bool another_thread_runs()
{
  for (const RunningRun &r : running)
    if (r.thread != std::this_thread::get_id())
      return true;
  return false;
}

// Takes `number` off the list.  Called with holds_lock held.
void end_run(uint64_t number)
{
  std::erase_if(running, [number](const RunningRun &r) { return r.number == number; });
  this_thread_run = 0;
}

} // namespace

// Whether a run of another thread tracks a lattice that holds `e` as a line it runs
// through.  A lattice that has let go of the element since it stored it is passed over.
// Called with holds_lock held.
bool RunHolds::line_held_elsewhere(const Element &e)
{
  if (!another_thread_runs())
    return false;
  for (const auto &holder : e.get_holders())
    if (held_elsewhere(holder->line_hold) && holder->find_element(&e) != holder->get_elements_3d().end())
      return true;
  return false;
}

// Holds a line the run tracks, unless another thread's run holds it.  Called with
// holds_lock held.
bool RunHolds::hold_line(const Lattice &line, uint64_t run)
{
  if (line.line_hold != run && held_elsewhere(line.line_hold))
    return false;
  line.line_hold = run;
  return true;
}

// Holds an element that other lines may reach too, unless another thread's run holds it,
// itself or through such a line.  Called with holds_lock held.
bool RunHolds::hold_shared(Element &e, uint64_t run)
{
  if ((e.run_hold != run && held_elsewhere(e.run_hold)) || line_held_elsewhere(e))
    return false;
  e.run_hold = run;
  return true;
}

// Holds what the lattice's plan says a run reaches; false at the first that another
// thread's run holds (those held before it stay held for `run`).  Called with holds_lock
// held.
bool RunHolds::hold_reachable(const Lattice &lattice, uint64_t run)
{
  LinePlan &plan = lattice.kept_plan();
  plan.update(lattice);
  for (const Lattice *line : plan.lines)
    if (!hold_line(*line, run))
      return false;
  for (Element *e : plan.shared)
    if (!hold_shared(*e, run))
      return false;
  return true;
}

RunHolds::RunHolds(const Lattice &lattice, const char *what)
{
  const std::lock_guard<std::mutex> lock(holds_lock);
  uint64_t run = this_thread_run;
  if (run == 0) {
    running.push_back({last_run_number + 1, std::this_thread::get_id()});
    run = own_run = this_thread_run = ++last_run_number;
  }
  // Met an element that another thread holds, a run of its own ends at once, which lets
  // go of those it held meanwhile; a nested run leaves them to its outermost run.
  bool all_held = false;
  try {
    all_held = hold_reachable(lattice, run);
  } catch (...) {   // out of memory
    if (own_run)
      end_run(own_run);
    throw;
  }
  if (!all_held) {
    if (own_run)
      end_run(own_run);
    own_run = 0;
    throw std::runtime_error(std::string(what) + ": an element of the lattice is being tracked by another thread");
  }
}

RunHolds::~RunHolds()
{
  if (!own_run)
    return;
  const std::lock_guard<std::mutex> lock(holds_lock);
  end_run(own_run);
}

bool RunHolds::held_by_another_thread(const Element &element)
{
  const std::lock_guard<std::mutex> lock(holds_lock);
  return held_elsewhere(element.run_hold) || line_held_elsewhere(element);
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
