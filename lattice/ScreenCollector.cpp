#include "lattice/ScreenCollector.hh"

#include "magnets/Screen.hh"
#include "volume/Volume.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// A NaN position sorts last, keeping the comparison a strict weak ordering.
double sort_key(double S) { return std::isnan(S) ? std::numeric_limits<double>::infinity() : S; }

} // namespace

void ScreenCollector::visit(const Screen *screen)
{
  if (bunch_mode)
    bunches.push_back(screen->get_bunch());
  else
    beams.push_back(screen->get_beam());
}

void ScreenCollector::visit(const Volume *volume)
{
  if (bunch_mode) {
    const auto first = volume->get_bunch_at_screens();
    bunches.insert(bunches.end(), first.begin(), first.end());
  } else {
    const auto &records = volume->get_beam_at_screens();
    beams.insert(beams.end(), records.begin(), records.end());
  }
}

std::vector<Bunch6d> &ScreenCollector::get_bunches()
{
  std::stable_sort(bunches.begin(), bunches.end(), [](const Bunch6d &a, const Bunch6d &b) {
    return sort_key(a.S) < sort_key(b.S);
  });
  return bunches;
}

std::vector<Beam> &ScreenCollector::get_beams()
{
  // (has a bunch, S of the first): empty beams first, then ascending S.
  auto key = [](const Beam &beam) { return std::make_pair(!beam.empty(), beam.empty() ? 0.0 : sort_key(beam.front().S)); };
  std::stable_sort(beams.begin(), beams.end(), [&](const Beam &a, const Beam &b) { return key(a) < key(b); });
  return beams;
}
