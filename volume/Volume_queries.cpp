// What a volume holds, one level deep: elements by name pattern and by kind, counts, the
// reference times of its time-dependent fields, and the results of its last run.
#include "volume/Volume.hh"

#include "element/TimeDependent_Field.hh"
#include "lattice/ElementKindClasses.hh"

#include <fnmatch.h>
#include <type_traits>

// Shell-style match of the whole name: "Q*" finds "Q1" but not "BQ1". With flags 0, '*' also
// matches a '/'. The pointers returned share the volume's own elements, so a change made through
// them changes the volume.
std::vector<std::shared_ptr<Element>> Volume::get_elements_by_name(const char *pattern) const
{
  std::vector<std::shared_ptr<Element>> found;
  if (!pattern)
    return found;
  for (const auto *list : {&elements, &bpms})
    for (const auto &entry : *list)
      if (fnmatch(pattern, entry.element->get_name().c_str(), 0) == 0)
        found.push_back(entry.element);
  return found;
}

// Monitors are kept in a list of their own, which is searched only when T is exactly Bpm. Asking
// for Element therefore returns no monitors, unlike the lookup by name.
template <typename T>
std::vector<std::shared_ptr<T>> Volume::get_elements() const
{
  std::vector<std::shared_ptr<T>> found;
  for (const auto &entry : std::is_same_v<T, Bpm> ? bpms : elements)
    if (auto e = std::dynamic_pointer_cast<T>(entry.element))
      found.push_back(std::move(e));
  return found;
}

// Must choose the list as get_elements() does, so that the count equals the size of what that
// returns. Each successful cast adds 1.
template <typename T>
size_t Volume::element_count() const
{
  size_t n = 0;
  for (const auto &entry : std::is_same_v<T, Bpm> ? bpms : elements)
    n += dynamic_cast<const T *>(entry.element.get()) != nullptr;
  return n;
}

// Every kind of element/ElementKinds.hh, the lines too (asked for by a lattice's
// queries), and the fields whose t0 is set.
#define HLV_VOLUME_QUERY_KIND(T)                                                              \
  template std::vector<std::shared_ptr<T>> Volume::get_elements<T>() const;                  \
  template size_t Volume::element_count<T>() const;
#define HLV_VOLUME_QUERY_LISTED(name, T, query, misalignment) HLV_VOLUME_QUERY_KIND(T)
HLV_VOLUME_QUERY_KIND(Element)
HLV_VOLUME_QUERY_KIND(TimeDependent_Field)
HLV_ELEMENT_KINDS(HLV_VOLUME_QUERY_LISTED)
HLV_LINE_KINDS(HLV_VOLUME_QUERY_LISTED)

size_t Volume::get_nbpms() const { return element_count<Bpm>(); }
size_t Volume::get_ncorrectors() const { return element_count<Corrector>(); }

// Acts on the stored elements through shared pointers, so an element placed by reference changes
// for its other holders too.
void Volume::set_t0(double t0)
{
  if (editable("Volume::set_t0()"))
    for (const auto &field : get_elements<TimeDependent_Field>())
      field->set_t0(t0);
}

void Volume::unset_t0()
{
  if (editable("Volume::unset_t0()"))
    for (const auto &field : get_elements<TimeDependent_Field>())
      field->unset_t0();
}

MatrixNd Volume::get_lost_particles() const
{
  // One row per lost particle; the 11 columns must match the number of values streamed into each
  // row below.
  MatrixNd M(lost_particles.size(), 11);
  Eigen::Index i = 0;
  for (const ParticleT &p : lost_particles)
    M.row(i++) << p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.t_lost, p.mass, p.Q, p.N, static_cast<double>(p.get_id());
  return M;
}

std::vector<MatrixNd> Volume::get_transport_table(const char *format) const
{
  return transport_table.get_transport_table(format);
}

std::vector<MatrixNd> Volume::get_transport_table_from_screens(const char *format) const
{
  // Built afresh on each call from the beams at the screens, one append per beam in their order;
  // the volume's own transport table is not touched.
  TransportTable table;
  for (const Beam &beam : beam_at_screens)
    table.append(beam);
  return table.get_transport_table(format);
}
