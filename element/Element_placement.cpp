// An element placed in a beam line, operated on through itself: its placement offsets,
// its removal or replacement, neighbours inserted next to it, and its S position.  The
// element reaches its beam line through its weak parent reference; an element whose line
// is gone, or that was never placed, answers with the error line of the operation.
#include "element/Element.hh"

#include "core/Messages.hh"
#include "element/Surveyor.hh"
#include "lattice/Lattice.hh"
#include "volume/Volume.hh"

#include <cmath>
#include <limits>
#include <vector>

namespace {

// The outermost lattice above `lattice`; stale parent references of lattices taken out of
// their lines could make a cycle, which ends the climb.
std::shared_ptr<Lattice> outermost(std::shared_ptr<Lattice> lattice)
{
  std::vector<const Lattice *> seen{lattice.get()};
  while (auto up = lattice->get_lattice()) {
    for (const Lattice *l : seen)
      if (l == up.get())
        return lattice;
    seen.push_back(up.get());
    lattice = std::move(up);
  }
  return lattice;
}

} // namespace

void Element::set_offsets(double x, double y, double z, double roll, double pitch, double yaw,
                          const std::string &reference)
{
  if (auto l = get_lattice())
    l->set_offsets_of(this, get_length(), x, y, z, roll, pitch, yaw, reference);
  else if (auto v = get_volume())
    v->set_offsets_of(this, get_length(), x, y, z, roll, pitch, yaw, reference);
  else
    HLV::error() << "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n";
}

void Element::set_offsets(const Frame &offsets)
{
  if (auto l = get_lattice())
    l->set_offsets_of(this, offsets);
  else if (auto v = get_volume())
    v->set_offsets_of(this, offsets);
  else
    HLV::error() << "Element::set_offsets() can be used only for elements placed in a Lattice or in a Volume.\n";
}

void Element::set_offsets(const MatrixNd &offsets)
{
  if (offsets.size() < 7) {
    HLV::error() << "Element::set_offsets() requires a matrix of at least 7 values (x, y, z, and a quaternion).\n";
    return;
  }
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
  if (auto l = get_lattice())
    return l->get_offsets_of(this);
  if (auto v = get_volume())
    return v->get_offsets_of(this);
  HLV::error() << "Element::get_offsets() can be used only for elements placed in a Lattice or in a Volume.\n";
  return Frame();
}

void Element::remove()
{
  if (auto l = get_lattice())
    l->remove_element(this);
  else if (auto v = get_volume())
    v->remove_element(this);
  else
    HLV::error() << "Element::remove() can be called only for elements placed in a Lattice or in a Volume.\n";
}

void Element::replace_with(std::shared_ptr<Element> other)
{
  if (auto l = get_lattice())
    l->replace_element(this, std::move(other));
  else if (auto v = get_volume())
    v->replace_element(this, std::move(other));
  else
    HLV::error() << "Element::replace_with() can be called only for elements placed in a Lattice.\n";
}

void Element::insert_ref(std::shared_ptr<Element> other, double x, double y, double z, double roll, double pitch,
                         double yaw, const std::string &reference)
{
  if (auto l = get_lattice())
    l->insert_element(this, std::move(other), x, y, z, roll, pitch, yaw, reference);
  else
    HLV::error() << "Element::insert() can be called only for elements placed in a Lattice.\n";
}

void Element::insert_ref_after(std::shared_ptr<Element> other, double x, double y, double z, double roll,
                               double pitch, double yaw, const std::string &reference)
{
  if (auto l = get_lattice())
    l->insert_element_after(this, std::move(other), x, y, z, roll, pitch, yaw, reference);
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
  double S;
  if (auto v = get_volume()) {
    S = v->get_S_of(this);
  } else if (auto l = get_lattice()) {
    Surveyor surveyor(this);
    outermost(l)->accept_(surveyor);
    S = surveyor.get_S();
  } else {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (reference == "center")
    S += get_length() / 2.0;
  else if (reference == "exit")
    S += get_length();
  return S;
}
