// What a nested beam line holds: elements by name pattern and by kind, their placements,
// and counts.  Every walk goes in beam order, depth first, testing a nested lattice
// itself before its contents.
#include "lattice/Lattice.hh"

#include "element/TimeDependent_Field.hh"
#include "lattice/ElementKindClasses.hh"
#include "lattice/Lattice_claim.hh"
#include "lattice/ScreenCollector.hh"
#include "lattice/Surveyor.hh"

#include <fnmatch.h>

namespace {

// Gives null for an element that is not a lattice and for a null pointer alike, so the callers
// below test the result and nothing else.
const Lattice *as_lattice(const Element *e) { return dynamic_cast<const Lattice *>(e); }

// The outermost lattice above `lattice` (itself when it has no parent), held by `keep`;
// stale parent references of lattices taken out of their lines could make a cycle, which
// ends the climb.
const Lattice *outermost(const Lattice *lattice, std::shared_ptr<const Lattice> &keep)
{
  // Lattices already passed on the climb. If A names B as parent and B names A, the climb from A
  // goes to B, finds A here and returns B.
  std::vector<const Lattice *> seen{lattice};
  while (auto up = lattice->get_lattice()) {
    for (const Lattice *l : seen)
      if (l == up.get())
        return lattice;
    seen.push_back(up.get());
    // `up` owns the parent before `keep` lets go of the lattice below it, so the lattice returned
    // is still held. Without a parent `keep` stays empty and the caller's own pointer comes back.
    keep = std::move(up);
    lattice = keep.get();
  }
  return lattice;
}

// Every placement (T = Element) or those of kind T, appended depth first.
template <typename T, typename Placement>
void collect_placements(const Lattice &lattice, std::vector<Placement *> &out)
{
  for (const auto &placement : lattice.get_elements_3d()) {
    if (dynamic_cast<const T *>(placement.element.get()))
      out.push_back(const_cast<Placement *>(&placement));
    // Only nested lattices are entered: what a Volume holds has no Element_3d of a lattice to
    // point to, so these lists can be shorter than those of recursive_get_elements().
    if (const Lattice *nested = as_lattice(placement.element.get()))
      collect_placements<T>(*nested, out);
  }
}

} // namespace

std::vector<std::shared_ptr<Element>> Lattice::get_elements_by_name(const char *pattern) const
{
  std::vector<std::shared_ptr<Element>> found;
  if (!pattern)
    return found;
  for (const auto &placement : elements) {
    // With flags 0, `*` also matches a slash or a leading dot. Any non-zero result, a bad pattern
    // included, counts as no match.
    if (fnmatch(pattern, placement.element->get_name().c_str(), 0) == 0)
      found.push_back(placement.element);
    // The contents of a Volume are not searched by name, unlike in the queries by kind.
    if (const Lattice *nested = as_lattice(placement.element.get())) {
      auto inside = nested->get_elements_by_name(pattern);
      found.insert(found.end(), inside.begin(), inside.end());
    }
  }
  return found;
}

// An element placed twice is returned twice, since the walk goes by placement and drops no
// duplicates.
template <typename T>
std::vector<std::shared_ptr<T>> Lattice::recursive_get_elements() const
{
  std::vector<std::shared_ptr<T>> found;
  for (const auto &placement : elements) {
    if (auto e = std::dynamic_pointer_cast<T>(placement.element))
      found.push_back(std::move(e));
    std::vector<std::shared_ptr<T>> inside;
    if (const Lattice *nested = as_lattice(placement.element.get()))
      inside = nested->recursive_get_elements<T>();
    else if (const auto *volume = dynamic_cast<const Volume *>(placement.element.get()))
      inside = volume->get_elements<T>();
    found.insert(found.end(), inside.begin(), inside.end());
  }
  return found;
}

// Follows the same branches as recursive_get_elements(), so the count equals the size of that
// list; change both together. For T = Element, a drift beside a nested line of two elements gives
// 1 + 1 + 2 = 4, the nested line itself included.
template <typename T>
size_t Lattice::recursive_element_count() const
{
  size_t n = 0;
  for (const auto &placement : elements) {
    if (dynamic_cast<const T *>(placement.element.get()))
      ++n;
    if (const Lattice *nested = as_lattice(placement.element.get()))
      n += nested->recursive_element_count<T>();
    else if (const auto *volume = dynamic_cast<const Volume *>(placement.element.get()))
      n += volume->element_count<T>();
  }
  return n;
}

std::vector<const Lattice::Element_3d *> Lattice::recursive_get_elements_3d() const
{
  return recursive_get_elements_3d<Element>();
}

std::vector<Lattice::Element_3d *> Lattice::recursive_get_elements_3d() { return recursive_get_elements_3d<Element>(); }

template <typename T>
std::vector<const Lattice::Element_3d *> Lattice::recursive_get_elements_3d() const
{
  std::vector<const Element_3d *> found;
  collect_placements<T>(*this, found);
  return found;
}

// The caller can change placements through these pointers, so handing them out is counted as a
// plan edit even if nothing is changed. The const overload counts none.
template <typename T>
std::vector<Lattice::Element_3d *> Lattice::recursive_get_elements_3d()
{
  std::vector<Element_3d *> found;
  collect_placements<T>(*this, found);
  count_plan_edit();
  return found;
}

size_t Lattice::get_ncorrectors() const { return recursive_element_count<Corrector>(); }

void Lattice::set_t0(double t0)
{
  // The claim comes before the walk and lasts until the fields are set; if it is refused, no field
  // is touched.
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::set_t0()");
  if (!claim)
    return;
  for (const auto &field : recursive_get_elements<TimeDependent_Field>())
    field->set_t0(t0);
}

void Lattice::unset_t0()
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::unset_t0()");
  if (!claim)
    return;
  for (const auto &field : recursive_get_elements<TimeDependent_Field>())
    field->unset_t0();
}

// The kinds the queries, counts and misalignment are asked about: those of
// element/ElementKinds.hh, and the fields whose t0 is set.
#define HLV_LATTICE_QUERY_KIND(T)                                                             \
  template std::vector<std::shared_ptr<T>> Lattice::recursive_get_elements<T>() const;       \
  template size_t Lattice::recursive_element_count<T>() const;                               \
  template std::vector<const Lattice::Element_3d *> Lattice::recursive_get_elements_3d<T>() const; \
  template std::vector<Lattice::Element_3d *> Lattice::recursive_get_elements_3d<T>();
// Adapts the four-argument entries of the kind lists to the one-argument macro; only T is used.
#define HLV_LATTICE_QUERY_LISTED(name, T, query, misalignment) HLV_LATTICE_QUERY_KIND(T)
// The templates are defined in this source file, so other sources can link only to the kinds
// instantiated here. A kind must appear once across these lines, as a second explicit
// instantiation is an error.
HLV_LATTICE_QUERY_KIND(Element)
HLV_LATTICE_QUERY_KIND(TimeDependent_Field)
HLV_ELEMENT_KINDS(HLV_LATTICE_QUERY_LISTED)
HLV_LINE_KINDS(HLV_LATTICE_QUERY_LISTED)

size_t Lattice::get_nbpms() const { return recursive_element_count<Bpm>(); }

// orbit_correction() saves this vector, sets the resolutions to 0 and restores them with
// set_bpm_resolution(), which assigns by position in get_bpms(). The order here must therefore
// stay the same as there.
VectorNd Lattice::get_bpm_resolution() const
{
  const auto bpms = recursive_get_elements<Bpm>();
  VectorNd r(static_cast<Eigen::Index>(bpms.size()));
  for (size_t i = 0; i < bpms.size(); ++i)
    r[static_cast<Eigen::Index>(i)] = bpms[i]->get_resolution();
  return r;
}

// The screens' records through a ScreenCollector, ordered by S.
std::vector<Beam> Lattice::get_beam_at_screens() const
{
  ScreenCollector collector(false);
  accept_(collector);
  return collector.get_beams();
}

// The collector's flag goes with the getter: true for get_bunches(), false for get_beams().
std::vector<Bunch6d> Lattice::get_bunch_at_screens() const
{
  ScreenCollector collector(true);
  accept_(collector);
  return collector.get_bunches();
}

double Lattice::get_S_of(const Element *e) const
{
  Surveyor surveyor(e);
  // Declared here so that the outermost lattice stays alive while the surveyor walks it. Starting
  // there makes S refer to the whole line, even when a nested lattice is asked.
  std::shared_ptr<const Lattice> keep;
  outermost(this, keep)->accept_(surveyor);
  return surveyor.get_S();
}
