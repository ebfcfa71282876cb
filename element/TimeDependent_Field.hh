#pragma once
// The base of fields that depend on time through a reference time t0 [mm/c], the time
// of the field's phase origin: set by the user or by autophase, taken from the first
// field query when still unset, or followed from another field (synchronisation), so
// that several fields share one time origin.  Its own field is zero.
//
// The lazy setting in get_field runs on the pool's threads: the state is atomic and t0
// is written, under the process-wide mutex, before the state says "set".
#include "element/GenericField.hh"

#include <atomic>
#include <memory>
#include <mutex>

class TimeDependent_Field : public GenericField {
public:
  enum T0_State : int { T0_UNSET = 0, T0_SET = 1, T0_SYNCHRONIZED = 2 };

  explicit TimeDependent_Field(double length = 0.0) : GenericField(length) {}
  TimeDependent_Field(const TimeDependent_Field &other);
  TimeDependent_Field &operator=(const TimeDependent_Field &other);
  ~TimeDependent_Field() override;
  HLV_ELEMENT_CLONE(TimeDependent_Field)
  HLV_ACCEPTS_VISITORS

  // A t0 that is not finite is refused with an error line, changing nothing.
  void set_t0(double t);
#ifndef SWIG
  // Whether t is a reference time a set_t0 takes; if not, that error line.
  static bool accepts_t0(double t);
#endif
  // The t0 at the end of the chain of followed fields.
  double get_t0() const;
  // Follow another field's t0.  An empty pointer, this field itself, or a field whose
  // chain leads back here is refused with an error line, changing nothing.
  void synchronize_with(const std::shared_ptr<TimeDependent_Field> &field);

  virtual void unset_t0();
  virtual bool t0_is_synchronized() const { return state() == T0_SYNCHRONIZED; }
  virtual bool t0_is_set() const { return state() == T0_SET; }
  virtual bool t0_is_unset() const { return state() == T0_UNSET; }

  bool needs_autophase() const override { return t0_is_unset(); }
  void autophase(const Particle &p) override;

  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;

  static std::mutex mutex;   // guards the lazy setting of t0, for all fields

protected:
  int state() const { return t0_state.load(std::memory_order_acquire); }
  // Fixes t0 at time t if still unset; safe from the pool's threads.
  void set_t0_lazily(double t) const;

  mutable std::atomic<int> t0_state{T0_UNSET};
  mutable double t0 = 0.0;   // mm/c
  std::shared_ptr<TimeDependent_Field> sync_field;
};
