/*
 * Keeps what elements have in common: step counts, collective effects, the links to the lattices
 * and volume that hold them, and a zero field as the default. Effects are cloned on their way in,
 * so an element has its own objects, each with a weak link back to it. Edits to steps, effects or
 * holders raise one process-wide count that tells plans made earlier from current ones. The vector
 * form of get_field spreads the virtual point-by-point one over threads.
 */
#include "element/Element.hh"

#include "core/Messages.hh"
#include "core/ParallelFor.hh"
#include "core/Settings.hh"
#include "core/ShapeError.hh"
#include "element/CollectiveEffect.hh"
#include "element/FieldBlock.hh"
#include "element/UserCodeFailure.hh"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <mutex>

namespace {

// Guards every element's list of holders: an element shared by lattices may be stored by
// two of them at once.
std::mutex holders_lock;

// Element::plan_edits.  Released after each change, acquired before a plan is read from
// the elements: a plan made under a count saw every change counted up to it.
std::atomic<uint64_t> plan_edit_count{0};

std::vector<std::shared_ptr<CollectiveEffect>> clones_of(const std::vector<std::shared_ptr<CollectiveEffect>> &effects)
{
  std::vector<std::shared_ptr<CollectiveEffect>> result;
  result.reserve(effects.size());
  for (const auto &e : effects)
    result.push_back(e->clone());
  return result;
}

// Step counts below zero have no schedule: refused, the old count kept.
void set_count(int &count, int n, const char *what)
{
  // Zero passes; a refused value leaves the plan count alone too.
  if (n < 0) {
    HLV::error() << "Element::" << what << "() requires a number of steps >= 0.\n";
    return;
  }
  count = n;
  Element::count_plan_edit();
}

} // namespace

Element::Element(size_t n)
  : nsteps(static_cast<int>(n)),
    half_width(std::numeric_limits<double>::infinity()),
    half_height(std::numeric_limits<double>::infinity())
{
}

// Lattice, volume and holders are not copied, so a copy starts out held by nobody. The cloned
// effects are not bound here: no shared_ptr owns the object during construction, so
// weak_from_this() would be empty. bind_collective_effects() has to run once it is owned.
Element::Element(const Element &other)
  : std::enable_shared_from_this<Element>(),
    aperture(other.aperture),
    nsteps(other.nsteps),
    cfx_nsteps(other.cfx_nsteps),
    sc_nsteps(other.sc_nsteps),
    tt_nsteps(other.tt_nsteps),
    collective_effects(clones_of(other.collective_effects)),
    half_width(other.half_width),
    half_height(other.half_height),
    name(other.name),
    particle_selector(other.particle_selector),
    sc_engine(other.sc_engine)
{
}

Element &Element::operator=(const Element &other)
{
  if (this == &other)
    return *this;
  // Cloned before any member changes, so that a clone() that throws leaves this element as it was.
  auto effects = clones_of(other.collective_effects);
  aperture = other.aperture;
  half_width = other.half_width;
  half_height = other.half_height;
  name = other.name;
  nsteps = other.nsteps;
  cfx_nsteps = other.cfx_nsteps;
  sc_nsteps = other.sc_nsteps;
  tt_nsteps = other.tt_nsteps;
  collective_effects = std::move(effects);
  bind_collective_effects();
  count_plan_edit();
  return *this;
}

Element::~Element() = default;

void Element::track0_initialize(Beam &beam, bool backward)
{
  for (auto &bunch : beam)
    track0_initialize(bunch, backward);
}

void Element::track0_finalize(Beam &beam, bool backward)
{
  for (auto &bunch : beam)
    track0_finalize(bunch, backward);
}

void Element::set_tt_nsteps(int n) { set_count(tt_nsteps, n, "set_tt_nsteps"); }
void Element::set_sc_nsteps(int n) { set_count(sc_nsteps, n, "set_sc_nsteps"); }
void Element::set_cfx_nsteps(int n) { set_count(cfx_nsteps, n, "set_cfx_nsteps"); }
void Element::set_nsteps(int n) { set_count(nsteps, n, "set_nsteps"); }

void Element::add_collective_effect(std::shared_ptr<CollectiveEffect> effect)
{
  if (!effect)
    return;
  auto copy = effect->clone();
  // Weak, because the element owns the effect: a shared link would form a cycle and neither would
  // be freed. It stays empty if no shared_ptr owns the element yet.
  copy->element = weak_from_this();
  collective_effects.push_back(std::move(copy));
  count_plan_edit();
}

uint64_t Element::plan_edits() { return plan_edit_count.load(std::memory_order_acquire); }

void Element::count_plan_edit() { plan_edit_count.fetch_add(1, std::memory_order_release); }

void Element::set_lattice(const HolderLink<Lattice> &link)
{
  lattice = link;
  const std::weak_ptr<Lattice> &l = link.weak();
  // Held to the end of the function, so the lattice cannot die between the test and the use of its
  // address.
  const std::shared_ptr<Lattice> line = l.lock();
  {
    const std::lock_guard<std::mutex> lock(holders_lock);
    if (line) {
      // Two weak pointers that neither precede nor follow each other share an owner. Dropping that
      // entry before the push keeps each lattice listed once: storing A twice leaves one holder, A
      // then B leaves two.
      std::erase_if(holders, [&](const std::weak_ptr<Lattice> &h) {
        return h.expired() || (!h.owner_before(l) && !l.owner_before(h));
      });
      holders.push_back(l);
    } else {
      // The link names no living lattice, so the list can no longer vouch for who holds the
      // element. Nothing here resets the flag, and sole_line stays null from then on.
      stored_unseen = true;
    }
    // Needs the list already pruned and extended above: an expired holder still counted would make
    // a single line look like two.
    const bool sole = !stored_unseen && holders.size() == 1 && volume.weak().expired();
    sole_line.store(sole ? line.get() : nullptr, std::memory_order_relaxed);
  }
  count_plan_edit();
}

void Element::set_volume(const HolderLink<Volume> &v)
{
  volume = v;
  // An empty link leaves sole_line as it is; the next set_lattice() works it out again.
  if (!v.weak().expired()) {
    const std::lock_guard<std::mutex> lock(holders_lock);
    sole_line.store(nullptr, std::memory_order_relaxed);
  }
  count_plan_edit();
}

std::vector<std::shared_ptr<Lattice>> Element::get_holders() const
{
  // Returns owning pointers, so the lattices outlive the lock for as long as the caller keeps the
  // result. Expired entries are skipped here and erased by set_lattice().
  const std::lock_guard<std::mutex> lock(holders_lock);
  std::vector<std::shared_ptr<Lattice>> live;
  for (const auto &h : holders)
    if (auto l = h.lock())
      live.push_back(std::move(l));
  return live;
}

// Hands the length back, so it can be checked inside an initialiser. Zero and negative lengths
// pass; only NaN and the infinities throw.
double Element::finite_length(double L)
{
  if (!std::isfinite(L))
    throw std::invalid_argument("a length of " + std::to_string(L) + " m cannot describe an element");
  return L;
}

bool Element::accepts_length(double L, const char *what)
{
  if (std::isfinite(L))
    return true;
  HLV::error() << what << " requires a finite length, got " << L << ".\n";
  return false;
}

// Script code gets a single thread, so the loop in get_field() never enters it from two at once.
size_t Element::loop_threads() const { return runs_script_code() ? 1 : HLV::number_of_threads; }

// Call it when a shared_ptr already owns the element; before that, every link would be set empty.
void Element::bind_collective_effects()
{
  const std::weak_ptr<Element> self = weak_from_this();
  for (auto &e : collective_effects)
    e->element = self;
}

Element::Field Element::get_field(double, double, double, double) const
{
  return Field(StaticVector<3>(0.0, 0.0, 0.0), StaticVector<3>(0.0, 0.0, 0.0));
}

// One virtual call per particle, all at the same t; a class with a simple field can override it
// with a direct loop, as ConstantField does.
void Element::get_fields(FieldBlock &block, double t) const
{
  for (size_t k = 0; k < block.n; ++k) {
    const Field f = get_field(block.x[k], block.y[k], block.z[k], t);
    block.set_field(k, f.first, f.second);
  }
}

std::pair<MatrixNd, MatrixNd> Element::get_field(const VectorNd &x, const VectorNd &y, const VectorNd &z,
                                                 const VectorNd &t) const
{
  // The longest vector sets the row count and vectors of one element are repeated: sizes 1, 1,
  // 100, 1 give 100 rows. An empty vector beside one of size 1 is refused, while four empty ones
  // give matrices without rows.
  const Eigen::Index N = std::max({x.size(), y.size(), z.size(), t.size()});
  auto fits = [N](const VectorNd &v) { return v.size() == 1 || v.size() == N; };
  if (!(fits(x) && fits(y) && fits(z) && fits(t)))
    throw ShapeError("in Element::get_field(), the vectors 'x', 'y', 'z', and 't' must have the same number of "
                     "elements or just 1 element, got " + std::to_string(x.size()) + ", " + std::to_string(y.size()) +
                     ", " + std::to_string(z.size()) + " and " + std::to_string(t.size()));
  try {
    std::pair<MatrixNd, MatrixNd> EB(MatrixNd(N, 3), MatrixNd(N, 3));
    auto at = [](const VectorNd &v, Eigen::Index i) { return v.size() == 1 ? v[0] : v[i]; };
    // Each thread writes only the rows of its own range, so the shared matrices need no lock.
    parallel_for(loop_threads(), Eigen::Index(0), N, [&](size_t, Eigen::Index i0, Eigen::Index i1) {
      for (Eigen::Index i = i0; i < i1; ++i) {
        const Field f = get_field(at(x, i), at(y, i), at(z, i), at(t, i));
        for (int k = 0; k < 3; ++k) {
          EB.first(i, k) = f.first[k];
          EB.second(i, k) = f.second[k];
        }
      }
    });
    return EB;
  } catch (const UserCodeFailure &) {
    // Caught ahead of the general handler, so that it reaches the caller unchanged instead of
    // becoming EXCEPTION_INVALID.
    throw;
  } catch (const std::exception &e) {
    HLV::error() << "Element::get_field(): " << e.what() << '\n';
    throw HLV::EXCEPTION_INVALID;
  } catch (...) {
    throw HLV::EXCEPTION_INVALID;
  }
}
