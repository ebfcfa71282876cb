// Random misalignment of the placements of a lattice and of its nested lattices (never of
// the elements inside volumes), and their return to the aligned state.  The order of the
// placements and of the draws fixes the result for a seeded generator.
#include "lattice/Lattice.hh"

#include "core/Messages.hh"
#include "lattice/Lattice_claim.hh"
#include "lattice/ElementKindClasses.hh"


namespace {

using Placements = std::vector<Lattice::Element_3d *>;

// One draw per placement, in order.
void scatter(const Placements &placements, double sx, double sy, double sz, double sroll, double spitch,
             double syaw, const std::string &reference)
{
  for (Lattice::Element_3d *placement : placements) {
    const Misalignment m = draw_misalignment(sx, sy, sz, sroll, spitch, syaw);
    placement->offset.set_offsets(placement->element->get_length(), m.x, m.y, m.z, m.roll, m.pitch, m.yaw,
                                  reference);
  }
}

// The kinds that the type names select (element/ElementKinds.hh).
struct Kind {
  const char *name;
  Placements (*select)(Lattice &);
  KindMisalignment misalignment;
};

template <typename T>
Placements placements_of(Lattice &lattice)
{
  return lattice.recursive_get_elements_3d<T>();
}

#define HLV_LATTICE_KIND(name, T, query, misalignment) Kind{#name, placements_of<T>, KindMisalignment::misalignment},
const Kind kinds[] = {HLV_ELEMENT_KINDS(HLV_LATTICE_KIND) HLV_LINE_KINDS(HLV_LATTICE_KIND)};
#undef HLV_LATTICE_KIND

// The placements a type name selects; empty, with the error line, for an unknown name or
// a kind absent from the lattice.
Placements select(Lattice &lattice, const std::string &type, bool aligning)
{
  Placements found;
  for (const Kind &kind : kinds)
    if (kind.misalignment != KindMisalignment::unnamed && type == kind.name) {
      if (kind.misalignment == KindMisalignment::aligned || !aligning)
        found = kind.select(lattice);
      break;
    }
  if (found.empty())
    HLV::error() << "couldn't find elements of type '" << type << "' in the lattice\n";
  return found;
}

} // namespace

void Lattice::scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                               const std::string &reference)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::scatter_elements()");
  if (claim)
    scatter(recursive_get_elements_3d(), sx, sy, sz, sroll, spitch, syaw, reference);
}

void Lattice::scatter_elements(const std::string &type, double sx, double sy, double sz, double sroll,
                               double spitch, double syaw, const std::string &reference)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::scatter_elements()");
  if (claim)
    scatter(select(*this, type, false), sx, sy, sz, sroll, spitch, syaw, reference);
}

template <typename T>
size_t Lattice::scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                                 const std::string &reference)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::scatter_elements()");
  if (!claim)
    return 0;
  const Placements placements = recursive_get_elements_3d<T>();
  scatter(placements, sx, sy, sz, sroll, spitch, syaw, reference);
  return placements.size();
}

void Lattice::align_elements()
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::align_elements()");
  if (claim)
    for (Element_3d *placement : recursive_get_elements_3d())
      placement->offset.remove_offsets();
}

void Lattice::align_elements(const std::string &type)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::align_elements()");
  if (claim)
    for (Element_3d *placement : select(*this, type, true))
      placement->offset.remove_offsets();
}

#define HLV_SCATTERED_KIND(name, T, query, misalignment)                                      \
  template size_t Lattice::scatter_elements<T>(double, double, double, double, double, double, \
                                               const std::string &);
HLV_ELEMENT_KINDS(HLV_SCATTERED_KIND)
HLV_LINE_KINDS(HLV_SCATTERED_KIND)
