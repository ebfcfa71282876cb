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

// Holds every element of the lattice and a nested lattice's contents with it for `run`,
// and lists the steps of the lattice's own placements in `steps` if given; false at one
// that another thread's run holds (those held before it stay held for `run`).  A nested
// lattice is entered once.  The lattice itself is guarded by its own claim.  Called with
// holds_lock held.
bool hold_reachable(const Lattice &lattice, std::vector<const Lattice *> &entered, uint64_t run,
                    std::vector<StretchRun::Step> *steps)
{
  const auto &placements = lattice.get_elements_3d();
  constexpr size_t ahead = 8;
  for (size_t k = 0; k < placements.size(); ++k) {
    const auto &placement = placements[k];
    Element *e = placement.element.get();
    if (steps && k + ahead < placements.size())
      placements[k + ahead].element->prefetch_chunk_run();
    if (!RunHolds::hold(*e, run))
      return false;
    if (steps)
      StretchRun::step_of_kind(*e, placement.offset.is_neutral(), steps->emplace_back());
    if (const Lattice *nested = e->as_beam_line())
      if (std::find(entered.begin(), entered.end(), nested) == entered.end()) {
        entered.push_back(nested);
        if (!hold_reachable(*nested, entered, run, nullptr))
          return false;
      }
  }
  return true;
}

// Takes `number` off the list.  Called with holds_lock held.
void end_run(uint64_t number)
{
  std::erase_if(running, [number](const RunningRun &r) { return r.number == number; });
  this_thread_run = 0;
}

} // namespace

RunHolds::RunHolds(const Lattice &lattice, const char *what, std::vector<StretchRun::Step> *steps)
{
  std::vector<const Lattice *> entered{&lattice};
  if (steps) {
    steps->clear();
    steps->reserve(lattice.get_elements_3d().size());
  }
  start(what, "the lattice",
        [&](uint64_t run) { return hold_reachable(lattice, entered, run, steps); });
}

RunHolds::RunHolds(const Volume &volume, const char *what)
{
  std::vector<const Lattice *> laid;
  for (const auto *list : {&volume.get_elements_3d(), &volume.get_bpms_3d()})
    for (const auto &entry : *list)
      if (const auto lattice = entry.element->get_lattice())
        if (std::find(laid.begin(), laid.end(), lattice.get()) == laid.end()) {
          laid.push_back(lattice.get());
          if (!claims.emplace_back(*lattice, LatticeClaim::RUN, nullptr))
            throw std::runtime_error(std::string(what) +
                                     ": a lattice laid in the volume is being tracked or changed by another call");
        }
  std::vector<const Lattice *> entered;
  start(what, "the volume", [&](uint64_t run) {
    for (const auto *list : {&volume.get_elements_3d(), &volume.get_bpms_3d()})
      for (const auto &entry : *list) {
        if (!hold(*entry.element, run))
          return false;
        if (const Lattice *nested = entry.element->as_beam_line())
          if (std::find(entered.begin(), entered.end(), nested) == entered.end()) {
            entered.push_back(nested);
            if (!hold_reachable(*nested, entered, run, nullptr))
              return false;
          }
      }
    return true;
  });
}

void RunHolds::start(const char *what, const char *whose, const std::function<bool(uint64_t)> &hold_all)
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
    all_held = hold_all(run);
  } catch (...) {   // out of memory
    if (own_run)
      end_run(own_run);
    throw;
  }
  if (!all_held) {
    if (own_run)
      end_run(own_run);
    own_run = 0;
    throw std::runtime_error(std::string(what) + ": an element of " + whose + " is being tracked by another thread");
  }
}

// Called with holds_lock held.
bool RunHolds::hold(Element &e, uint64_t run)
{
  if (e.run_hold != run && held_elsewhere(e.run_hold))
    return false;
  e.run_hold = run;
  return true;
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
  return held_elsewhere(element.run_hold);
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
