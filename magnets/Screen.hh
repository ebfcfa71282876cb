#pragma once
// A recording plane of zero length.  In a lattice it keeps a copy of the beam that reaches
// it (in its own frame): the whole beam, or, once a width, a height or a time window is
// set, the alive particles with |x| <= width/2, |y| <= height/2 and |t - t0| <= window/2.
// Its reference time t0 [mm/c] follows TimeDependent_Field: when still unset at the first
// passage it becomes the mean time of the first bunch's alive and finite particles.  The
// beam passes unchanged.
#include "element/TimeDependent_Field.hh"
#include "magnets/Recorded.hh"

#include <limits>
#include <utility>

class Screen : public TimeDependent_Field {
public:
  Screen() : TimeDependent_Field(0.0) {}
  HLV_ELEMENT_CLONE(Screen)
  void accept_(Visitor &visitor) override { visitor.visit(this); }
  void accept_(ConstVisitor &visitor) const override { visitor.visit(this); }

  TransportTable track_beam(Beam &beam, bool backward = false) override;
  void set_time_window(double dt) { half_time_window = dt / 2.0; }   // full width [mm/c]
  double get_half_time_window() const { return half_time_window; }   // mm/c
  Beam get_beam() const { return record.get(); }
  // What a volume recorded at the screen's plane in its last run.
  void set_recorded_beam(Beam beam) { record.set(std::move(beam)); }
  Bunch6d get_bunch() const;   // the first recorded bunch; empty when none

private:
  Recorded<Beam> record;
  double half_time_window = std::numeric_limits<double>::infinity();   // mm/c
};
