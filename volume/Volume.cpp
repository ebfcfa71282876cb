// The structure of a volume: its entries, copies, planes, length, visitors, and the
// entries of one element as Element's placement operations reach them.
#include "volume/Volume.hh"

#include "core/Messages.hh"
#include "core/ShapeError.hh"
#include "element/Boundless.hh"
#include "lattice/Lattice.hh"
#include "lattice/Lattice_claim.hh"
#include "volume/RunningOptions.hh"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

// Keeps the two lists of placed elements of a region, elements and bpms, and guards them against
// change while a run goes on. An entry caches its frame, matrix, length and boundless flag from
// its placement, offset and element, so changes to it go through set_offset() or refresh(). Copies
// clone the elements first and name their new parent later, once a shared pointer owns the volume.
// A Hold claims the volume through the atomic tracking flag and lists its options as running.
// Assignment, clearing and changes to the length, offsets or entries ask editable() first and do
// nothing while that flag is set.
HLV_VISITED_AS_ELEMENT(Volume)

Volume::RotationMatrix::RotationMatrix(const Rotation &q)
{
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  // q v q* as a matrix; exact for a unit quaternion, and like the quaternion product it
  // scales by |q|^2 otherwise.
  m[0][0] = w * w + x * x - y * y - z * z;
  // A quarter turn about z has w = z = sqrt(1/2): this term is 2 (0 - 1/2) = -1, m[1][0] is +1 and
  // the first two diagonal terms are 0, so local x points along y.
  m[0][1] = 2 * (x * y - w * z);
  m[0][2] = 2 * (x * z + w * y);
  m[1][0] = 2 * (x * y + w * z);
  m[1][1] = w * w - x * x + y * y - z * z;
  m[1][2] = 2 * (y * z - w * x);
  m[2][0] = 2 * (x * z - w * y);
  m[2][1] = 2 * (y * z + w * x);
  m[2][2] = w * w - x * x - y * y + z * z;
  // The comparison is exact: a rounding residue or a NaN clears the flag, and the products then
  // use the matrix. w = -1 without a vector part passes too, being the same rotation as w = 1.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      identity = identity && m[i][j] == (i == j ? 1.0 : 0.0);
}

// The element must not be null: refresh() asks it for its length.
Volume::Element_3d::Element_3d(const Frame &placement_, const Offset &offset_, std::shared_ptr<Element> element_)
  : placement(placement_), offset(offset_), element(std::move(element_))
{
  refresh();
}

// The element stays the same, so boundless and length keep their cached values. The frame comes
// before R, which is built from it.
void Volume::Element_3d::set_offset(const Offset &o)
{
  offset = o;
  frame = placement * offset;
  R = RotationMatrix(frame.rotation);
}

void Volume::Element_3d::refresh()
{
  frame = placement * offset;
  R = RotationMatrix(frame.rotation);
  boundless = dynamic_cast<const Boundless *>(element.get()) != nullptr;
  length = 1000.0 * element->get_length();
}

Volume::Volume() : length(std::numeric_limits<double>::quiet_NaN()), static_Efield(0.0, 0.0, 0.0), static_Bfield(0.0, 0.0, 0.0) {}

// No parent can be set here, since weak_from_this() is still empty during construction. Members
// left out of the list start afresh, among them the tracking flag: the copy of a volume in a run
// is itself idle.
Volume::Volume(const Volume &other)
  : Element(other), TrackingOptions(other), s0(other.s0), s1(other.s1), tt_screens(other.tt_screens),
    length(other.length), transport_table(other.transport_table), beam_at_s0(other.beam_at_s0),
    beam_at_s1(other.beam_at_s1), beam_at_screens(other.beam_at_screens),
    beam_at_tt_screens(other.beam_at_tt_screens), static_Efield(other.static_Efield),
    static_Bfield(other.static_Bfield), lost_particles(other.lost_particles)
{
  copy_entries_from(other);
}

// Monitors first, then the elements, each entry with a clone of its element; the clones
// belong to no lattice, and to this volume once it is held by its shared pointer.
void Volume::copy_entries_from(const Volume &other)
{
  auto cloned = [](const std::vector<Element_3d> &from) {
    std::vector<Element_3d> to;
    to.reserve(from.size());
    for (const auto &entry : from) {
      Element_3d copy = entry;
      // The copied entry brings the placement, offset and cached values along but still shares its
      // element; the clone ends that sharing.
      copy.element = entry.element->clone();
      copy.element->set_lattice({});
      copy.element->set_volume({});
      to.push_back(std::move(copy));
    }
    return to;
  };
  bpms = cloned(other.bpms);
  elements = cloned(other.elements);
}

Volume &Volume::operator=(const Volume &other)
{
  if (this == &other || !editable("Volume::operator=()"))
    return *this;
  // Cloning may throw; at this point nothing of this volume has changed yet.
  Volume copy(other);   // built apart, taken over whole
  Element::operator=(other);
  TrackingOptions::operator=(other);
  // The old entries move into the temporary and are released with it on return.
  elements.swap(copy.elements);
  bpms.swap(copy.bpms);
  s0 = copy.s0;
  s1 = copy.s1;
  tt_screens = std::move(copy.tt_screens);
  length = copy.length;
  transport_table = std::move(copy.transport_table);
  beam_at_s0 = std::move(copy.beam_at_s0);
  beam_at_s1 = std::move(copy.beam_at_s1);
  beam_at_screens = std::move(copy.beam_at_screens);
  beam_at_tt_screens = std::move(copy.beam_at_tt_screens);
  static_Efield = copy.static_Efield;
  static_Bfield = copy.static_Bfield;
  lost_particles.swap(copy.lost_particles);
  // The clones still name no parent, so this must follow the swap.
  adopt_elements();
  return *this;
}

Volume::~Volume() = default;

// The shared pointer has to exist before adopt_elements(), which takes the parent reference from
// it.
std::shared_ptr<Element> Volume::clone() const
{
  auto copy = std::make_shared<Volume>(*this);
  copy->bind_collective_effects();
  copy->adopt_elements();
  return copy;
}

std::weak_ptr<Volume> Volume::weak_self() const
{
  return std::static_pointer_cast<Volume>(std::const_pointer_cast<Element>(weak_from_this().lock()));
}

// When no shared pointer owns this volume, the reference is empty and the elements end up without
// a parent; nothing is thrown.
void Volume::adopt_elements()
{
  const auto self = weak_self();
  for (auto *list : {&elements, &bpms})
    for (auto &entry : *list)
      entry.element->set_volume(self);
}

namespace {

std::mutex running_options_lock;
std::vector<const Volume *> running_options;

// Held by an access to options from its check to its end; listing a run waits for it.
std::mutex options_access_lock;

} // namespace

// The caller keeps the returned lock while it checks and uses the options. It must not start a run
// meanwhile: list_running_options() locks the same non-recursive mutex.
std::unique_lock<std::mutex> running_options_guard() { return std::unique_lock<std::mutex>(options_access_lock); }

void list_running_options(const Volume &volume)
{
  // Taken before running_options_lock, the same order as in a caller that holds the guard and then
  // asks volume_running_with(); the reverse order could deadlock.
  const std::lock_guard<std::mutex> access(options_access_lock);
  const std::lock_guard<std::mutex> lock(running_options_lock);
  running_options.push_back(&volume);
}

void unlist_running_options(const Volume &volume)
{
  const std::lock_guard<std::mutex> lock(running_options_lock);
  std::erase(running_options, &volume);
}

// Matches by address, not by value: only the options that are a listed volume's own base part give
// a result, and a separate copy with equal fields gives null.
const Volume *volume_running_with(const TrackingOptions *options)
{
  const std::lock_guard<std::mutex> lock(running_options_lock);
  for (const Volume *v : running_options)
    if (static_cast<const TrackingOptions *>(v) == options)
      return v;
  return nullptr;
}

// The first caller flips the flag and becomes the holder. Later ones pass only on the thread of a
// holding operation, and only while none of its runs is active. Example: an operation takes the
// volume (held), its run passes as inner, and a second run started inside that one is refused. A
// plain run records no thread, so another Hold on its own thread is refused too.
Volume::Hold::Hold(const Volume &volume, bool operation)
{
  bool idle = false;
  if (volume.tracking.compare_exchange_strong(idle, true)) {
    try {
      list_running_options(volume);
    } catch (...) {   // out of memory
      // The destructor does not run when a constructor throws, so the flag is put back here;
      // otherwise the volume would stay locked for good.
      volume.tracking.store(false);
      throw;
    }
    held = &volume;
    if (operation)
      volume.operation_thread.store(std::this_thread::get_id());
    ++LatticeClaim::runs_on_this_thread;
  } else if (volume.operation_thread.load() == std::this_thread::get_id()) {
    if (operation) {
      nested_operation = !volume.operation_run;
    } else if (!volume.operation_run) {
      // A plain bool is enough: only the operation's own thread gets here.
      volume.operation_run = true;
      inner = &volume;
    }
  }
}

Volume::Hold::~Hold()
{
  if (inner)
    inner->operation_run = false;
  if (held) {
    --LatticeClaim::runs_on_this_thread;
    held->operation_thread.store(std::thread::id());
    unlist_running_options(*held);
    // Released last: once the flag is down another thread may take the volume, and clearing
    // operation_thread after that could wipe its entry.
    held->tracking.store(false);
  }
}

bool Volume::Hold::granted(const char *what) const
{
  if (!*this)
    HLV::error() << what << ": the volume is being tracked by another call.\n";
  return bool(*this);
}

// Asks the flag alone, not the thread, so the holder's own thread is refused as well.
bool Volume::editable(const char *what) const
{
  if (!tracking.load())
    return true;
  HLV::error() << what << ": the volume is being tracked by another call.\n";
  return false;
}

void Volume::set_length(double L)
{
  // NaN fails both tests and so passes through, which brings back the length derived from the
  // planes.
  if (L < 0.0 || std::isinf(L)) {
    HLV::error() << "Volume::set_length(): the length must be a finite number of metres >= 0 (NaN: from the "
                    "planes), not "
                 << L << "\n";
    return;
  }
  if (editable("Volume::set_length()"))
    length = L;
}

void Volume::clear()
{
  if (!editable("Volume::clear()"))
    return;
  // The elements that outlive their entries belong to no volume any more.
  for (auto *list : {&elements, &bpms})
    for (auto &entry : *list)
      if (entry.element->get_volume().get() == this)
        entry.element->set_volume({});
  elements.clear();
  bpms.clear();
  tt_screens.clear();
  transport_table.clear();
  beam_at_s0.clear();
  beam_at_s1.clear();
  beam_at_screens.clear();
  beam_at_tt_screens.clear();
  lost_particles.clear();
  s0 = Frame();
  s1 = Frame();
}

std::shared_ptr<Element> Volume::operator[](int i) const
{
  if (i < 0 || static_cast<size_t>(i) >= elements.size())
    throw std::out_of_range("error: index out of range");
  return elements[i].element;
}

namespace {

// Whether the lattice `l` still holds `e` directly.
bool directly_held(const Element &e, const Lattice *l)
{
  if (!l)
    return false;
  // Being named among the holders is not enough; the lattice's own entries must also contain the
  // element.
  for (const auto &holder : e.get_holders())
    if (holder.get() == l)
      return l->find_element(&e) != l->get_elements_3d().end();
  return false;
}

} // namespace

// The search goes down through nested lattices and volumes, and it ends because no volume holds
// itself.
bool Volume::contains(const Element *e) const
{
  if (e == this)
    return true;
  // A lattice laid here by reference is held through its elements, which keep it among
  // their holders: an entry it holds is enough.
  const auto *lattice = dynamic_cast<const Lattice *>(e);
  for (const auto *list : {&elements, &bpms})
    for (const auto &entry : *list) {
      const Element *held = entry.element.get();
      if (held == e || directly_held(*held, lattice))
        return true;
      if (const auto *v = dynamic_cast<const Volume *>(held); v && v->contains(e))
        return true;
      if (const auto *l = dynamic_cast<const Lattice *>(held); l && l->contains(e))
        return true;
    }
  return false;
}

double Volume::get_length() const
{
  if (!std::isnan(length))
    return length;
  // The straight distance between the origins, whatever the planes' rotation: (0, 0, 0) and (300,
  // 0, 400) mm give 0.5 m.
  return norm(s1.origin - s0.origin) / 1000.0;
}

// Rotation takes yaw before pitch, unlike this parameter list.
Frame Volume::plane_at(double x, double y, double z, double roll, double pitch, double yaw)
{
  return Frame(StaticVector<3>(1000.0 * x, 1000.0 * y, 1000.0 * z), Rotation(roll, yaw, pitch));
}

void Volume::set_plane(Frame &plane, const MatrixNd &M, const char *what)
{
  if (M.size() == 0)
    throw ShapeError(std::string(what) + " requires a matrix with at least one value", M.rows(), M.cols());
  // This test comes before the count of values, so a single row of seven is read as S in metres,
  // not as a frame in mm.
  if (M.rows() == 1 || M.cols() == 1) {
    plane = plane_at(0.0, 0.0, M(0, 0), 0, 0, 0);
    return;
  }
  if (M.size() < 7)
    throw ShapeError(std::string(what) + " requires a matrix of at least 7 values (x, y, z, and a quaternion)",
                     M.rows(), M.cols());
  double v[7];
  // Row order: in a 2 x 4 matrix k = 5 is row 1, column 1, and the eighth value is ignored.
  for (int k = 0; k < 7; ++k)
    v[k] = M(k / M.cols(), k % M.cols());
  plane = Frame(StaticVector<3>(v[0], v[1], v[2]), Rotation(Quaternion(v[3], v[4], v[5], v[6])));
}

void Volume::accept_(Visitor &visitor) { visitor.visit(this); }

void Volume::accept_(ConstVisitor &visitor) const { visitor.visit(this); }

void Volume::accept(Visitor &visitor)
{
  visitor.visit(this);
  for (auto &entry : elements) {
    if (visitor.should_stop())
      return;
    // accept_ rather than accept: a nested volume is visited as one element and its contents are
    // not walked.
    entry.element->accept_(visitor);
  }
}

void Volume::accept(ConstVisitor &visitor) const
{
  visitor.visit(this);
  for (const auto &entry : elements) {
    if (visitor.should_stop())
      return;
    static_cast<const Element &>(*entry.element).accept_(visitor);
  }
}

bool Volume::needs_autophase() const
{
  for (const auto &entry : elements)
    if (entry.element->needs_autophase())
      return true;
  return false;
}

// Positions shift when a record is empty: three records with an empty second one give two bunches,
// the last at index 1.
std::vector<Bunch6d> Volume::first_bunches(const std::vector<Beam> &beams)
{
  std::vector<Bunch6d> bunches;
  for (const auto &beam : beams)
    if (!beam.empty())
      bunches.push_back(beam.front());
  return bunches;
}

// --- the entries of one element ------------------------------------------------------------

bool Volume::set_offsets_of(const Element *e, double L, double x, double y, double z, double roll, double pitch,
                            double yaw, const std::string &reference)
{
  if (!editable("Element::set_offsets()"))
    return false;
  for (auto *list : {&elements, &bpms})
    for (auto &entry : *list)
      if (entry.element.get() == e) {
        // Works on a copy, so a refused offset leaves the entry as it was. Each entry sharing the
        // element is changed, and the result is true even when none holds it.
        Offset offset = entry.offset;
        if (offset.set_offsets(L, x, y, z, roll, pitch, yaw, reference))
          entry.set_offset(offset);
      }
  return true;
}

bool Volume::set_offsets_of(const Element *e, const Frame &offsets)
{
  if (!editable("Element::set_offsets()"))
    return false;
  for (auto *list : {&elements, &bpms})
    for (auto &entry : *list)
      if (entry.element.get() == e)
        entry.set_offset(Offset(offsets));
  return true;
}

// Gives the placement and offset combined, not the offset alone. Monitors are searched last, so a
// match there wins.
Frame Volume::get_offsets_of(const Element *e) const
{
  Frame result;
  for (const auto *list : {&elements, &bpms})
    for (const auto &entry : *list)
      if (entry.element.get() == e)
        result = entry.frame;
  return result;
}

bool Volume::remove_element(const Element *e)
{
  if (!editable("Element::remove()"))
    return false;
  for (auto it = elements.begin(); it != elements.end(); ++it)
    if (it->element.get() == e) {
      // Keeps the element alive past the erase, which may drop the last other reference; it is
      // still needed below.
      const std::shared_ptr<Element> removed = std::move(it->element);
      elements.erase(it);
      // The element may have a second entry here, or may since have been given another parent; in
      // both cases its parent reference stays.
      if (!contains(removed.get()) && removed->get_volume().get() == this)
        removed->set_volume({});
      return true;
    }
  return false;
}

bool Volume::replace_element(const Element *old_element, std::shared_ptr<Element> e)
{
  if (!editable("Element::replace_with()"))
    return false;
  for (auto &entry : elements)
    if (entry.element.get() == old_element) {
      if (!placeable(e.get(), "Element::replace_with()"))
        return false;
      if (e.get() != old_element)
        e->set_name(old_element->get_name());
      e->set_volume(weak_self());
      const std::shared_ptr<Element> replaced = std::move(entry.element);
      entry.element = std::move(e);
      // Placement and offset stay with the entry, while length and boundless must follow the new
      // element.
      entry.refresh();
      // Checked after the swap, so replacing an element by itself finds it still held and keeps
      // its parent.
      if (!contains(replaced.get()) && replaced->get_volume().get() == this)
        replaced->set_volume({});
      return true;
    }
  return false;
}

double Volume::get_S_of(const Element *e) const
{
  // A stale parent reference could lead back here: the climb ends instead of recursing.
  static thread_local int depth = 0;
  if (depth > 64)
    return std::numeric_limits<double>::quiet_NaN();
  ++depth;
  const double S_volume = get_S("entrance");
  --depth;
  for (const auto *list : {&elements, &bpms})
    for (const auto &entry : *list)
      if (entry.element.get() == e) {
        // Uses the placement, not the frame, so a misalignment does not shift S. With s0 unturned
        // at z = 1000 mm, a placement at z = 3500 mm and the volume's S at 2 m, the result is 2 +
        // 2.5 = 4.5 m.
        const StaticVector<3> d = entry.placement.origin / s0;
        return S_volume + d[2] / 1000.0;
      }
  return std::numeric_limits<double>::quiet_NaN();
}
