// Random misalignment of the entries of a volume (its elements, then its monitors) and
// their return to the aligned state.  Each changed entry's frame follows its offset in the
// same call.  The order of the entries and of the draws fixes a seeded result.
#include "volume/Volume.hh"

#include "core/Messages.hh"
#include "lattice/ElementKindClasses.hh"

namespace {

// The kinds that the type names select (element/ElementKinds.hh); align does not take
// those scattered only.
struct Kind {
  const char *name;
  // Points to the instance of the member template for this kind's class, so a type name known only
  // at run time reaches code chosen at compile time.
  size_t (Volume::*scatter)(double, double, double, double, double, double, const std::string &);
  // Null for a kind whose misalignment is not `aligned`, so a caller must test it before calling
  // through it.
  size_t (Volume::*align)();
  // When false, kind_named() passes the kind over and its name is answered like an unknown one.
  bool named;
};

#define HLV_VOLUME_KIND(name, T, query, misalignment)                                         \
  Kind{#name, &Volume::scatter_elements<T>,                                                  \
       KindMisalignment::misalignment == KindMisalignment::aligned ? &Volume::align_elements<T> : nullptr, \
       KindMisalignment::misalignment != KindMisalignment::unnamed},
const Kind kinds[] = {HLV_ELEMENT_KINDS(HLV_VOLUME_KIND) HLV_LINE_KINDS(HLV_VOLUME_KIND)};
#undef HLV_VOLUME_KIND

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid and is not to be freed; null means no such name.
const Kind *kind_named(const std::string &type)
{
  for (const Kind &kind : kinds)
    if (kind.named && type == kind.name)
      return &kind;
  return nullptr;
}

void not_found(const std::string &type)
{
  HLV::warning() << "couldn't find elements of type '" << type << "' in the lattice\n";
}

// The entries of both lists whose element is a T (every entry for T = Element), elements first.
template <typename T, typename Entries>
std::vector<Volume::Element_3d *> entries_of(Entries &elements, Entries &bpms)
{
  // These point at the entries themselves, not at copies, so use them before either list changes.
  std::vector<Volume::Element_3d *> found;
  for (auto *list : {&elements, &bpms})
    for (auto &entry : *list)
      if (dynamic_cast<const T *>(entry.element.get()))
        found.push_back(&entry);
  return found;
}

void scatter(const std::vector<Volume::Element_3d *> &entries, double sx, double sy, double sz, double sroll,
             double spitch, double syaw, const std::string &reference)
{
  for (Volume::Element_3d *entry : entries) {
    // Drawn before the offset is checked: an entry whose set_offsets() fails still uses up its
    // draw, and the entries after it keep theirs.
    const Misalignment m = draw_misalignment(sx, sy, sz, sroll, spitch, syaw);
    // Works on a copy, so a failed set_offsets() leaves the entry's offset and frame as they were.
    Offset offset = entry->offset;
    if (offset.set_offsets(entry->element->get_length(), m.x, m.y, m.z, m.roll, m.pitch, m.yaw, reference))
      entry->set_offset(offset);
  }
}

void align(const std::vector<Volume::Element_3d *> &entries)
{
  for (Volume::Element_3d *entry : entries)
    entry->set_offset(Offset());
}

} // namespace

// Returns how many entries matched, including those whose new offset was not accepted; 0 without
// any draw when the volume is not editable.
template <typename T>
size_t Volume::scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                                const std::string &reference)
{
  if (!editable("Volume::scatter_elements()"))
    return 0;
  const auto entries = entries_of<T>(elements, bpms);
  scatter(entries, sx, sy, sz, sroll, spitch, syaw, reference);
  return entries.size();
}

template <typename T>
size_t Volume::align_elements()
{
  if (!editable("Volume::align_elements()"))
    return 0;
  const auto entries = entries_of<T>(elements, bpms);
  align(entries);
  return entries.size();
}

void Volume::scatter_elements(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                              const std::string &reference)
{
  // The explicit <Element> selects the template; without it this overload would call itself. The
  // count is dropped, so an empty volume gives no warning.
  scatter_elements<Element>(sx, sy, sz, sroll, spitch, syaw, reference);
}

void Volume::scatter_elements(const std::string &type, double sx, double sy, double sz, double sroll, double spitch,
                              double syaw, const std::string &reference)
{
  const Kind *kind = kind_named(type);
  // The null test must come first, since the call goes through `kind`. A known type with no entry
  // in the volume gets the same warning as an unknown name.
  if (!kind || (this->*kind->scatter)(sx, sy, sz, sroll, spitch, syaw, reference) == 0)
    not_found(type);
}

void Volume::align_elements() { align_elements<Element>(); }

void Volume::align_elements(const std::string &type)
{
  const Kind *kind = kind_named(type);
  // A kind that can be scattered but not aligned stops at the second test and is reported as not
  // found.
  if (!kind || !kind->align || (this->*kind->align)() == 0)
    not_found(type);
}

// The template bodies are in this source file, so other files can link only to the instances made
// here.
#define HLV_VOLUME_MISALIGNED_KIND(T)                                                         \
  template size_t Volume::scatter_elements<T>(double, double, double, double, double, double, \
                                              const std::string &);                          \
  template size_t Volume::align_elements<T>();
#define HLV_VOLUME_MISALIGNED_LISTED(name, T, query, misalignment) HLV_VOLUME_MISALIGNED_KIND(T)
HLV_VOLUME_MISALIGNED_KIND(Element)
HLV_ELEMENT_KINDS(HLV_VOLUME_MISALIGNED_LISTED)
HLV_LINE_KINDS(HLV_VOLUME_MISALIGNED_LISTED)
