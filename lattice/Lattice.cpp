/*
 * Keeps the ordered placements of a beam line and answers for the line as a single element: its
 * length, field, size, visitors and offsets. The editing calls take an EDIT claim before they
 * touch the list. What they place must also pass the checks of the unnamed namespace, which refuse
 * empty elements, a lattice inside itself and nesting too deep. Parents are set through
 * weak_self(), which gives a pointer only once a shared pointer owns the lattice, so a copy is
 * built first and adopts its elements afterwards. Many walks recurse into nested lattices through
 * the elements' own virtual methods.
 */
#include "lattice/Lattice.hh"

#include "core/ShapeError.hh"
#include "lattice/Lattice_claim.hh"
#include "volume/Volume.hh"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace {

const Lattice *as_lattice(const Element *e) { return dynamic_cast<const Lattice *>(e); }

// Whether `container` holds `e` at any depth, through nested lattices and volumes.
bool holds(const Element *container, const Element *e)
{
  // Lattice::contains() calls back here for each of its placements, so the two together descend
  // one level at a time.
  if (const Lattice *l = as_lattice(container))
    return l->contains(e);
  if (const auto *v = dynamic_cast<const Volume *>(container))
    return v->contains(e);
  return false;
}

using Memo = std::unordered_map<const Element *, size_t>;

// The beam lines above `e` on the longest chain of lines that hold it (the lattices that
// still hold it, and its volume), found by walking up, never through the trees below;
// `reached` is set when `target` is one of them.
size_t depth_above(const Element &e, const Element *target, bool &reached, Memo &memo)
{
  // A line reached by several chains is climbed once. Nothing is missed in `reached`, which is
  // shared by all the calls and was updated on the first climb.
  if (const auto known = memo.find(&e); known != memo.end())
    return known->second;
  // Entered before climbing, so a chain that comes back to `e` finds 0 and ends instead of
  // recursing forever.
  memo[&e] = 0;
  size_t depth = 0;
  auto climb = [&](const Element &line) {
    reached = reached || &line == target;
    // The longest chain wins: with A in B and B in C, C has 0 above it, B has 1 and A has 2. A
    // volume on the way counts as a level here.
    depth = std::max(depth, 1 + depth_above(line, target, reached, memo));
  };
  for (const auto &holder : e.get_holders())
    if (holder->find_element(&e) != holder->get_elements_3d().end())   // not let go of since
      climb(*holder);
  if (const auto volume = e.get_volume())
    climb(*volume);
  // A lattice laid in a volume by reference is held by that volume through its elements.
  if (const Lattice *l = as_lattice(&e))
    for (const auto &placement : l->get_elements_3d())
      if (const auto volume = placement.element->get_volume())
        climb(*volume);
  return memo[&e] = depth;
}

// The lattices nested below `l` on its longest chain (volumes on the way not counted).
size_t height_below(const Lattice &l, Memo &memo)
{
  // Without the memo, a lattice placed twice in its parent would be walked twice, and the work
  // would double at each level nested that way.
  if (const auto known = memo.find(&l); known != memo.end())
    return known->second;
  size_t height = 0;
  // Only directly placed lattices are followed: a line holding N, which itself holds one innermost
  // lattice, gets 2, and one holding only magnets gets 0.
  for (const auto &placement : l.get_elements_3d())
    if (const Lattice *nested = as_lattice(placement.element.get()))
      height = std::max(height, 1 + height_below(*nested, memo));
  return memo[&l] = height;
}

// Whether a chain of `height` lattices more may hang below `into`: every walk of the
// tree (length, tracking, queries, copies) recurses once per level.
bool deep_enough_for(const Lattice &into, size_t height)
{
  bool reached = false;
  Memo memo;
  // The middle 1 is `into` itself. With 2 lines above it, a height of 97 gives 100 and passes,
  // while 98 is refused. The null target never matches a line, so `reached` stays unused.
  if (depth_above(into, nullptr, reached, memo) + 1 + height <= Lattice::max_nesting_depth)
    return true;
  HLV::error() << "Lattice: lattices cannot be nested more than " << Lattice::max_nesting_depth << " deep.\n";
  return false;
}

// A placement that every walk can follow: finite offsets and angles, and an element of
// finite length (non-finite ones leave the particles alive with NaN coordinates).
bool finite_placement(const Element &e, std::initializer_list<double> offsets)
{
  for (const double v : offsets)
    if (!std::isfinite(v)) {
      HLV::error() << "Lattice: the offsets and angles of a placement must be finite.\n";
      return false;
    }
  // The caller must have ruled out a null element before this call, as place() does by running
  // placeable() first.
  return Element::accepts_length(e.get_length(), "Lattice: an element placed");
}

// The same rule as finite_placement() for a ready-made frame: three origin coordinates and four
// quaternion components. `what` opens the error line, so that it names the caller.
bool finite_frame(const Frame &f, const char *what)
{
  const Quaternion &q = f.rotation;
  for (const double v : {f.origin[0], f.origin[1], f.origin[2], q.w, q.x, q.y, q.z})
    if (!std::isfinite(v)) {
      HLV::error() << what << ": the offsets and angles of a placement must be finite.\n";
      return false;
    }
  return true;
}

// Placing `e` into `into` must not make a lattice hold itself (the walks of length, field
// and visitors would not end), nor nest lattices beyond the depth the walks can take.
bool placeable(const Lattice &into, const std::shared_ptr<Element> &e)
{
  if (!e) {
    HLV::error() << "Lattice: an empty element cannot be placed.\n";
    return false;
  }
  const Lattice *nested = as_lattice(e.get());
  // The direct case has to be tested here, because depth_above() compares the target with the
  // lines above `into` and not with `into` itself.
  bool reached = e.get() == &into;
  if (nested) {
    Memo above;
    // Only the effect on `reached` is wanted: if the lattice to be placed already lies above
    // `into`, placing it would close a loop.
    depth_above(into, nested, reached, above);
  } else {
    reached = reached || holds(e.get(), &into);   // a volume, searched downwards
  }
  if (reached) {
    HLV::error() << "Lattice: a lattice cannot contain itself.\n";
    return false;
  }
  Memo below;
  // The lattice placed is one level and adds those below it: one that holds a single plain lattice
  // asks for 2. Other elements skip the depth check.
  return !nested || deep_enough_for(into, 1 + height_below(*nested, below));
}

} // namespace

Lattice::Lattice() { tt_nsteps = -1; }

Lattice::Lattice(const Lattice &other) : Element(other) { copy_placements_from(other); }

Lattice &Lattice::operator=(const Lattice &other)
{
  if (this == &other)
    return *this;
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::operator=()");
  Memo below;
  // No 1 is added for `other`, since its contents take the place of this lattice's own and `other`
  // does not become a level.
  if (!claim || !deep_enough_for(*this, height_below(other, below)))
    return *this;
  // Cloning may throw; at this point nothing of this lattice has changed yet. After the swaps
  // `copy` holds the old placements and releases them when it goes out of scope.
  Lattice copy(other);   // built apart, swapped in whole
  Element::operator=(other);
  elements.swap(copy.elements);
  transport_table = std::move(copy.transport_table);
  lost_particles.swap(copy.lost_particles);
  // The clones came from a local object that no shared pointer owns, so they have no parent until
  // this call.
  adopt_elements();
  return *this;
}

Lattice::~Lattice() = default;

// The placements are only read by a run, so they are copied whatever the source is doing;
// its table and lost list only when no run of it writes them.
void Lattice::copy_placements_from(const Lattice &other)
{
  // Cloning a nested lattice comes back here through clone(), so the whole tree below is copied,
  // not shared.
  elements.reserve(other.elements.size());
  for (const auto &placement : other.elements)
    elements.push_back(Element_3d{placement.offset, placement.element->clone()});
  // When the claim is not granted the copy keeps its placements, but starts with an empty table
  // and lost list.
  LatticeClaim claim(other, LatticeClaim::READ, nullptr);
  if (claim) {
    transport_table = other.transport_table;
    lost_particles = other.lost_particles;
  }
}

std::shared_ptr<Element> Lattice::clone() const
{
  // The order matters: adopt_elements() needs the owner that make_shared provides, and inside the
  // copy constructor weak_self() would still be empty.
  auto copy = std::make_shared<Lattice>(*this);
  copy->bind_collective_effects();
  copy->adopt_elements();
  return copy;
}

std::weak_ptr<Lattice> Lattice::weak_self() const
{
  // lock() on an object without an owner gives null, so the result is an empty weak pointer, where
  // shared_from_this() would throw. The const cast lets const callers hand out a mutable parent.
  return std::static_pointer_cast<Lattice>(std::const_pointer_cast<Element>(weak_from_this().lock()));
}

void Lattice::adopt_elements()
{
  const auto self = weak_self();
  for (auto &placement : elements)
    placement.element->set_lattice(self);
}

bool Lattice::place(std::vector<Element_3d>::const_iterator where, std::shared_ptr<Element> e, double x, double y,
                    double z, double roll, double pitch, double yaw, const std::string &reference)
{
  // placeable() must come first: it refuses a null `e`, which finite_placement() would
  // dereference. The caller holds the EDIT claim, and `where` must be an iterator into the present
  // list.
  if (!placeable(*this, e) || !finite_placement(*e, {x, y, z, roll, pitch, yaw}))
    return false;
  Offset offset;
  offset.set_offsets(e->get_length(), x, y, z, roll, pitch, yaw, reference);
  // Done before the element is moved into the list, after which `e` is null.
  e->set_lattice(weak_self());
  elements.insert(where, Element_3d{offset, std::move(e)});
  return true;
}

void Lattice::append_ref(std::shared_ptr<Element> e, double x, double y, double z, double roll, double pitch,
                         double yaw, const std::string &reference)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::append()");
  if (claim)
    place(elements.end(), std::move(e), x, y, z, roll, pitch, yaw, reference);
}

void Lattice::append(std::shared_ptr<const Element> e, double x, double y, double z, double roll, double pitch,
                     double yaw, const std::string &reference)
{
  // A null element is passed on as null, so that placeable() reports it in the same way as for
  // append_ref().
  append_ref(e ? e->clone() : nullptr, x, y, z, roll, pitch, yaw, reference);
}

void Lattice::insert_ref(std::shared_ptr<Lattice> other)
{
  if (!other) {
    HLV::error() << "Lattice::insert_ref() requires a lattice.\n";
    return;
  }
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::insert_ref()");
  if (!claim)
    return;
  // Pushing onto the list being walked would invalidate the iterators. With the copy, inserting a
  // lattice [A, B] into itself ends as [A, B, A, B], with the elements shared.
  const std::vector<Element_3d> placements = other->elements;   // other may be this lattice
  // Everything is checked before anything is added, so one refused placement leaves the lattice
  // unchanged. Checking them singly is enough, since siblings do not deepen one another.
  for (const auto &placement : placements)
    if (!placeable(*this, placement.element))
      return;
  const auto self = weak_self();
  for (const auto &placement : placements) {
    placement.element->set_lattice(self);
    elements.push_back(placement);
  }
}

void Lattice::insert(std::shared_ptr<const Lattice> other)
{
  if (!other) {
    HLV::error() << "Lattice::insert() requires a lattice.\n";
    return;
  }
  std::vector<Element_3d> placements;
  placements.reserve(other->elements.size());
  // The clones are complete before this lattice's list grows, so `other` may be this lattice here
  // too.
  for (const auto &placement : other->elements)
    placements.push_back(Element_3d{placement.offset, placement.element->clone()});
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::insert()");
  if (!claim)
    return;
  // As in insert_ref(), all the placements go in or none does.
  for (const auto &placement : placements)
    if (!placeable(*this, placement.element))
      return;
  const auto self = weak_self();
  for (auto &placement : placements) {
    placement.element->set_lattice(self);
    elements.push_back(std::move(placement));
  }
}

bool Lattice::insert_next_to(const Element *anchor, ptrdiff_t after, std::shared_ptr<Element> e, double x, double y,
                             double z, double roll, double pitch, double yaw, const std::string &reference)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::insert_element()");
  if (!claim)
    return false;
  const auto where = find_element(anchor);
  // `after` is 0 or 1: with [A, B] and anchor A, 0 gives [e, A, B] and 1 gives [A, e, B]. After
  // the last element, where + 1 is end(), a valid place to insert. An anchor that is not placed
  // here gives false without an error line.
  return where != elements.end() && place(where + after, std::move(e), x, y, z, roll, pitch, yaw, reference);
}

bool Lattice::insert_element(const Element *anchor, std::shared_ptr<Element> e, double x, double y, double z,
                             double roll, double pitch, double yaw, const std::string &reference)
{
  return insert_next_to(anchor, 0, std::move(e), x, y, z, roll, pitch, yaw, reference);
}

bool Lattice::insert_element_after(const Element *anchor, std::shared_ptr<Element> e, double x, double y, double z,
                                   double roll, double pitch, double yaw, const std::string &reference)
{
  return insert_next_to(anchor, 1, std::move(e), x, y, z, roll, pitch, yaw, reference);
}

bool Lattice::remove_element(const Element *e)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::remove_element()");
  if (!claim)
    return false;
  const auto where = find_element(e);
  if (where == elements.end())
    return false;
  // The element is not told that it was dropped. That is why depth_above() asks each holder
  // whether it still lists the element.
  elements.erase(where);
  return true;
}

bool Lattice::replace_element(const Element *old_element, std::shared_ptr<Element> e)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::replace_element()");
  if (!claim)
    return false;
  const auto where = find_element(old_element);
  if (where == elements.end() || !placeable(*this, e))
    return false;
  // The name is read while the list still owns the old element; the assignment below may release
  // its last reference.
  if (e.get() != old_element)
    e->set_name(old_element->get_name());
  e->set_lattice(weak_self());
  // find_element() gives a const iterator, so the entry is reached by its index. Only the element
  // changes; the offset stays.
  elements[where - elements.begin()].element = std::move(e);
  return true;
}

std::vector<Lattice::Element_3d>::const_iterator Lattice::find_element(const Element *e) const
{
  // Compares addresses, so an equal clone does not match, and of several placements of one element
  // the first is found.
  auto it = elements.begin();
  while (it != elements.end() && it->element.get() != e)
    ++it;
  return it;
}

bool Lattice::contains(const Element *e) const
{
  if (e == this)
    return true;
  for (const auto &placement : elements) {
    if (placement.element.get() == e)
      return true;
    if (holds(placement.element.get(), e))
      return true;
  }
  return false;
}

std::shared_ptr<Element> Lattice::operator[](int i) const
{
  if (i < 0 || static_cast<size_t>(i) >= elements.size())
    throw std::out_of_range("error: index out of range");
  return elements[i].element;
}

double Lattice::get_length() const
{
  double L = 0.0;
  // A nested lattice returns its own sum here. Offsets do not enter: elements follow one another
  // by length alone.
  for (const auto &placement : elements)
    L += placement.element->get_length();
  return L;
}

Element::Field Lattice::get_field(double x, double y, double z, double t) const
{
  Field EB(StaticVector<3>(0.0, 0.0, 0.0), StaticVector<3>(0.0, 0.0, 0.0));
  double S0 = 0.0;
  for (const auto &placement : elements) {
    // Lengths are in m and z in mm. With elements of 0.5 m and 1 m, z = 700 lies in the second,
    // which spans 500 to 1500, and is passed to it as 200. A z outside the line gives zero fields.
    const double S1 = S0 + placement.element->get_length() * 1000.0;
    // Both bounds are included, so an element of zero length can still answer at its own position.
    if (S0 <= z && z <= S1) {
      const Field f = placement.element->get_field(x, y, z - S0, t);
      EB.first += f.first;
      EB.second += f.second;
    }
    S0 = S1;
  }
  return EB;
}

namespace {

// A size handed to every placed element, as an edit of the lattice.
void set_each(Lattice &lattice, void (Element::*set)(double), double value, const char *what)
{
  LatticeClaim claim(lattice, LatticeClaim::EDIT, what);
  if (claim)
    for (const auto &placement : lattice.get_elements_3d())
      (placement.element.get()->*set)(value);
}

} // namespace

void Lattice::set_width(double w) { set_each(*this, &Element::set_width, w, "Lattice::set_width()"); }
void Lattice::set_height(double h) { set_each(*this, &Element::set_height, h, "Lattice::set_height()"); }

double Lattice::get_width() const
{
  // The first element answers for the whole line, and an empty line sets no limit.
  return elements.empty() ? std::numeric_limits<double>::infinity() : elements.front().element->get_width();
}

double Lattice::get_height() const
{
  return elements.empty() ? std::numeric_limits<double>::infinity() : elements.front().element->get_height();
}

// A visitor may call back into the lattice (a Python visit can do anything): the walk
// holds the lattice as a run does, so that edits from inside it are refused instead of
// changing the placements it is walking.
void Lattice::accept_(Visitor &visitor)
{
  LatticeClaim claim(*this, LatticeClaim::RUN, nullptr);
  // Throws instead of returning, so that the caller cannot take a walk that never happened for a
  // complete one. A nested lattice makes its own claim when the walk reaches it, so the exception
  // can also come midway.
  if (!claim)
    throw std::runtime_error("Lattice::accept(): the lattice is being tracked or changed by another call");
  visitor.visit(this);
  for (auto &placement : elements) {
    // Asked before each element; a nested lattice asks for itself, so a stop ends the walk at all
    // levels.
    if (visitor.should_stop())
      return;
    placement.element->accept_(visitor);
  }
}

void Lattice::accept_(ConstVisitor &visitor) const
{
  visitor.visit(this);
  for (const auto &placement : elements) {
    if (visitor.should_stop())
      return;
    // A shared pointer in a const list still gives a mutable element; the cast keeps the walk on
    // the const side. Unlike the mutable walk, this one takes no claim.
    static_cast<const Element &>(*placement.element).accept_(visitor);
  }
}

bool Lattice::set_offsets_of(const Element *e, double L, double x, double y, double z, double roll, double pitch,
                             double yaw, const std::string &reference)
{
  // The result tells whether the claim was granted, not whether an offset changed: non-finite
  // values, or an element not placed here, also give true.
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Element::set_offsets()");
  if (!claim)
    return false;
  for (const double v : {L, x, y, z, roll, pitch, yaw})
    if (!std::isfinite(v)) {
      HLV::error() << "Element::set_offsets(): the offsets and angles of a placement must be finite.\n";
      return true;
    }
  // Every direct placement of the element is changed, unlike in remove_element() and
  // replace_element(), which act on the first.
  for (auto &placement : elements)
    if (placement.element.get() == e)
      placement.offset.set_offsets(L, x, y, z, roll, pitch, yaw, reference);
  return true;
}

bool Lattice::set_offsets_of(const Element *e, const Frame &offsets)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Element::set_offsets()");
  if (!claim)
    return false;
  if (!finite_frame(offsets, "Element::set_offsets()"))
    return true;
  for (auto &placement : elements)
    if (placement.element.get() == e)
      placement.offset = Offset(offsets);
  return true;
}

Frame Lattice::get_offsets_of(const Element *e) const
{
  Frame result;
  for (const auto &placement : elements)
    if (placement.element.get() == e)
      result = placement.offset;
  return result;
}

void Lattice::list_offsets(std::vector<Offset *> &offsets) const
{
  for (const auto &placement : elements) {
    // The cast lets the const getter and the setter share one walk, and so one row order. The
    // pointers lead into the placement lists and hold only until one of those lists is edited.
    offsets.push_back(const_cast<Offset *>(&placement.offset));
    // For [A, N, D] with N holding b and c, the order is A, N, b, c, D.
    if (const Lattice *nested = as_lattice(placement.element.get()))
      nested->list_offsets(offsets);
  }
}

MatrixNd Lattice::get_elements_offsets() const
{
  std::vector<Offset *> offsets;
  list_offsets(offsets);
  // An empty lattice gives a matrix of 0 rows and 7 columns, a shape that set_elements_offsets()
  // accepts back.
  MatrixNd M(offsets.size(), 7);
  for (size_t i = 0; i < offsets.size(); ++i) {
    const Offset &o = *offsets[i];
    M.row(i) << o.origin[0], o.origin[1], o.origin[2], o.rotation.w, o.rotation.x, o.rotation.y, o.rotation.z;
  }
  return M;
}

void Lattice::set_elements_offsets(const MatrixNd &M)
{
  LatticeClaim claim(*this, LatticeClaim::EDIT, "Lattice::set_elements_offsets()");
  if (!claim)
    return;
  // Gathered under the claim, so that no other edit of this list can move the placements while the
  // pointers are in use.
  std::vector<Offset *> offsets;
  list_offsets(offsets);
  if (M.rows() != static_cast<Eigen::Index>(offsets.size()) || M.cols() != 7)
    throw ShapeError("expected a 7-column matrix with as many rows as elements in the lattice (" +
                         std::to_string(offsets.size()) + ")",
                     M.rows(), M.cols());
  // The whole matrix is tested before the first write, so one bad number cannot leave the line
  // half updated.
  if (!M.allFinite()) {
    HLV::error() << "Lattice::set_elements_offsets(): the offsets and angles of a placement must be finite.\n";
    return;
  }
  // Rows go back in list_offsets() order, so a matrix from get_elements_offsets() returns to the
  // same placements. A nested lattice placed twice has its inner placements listed twice, and the
  // later rows win.
  for (size_t i = 0; i < offsets.size(); ++i)
    *offsets[i] = Offset(Frame(StaticVector<3>(M(i, 0), M(i, 1), M(i, 2)),
                               Rotation(Quaternion(M(i, 3), M(i, 4), M(i, 5), M(i, 6)))));
}
