// An element placed in a beam line, operated on through itself: its placement offsets,
// its removal or replacement, neighbours inserted next to it, and its S position.  The
// element asks its holder (element/ElementHolder.hh) through its weak parent reference:
// the lattice first, else the volume, except for S, which a volume measures first (a
// lattice laid in a volume leaves its elements' S to the volume).  An element whose line
// is gone, or that was never placed, answers with the error line of the operation.
#include "element/Element.hh"

#include "core/Messages.hh"
#include "core/ShapeError.hh"
#include "element/Offset.hh"

#include <limits>

namespace {

// The holder behind the first of the two links whose holder is alive; null for none.
template <class First, class Second>
std::shared_ptr<ElementHolder> first_live(const HolderLink<First> &first, const HolderLink<Second> &second)
{
  if (auto holder = first.lock_holder())
    return holder;
  return second.lock_holder();
}

} // namespace

void Element::set_offsets(double x, double y, double z, double roll, double pitch, double yaw,
                          const std::string &reference)
{
  if (auto holder = first_live(lattice, volume))
    holder->set_offsets_of(this, get_length(), x, y, z, roll, pitch, yaw, reference);
  else
    HLV::error() << "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n";
}

void Element::set_offsets(const Frame &offsets)
{
  if (auto holder = first_live(lattice, volume))
    holder->set_offsets_of(this, offsets);
  else
    HLV::error() << "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n";
}

void Element::set_offsets(const MatrixNd &offsets)
{
  if (offsets.size() < 7)
    throw ShapeError("Element::set_offsets() requires a matrix of at least 7 values (x, y, z, and a quaternion)",
                     offsets.rows(), offsets.cols());
  // Row-major order: the first row of a 1 x 7 matrix, or the first seven of any shape.
  double v[7];
  for (int k = 0; k < 7; ++k)
    v[k] = offsets(k / offsets.cols(), k % offsets.cols());
  set_offsets(Frame(StaticVector<3>(v[0], v[1], v[2]), Rotation(Quaternion(v[3], v[4], v[5], v[6]))));
}

void Element::scatter_element(double sx, double sy, double sz, double sroll, double spitch, double syaw,
                              const std::string &reference)
{
  const Misalignment m = draw_misalignment(sx, sy, sz, sroll, spitch, syaw);
  set_offsets(m.x, m.y, m.z, m.roll, m.pitch, m.yaw, reference);
}

Frame Element::get_offsets() const
{
  if (auto holder = first_live(lattice, volume))
    return holder->get_offsets_of(this);
  HLV::error() << "Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume.\n";
  return Frame();
}

void Element::remove()
{
  if (auto holder = first_live(lattice, volume))
    holder->remove_element(this);
  else
    HLV::error() << "Element::remove() can be called only for elements placed in a Lattice or in a Volume.\n";
}

void Element::replace_with(std::shared_ptr<Element> other)
{
  if (auto holder = first_live(lattice, volume))
    holder->replace_element(this, std::move(other));
  else
    HLV::error() << "Element::replace_with() can be called only for elements placed in a Lattice.\n";
}

void Element::insert_ref(std::shared_ptr<Element> other, double x, double y, double z, double roll, double pitch,
                         double yaw, const std::string &reference)
{
  auto holder = first_live(lattice, volume);
  if (holder && holder->places_in_sequence())
    holder->insert_element(this, std::move(other), x, y, z, roll, pitch, yaw, reference);
  else
    HLV::error() << "Element::insert() can be called only for elements placed in a Lattice.\n";
}

void Element::insert_ref_after(std::shared_ptr<Element> other, double x, double y, double z, double roll,
                               double pitch, double yaw, const std::string &reference)
{
  auto holder = first_live(lattice, volume);
  if (holder && holder->places_in_sequence())
    holder->insert_element_after(this, std::move(other), x, y, z, roll, pitch, yaw, reference);
  else
    HLV::error() << "Element::insert_after() can be called only for elements placed in a Lattice.\n";
}

void Element::insert(std::shared_ptr<const Element> other, double x, double y, double z, double roll, double pitch,
                     double yaw, const std::string &reference)
{
  insert_ref(other ? other->clone() : nullptr, x, y, z, roll, pitch, yaw, reference);
}

void Element::insert_after(std::shared_ptr<const Element> other, double x, double y, double z, double roll,
                           double pitch, double yaw, const std::string &reference)
{
  insert_ref_after(other ? other->clone() : nullptr, x, y, z, roll, pitch, yaw, reference);
}

double Element::get_S(const std::string &reference) const
{
  const auto holder = first_live(volume, lattice);
  if (!holder)
    return std::numeric_limits<double>::quiet_NaN();
  double S = holder->get_S_of(this);
  if (reference == "center")
    S += get_length() / 2.0;
  else if (reference == "exit")
    S += get_length();
  return S;
}
