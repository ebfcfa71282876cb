// Placing elements in a volume: one element at a position and rotation, a lattice laid
// along its reference orbit, or another volume's entries re-placed.  Every placement
// moves the planes outwards so that they enclose what was placed.
#include "volume/Volume.hh"

#include "core/Messages.hh"
#include "lattice/Lattice.hh"
#include "magnets/Bpm.hh"
#include "magnets/SBend.hh"

namespace {

// The frame of a placement: origin at (x, y, z) [m -> mm], turned by Rz(roll) Ry(yaw)
// Rx(pitch), then shifted back along the element's own axis so that the point named by
// the reference lands on (x, y, z).  An unknown reference is reported and the unshifted
// frame used.
Frame place_in_volume_frame(const std::string &reference, double L, double x, double y, double z, double roll,
                            double pitch, double yaw)
{
  Frame P(StaticVector<3>(1000.0 * x, 1000.0 * y, 1000.0 * z), Rotation(roll, yaw, pitch));
  if (reference == "center")
    P.origin = P.origin + P.rotation * StaticVector<3>(0.0, 0.0, -500.0 * L);
  else if (reference == "exit")
    P.origin = P.origin + P.rotation * StaticVector<3>(0.0, 0.0, -1000.0 * L);
  else if (reference != "entrance")
    HLV::error() << "argument 'reference' must be either 'entrance', 'center', or 'exit'\n";
  return P;
}

// The exit frame of a straight element of length L [mm], in its entrance frame.
Frame straight_exit(double L_mm) { return Frame(StaticVector<3>(0.0, 0.0, L_mm)); }

// Whether `container` is `e` or holds it at any depth.
bool holds(const Element *container, const Element *e)
{
  if (container == e)
    return true;
  if (const auto *v = dynamic_cast<const Volume *>(container))
    return v->contains(e);
  if (const auto *l = dynamic_cast<const Lattice *>(container))
    return l->contains(e);
  return false;
}

// An element stored by `add`: a clone of its own, in no lattice.
std::shared_ptr<Element> own_copy(const Element &e)
{
  auto copy = e.clone();
  copy->set_lattice({});
  return copy;
}

} // namespace

bool Volume::placeable(const Element *e, const char *what) const
{
  if (!e) {
    HLV::error() << what << ": an empty element cannot be placed.\n";
    return false;
  }
  if (holds(e, this)) {
    HLV::error() << what << ": a volume cannot contain itself.\n";
    return false;
  }
  return true;
}

void Volume::extend_planes(const Frame &entrance, const Frame &exit)
{
  if ((entrance.origin / s0)[2] < 0.0)
    s0 = entrance;
  if ((exit.origin / s1)[2] > 0.0)
    s1 = exit;
}

void Volume::append_entry(const Frame &placement, const Offset &offset, std::shared_ptr<Element> e)
{
  e->set_volume(weak_self());
  const bool monitor = dynamic_cast<const Bpm *>(e.get()) != nullptr;
  (monitor ? bpms : elements).emplace_back(placement, offset, std::move(e));
}

void Volume::add_ref(std::shared_ptr<Element> e, double x, double y, double z, double roll, double pitch, double yaw,
                     const std::string &reference)
{
  if (!placeable(e.get(), "Volume::add()") || !editable("Volume::add()"))
    return;
  const double L = e->get_length();
  const Frame P = place_in_volume_frame(reference, L, x, y, z, roll, pitch, yaw);
  extend_planes(P, P * straight_exit(1000.0 * L));
  append_entry(P, Offset(), std::move(e));
}

void Volume::add(std::shared_ptr<const Element> e, double x, double y, double z, double roll, double pitch, double yaw,
                 const std::string &reference)
{
  add_ref(e ? own_copy(*e) : nullptr, x, y, z, roll, pitch, yaw, reference);
}

// The lattice's placements one after another from the frame F: each entry at the
// current frame with its lattice offset, the frame then advanced to the element's exit
// (a bend's own exit frame, else straight by its length).  A nested lattice is one entry.
void Volume::lay_lattice(const Lattice &l, Frame F, bool clones)
{
  for (const auto &placement : l.get_elements_3d()) {
    const Element &e = *placement.element;
    const auto *bend = dynamic_cast<const SBend *>(&e);
    const Frame G = F * (bend ? bend->get_s1() : straight_exit(1000.0 * e.get_length()));
    extend_planes(F, G);
    append_entry(F, placement.offset, clones ? own_copy(e) : placement.element);
    F = G;
  }
}

// The other volume's entries, then its monitors, each at its placement composed after P,
// aligned: their offsets stay behind.
void Volume::lay_volume(const Volume &v, const Frame &P, bool clones)
{
  for (const auto *list : {&v.elements, &v.bpms})
    for (const auto &entry : *list) {
      const Frame Q = P * entry.placement;
      extend_planes(Q, Q * straight_exit(entry.length));
      append_entry(Q, Offset(), clones ? own_copy(*entry.element) : entry.element);
    }
}

void Volume::add_ref(std::shared_ptr<Lattice> l, double x, double y, double z, double roll, double pitch, double yaw,
                     const std::string &reference)
{
  if (placeable(l.get(), "Volume::add()") && editable("Volume::add()"))
    lay_lattice(*l, place_in_volume_frame(reference, l->get_length(), x, y, z, roll, pitch, yaw), false);
}

void Volume::add(std::shared_ptr<const Lattice> l, double x, double y, double z, double roll, double pitch, double yaw,
                 const std::string &reference)
{
  if (placeable(l.get(), "Volume::add()") && editable("Volume::add()"))
    lay_lattice(*l, place_in_volume_frame(reference, l->get_length(), x, y, z, roll, pitch, yaw), true);
}

void Volume::add_ref(std::shared_ptr<Volume> v, double x, double y, double z, double roll, double pitch, double yaw,
                     const std::string &reference)
{
  if (placeable(v.get(), "Volume::add()") && editable("Volume::add()"))
    lay_volume(*v, place_in_volume_frame(reference, v->get_length(), x, y, z, roll, pitch, yaw), false);
}

void Volume::add(std::shared_ptr<const Volume> v, double x, double y, double z, double roll, double pitch, double yaw,
                 const std::string &reference)
{
  if (placeable(v.get(), "Volume::add()") && editable("Volume::add()"))
    lay_volume(*v, place_in_volume_frame(reference, v->get_length(), x, y, z, roll, pitch, yaw), true);
}
