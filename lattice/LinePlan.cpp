#include "lattice/LinePlan.hh"

#include "lattice/Lattice.hh"

#include <algorithm>

void LinePlan::update(const Lattice &lattice)
{
  // The count is read before the elements: a change made while they are read is counted
  // after it, and the next run makes the plan again.
  const uint64_t now = Element::plan_edits();
  if (made && now == edits)
    return;
  made = false;
  steps.clear();
  fresh.clear();
  lines.assign(1, &lattice);
  shared.clear();
  ends.clear();
  add_placements(lattice, true);
  std::sort(shared.begin(), shared.end());
  shared.erase(std::unique(shared.begin(), shared.end()), shared.end());
  if (fresh.empty()) {
    double S = 0.0;
    for (const auto &step : steps)
      ends.push_back(S += step.L);
  }
  edits = now;
  made = true;
}

// The placements of `line` (the lattice's own when `own`: their steps too), and those of
// the lattices nested in it, each entered once.
void LinePlan::add_placements(const Lattice &line, bool own)
{
  const auto &placements = line.get_elements_3d();
  constexpr size_t ahead = 8;
  for (size_t k = 0; k < placements.size(); ++k) {
    if (k + ahead < placements.size())
      placements[k + ahead].element->prefetch_chunk_run();
    Element *e = placements[k].element.get();
    if (own && !StretchRun::step_of_kind(*e, placements[k].offset.is_neutral(), steps.emplace_back()))
      fresh.push_back(k);
    if (!e->placed_only_in(line))
      shared.push_back(e);
    if (const Lattice *nested = e->as_beam_line())
      if (std::find(lines.begin(), lines.end(), nested) == lines.end()) {
        lines.push_back(nested);
        add_placements(*nested, false);
      }
  }
}
