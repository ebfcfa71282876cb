// What a lattice answers about the elements it holds, nested lattices included: its
// monitors, its screens' records, and the reference time of its time-dependent fields.
#include "lattice/Lattice.hh"

#include "element/TimeDependent_Field.hh"
#include "lattice/Lattice_claim.hh"
#include "magnets/Bpm.hh"
#include "magnets/Screen.hh"

#include <algorithm>
#include <limits>

// Calls visit(element) for every element held, nested lattices walked after their own
// placement, in beam order.
template <typename Visit>
void Lattice::for_each_element(Visit visit) const
{
  for (const auto &placement : elements) {
    Element &e = *placement.element;
    visit(e);
    if (const auto *nested = dynamic_cast<const Lattice *>(&e))
      nested->for_each_element(visit);
  }
}

size_t Lattice::get_nbpms() const
{
  size_t n = 0;
  for_each_element([&n](const Element &e) { n += dynamic_cast<const Bpm *>(&e) != nullptr; });
  return n;
}

VectorNd Lattice::get_bpm_resolution() const
{
  VectorNd r(static_cast<Eigen::Index>(get_nbpms()));
  Eigen::Index i = 0;
  for_each_element([&r, &i](const Element &e) {
    if (auto *bpm = dynamic_cast<const Bpm *>(&e))
      r[i++] = bpm->get_resolution();
  });
  return r;
}

void Lattice::set_t0(double t0)
{
  for_each_element([t0](Element &e) {
    if (auto *field = dynamic_cast<TimeDependent_Field *>(&e))
      field->set_t0(t0);
  });
}

// Records in beam order, then by the S of their first bunch (records without a bunch
// first); equal S keep beam order.
std::vector<Beam> Lattice::get_beam_at_screens() const
{
  std::vector<Beam> beams;
  for_each_element([&beams](const Element &e) {
    if (auto *screen = dynamic_cast<const Screen *>(&e))
      beams.push_back(screen->get_beam());
  });
  auto S_of = [](const Beam &b) { return b.empty() ? -std::numeric_limits<double>::infinity() : b.front().S; };
  std::stable_sort(beams.begin(), beams.end(), [&S_of](const Beam &a, const Beam &b) { return S_of(a) < S_of(b); });
  return beams;
}

std::vector<Bunch6d> Lattice::get_bunch_at_screens() const
{
  std::vector<Bunch6d> bunches;
  for_each_element([&bunches](const Element &e) {
    if (auto *screen = dynamic_cast<const Screen *>(&e))
      bunches.push_back(screen->get_bunch());
  });
  std::stable_sort(bunches.begin(), bunches.end(), [](const Bunch6d &a, const Bunch6d &b) { return a.S < b.S; });
  return bunches;
}
