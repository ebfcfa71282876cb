#include "element/TimeDependent_Field.hh"

#include "core/Messages.hh"

#include <cmath>

HLV_VISITED_AS_ELEMENT(TimeDependent_Field)

std::mutex TimeDependent_Field::mutex;

TimeDependent_Field::TimeDependent_Field(const TimeDependent_Field &other)
  : GenericField(other), t0_state(other.state()), t0(other.t0), sync_field(other.sync_field)
{
}

TimeDependent_Field &TimeDependent_Field::operator=(const TimeDependent_Field &other)
{
  GenericField::operator=(other);
  t0 = other.t0;
  t0_state.store(other.state(), std::memory_order_release);
  sync_field = other.sync_field;
  return *this;
}

TimeDependent_Field::~TimeDependent_Field() = default;

// A t0 that is not a finite time puts every field value at NaN, and a run then loses its
// particles where they meet the field without a word: refused here, where every
// time-dependent field sets it.
bool TimeDependent_Field::accepts_t0(double t)
{
  if (std::isfinite(t))
    return true;
  HLV::error() << "set_t0(): the reference time t0 = " << t << " mm/c is not a finite time; nothing is changed\n";
  return false;
}

void TimeDependent_Field::set_t0(double t)
{
  if (!accepts_t0(t))
    return;
  t0 = t;
  t0_state.store(T0_SET, std::memory_order_release);
}

double TimeDependent_Field::get_t0() const
{
  const TimeDependent_Field *f = this;
  while (f->t0_is_synchronized() && f->sync_field)
    f = f->sync_field.get();
  return f->t0;
}

void TimeDependent_Field::synchronize_with(const std::shared_ptr<TimeDependent_Field> &field)
{
  if (!field) {
    HLV::error() << "TimeDependent_Field::synchronize_with() needs a field to follow\n";
    return;
  }
  if (field.get() == this) {
    HLV::error() << "TimeDependent_Field::synchronize_with() would make the field follow itself\n";
    return;
  }
  for (const TimeDependent_Field *f = field.get();; f = f->sync_field.get()) {
    if (f == this) {
      HLV::error() << "TimeDependent_Field::synchronize_with() would close a loop of followers\n";
      return;
    }
    if (!f->t0_is_synchronized() || !f->sync_field)
      break;
  }
  sync_field = field;
  t0_state.store(T0_SYNCHRONIZED, std::memory_order_release);
}

void TimeDependent_Field::unset_t0()
{
  t0 = 0.0;
  t0_state.store(T0_UNSET, std::memory_order_release);
}

// A bunch's average time is not finite when one of its particles is not: that particle is
// lost where it meets the field, and t0 is left for the first field query to fix.
void TimeDependent_Field::autophase(const Particle &p)
{
  if (t0_is_unset() && std::isfinite(p.t))
    set_t0(p.t);
}

// Double-checked: the first query that finds t0 unset and gets the mutex at once fixes
// t0 at its time; a query that has to wait sets nothing, the holder being about to.
void TimeDependent_Field::set_t0_lazily(double t) const
{
  if (!t0_is_unset())
    return;
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    lock.lock();
    return;
  }
  if (t0_is_unset()) {
    t0 = t;
    t0_state.store(T0_SET, std::memory_order_release);
  }
}

Element::Field TimeDependent_Field::get_field(double x, double y, double z, double t) const
{
  set_t0_lazily(t);
  return Element::get_field(x, y, z, t);
}
