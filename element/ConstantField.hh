#pragma once
// A field uniform inside the element: E [V/m] and B [T] from the entrance (z = 0) to the
// exit (z = L), both ends included, and no field outside.  The base of Drift, Bpm and
// Absorber.
#include "beam/ParticleBlock.hh"
#include "element/GenericField.hh"

#include <cmath>

class ConstantField : public GenericField {
public:
  explicit ConstantField(double length = 0.0) : GenericField(length) {}
  HLV_CONCRETE_ELEMENT(ConstantField)
  HLV_TRACKS_IN_BULK(ConstantField, field_free() || !end_fields)

  // Every answer a line plans by changes only through these setters and those of the
  // bases, which count their changes.
  static constexpr bool counts_plan_edits = true;

  void set_static_Efield(double Ex, double Ey, double Ez)
  {
    E = StaticVector<3>(Ex, Ey, Ez);
    count_plan_edit();
  }
  void set_static_Bfield(double Bx, double By, double Bz)
  {
    B = StaticVector<3>(Bx, By, Bz);
    count_plan_edit();
  }
  StaticVector<3> get_static_Efield() const { return E; }
  StaticVector<3> get_static_Bfield() const { return B; }

  using Element::get_field;
  Field get_field(double x, double y, double z, double t) const override;
#ifndef SWIG
  void get_fields(FieldBlock &block, double t) const override;
#endif
  // Without field the particles cross on straight lines, drifted exactly instead of
  // integrated, and a run sets up no integrators; with a field, the integration of
  // GenericField.
  using GenericField::track0_finalize;
  using GenericField::track0_initialize;
  void track0_initialize(Beam &beam, bool backward) override;
  void track0_finalize(Beam &beam, bool backward) override;
  // Field-free, a run is the drift of each particle alone.
  bool runs_in_chunks() const override { return reports_losses() && field_free(); }
  // Field-free (as a run in chunks is), each particle's momentum is tested before it
  // moves (drift_through).
  bool tests_momenta() const override { return true; }
  bool only_tests_momenta() const override { return length == 0.0 && aperture.lets_everything_through(); }
  double straight_length() const override { return aperture.lets_everything_through() ? length : 0.0; }
  // Drifts over dS[0], ..., dS[k - 1] [m] in turn for the block loaded from p, when every
  // particle alive in it crosses all of them plainly (a positive momentum, sums of squares
  // in the range of the plain roots, no lifetime, finite times): the bits of k passes of
  // drift_in_blocks, the block loaded and written back once.  Otherwise false, with p
  // untouched.
  static bool drift_straight(ParticleBlock &b, Particle *p, const double *dS, size_t k);
  // Field-free, drift_through loses a particle its drift would leave non-finite
  // (Element::track0_keeps_finite).
  bool track0_keeps_finite() const { return field_free(); }
  // Inline, so that the particle loops of this class and of Drift run it without a call.
  void track0(Particle &p, int i0, int i1, int N, size_t thread) const override
  {
    if (!field_free())
      return GenericField::track0(p, i0, i1, N, thread);
    drift_through(p, i0, i1, N);
  }

protected:
  bool field_free() const { return E == StaticVector<3>() && B == StaticVector<3>(); }

  // Field-free and unfenced, the particles go through in blocks, vectorised (the same
  // bits as drift_through, so a share of fewer particles than a block, where the block
  // would cost more than it saves, goes one by one); fenced over one step, one by one
  // between the step's two ends worked out once for the pass; otherwise one by one.
  static size_t track0_pass(const ConstantField &e, const Particle *from, Particle *p, size_t n, int i0, int i1,
                            int N, size_t thread, Particle *to)
  {
    if (!e.field_free() || i0 == i1)
      return track0_each(e, from, p, n, i0, i1, N, thread, to);
    const double z0 = e.step_boundary(i0, N), z1 = e.step_boundary(i1, N);
    if (e.aperture.lets_everything_through() && n >= ParticleBlock::size)
      return e.drift_in_blocks(from, p, n, z0, z1, to);
    if (i1 - i0 == 1 || i0 - i1 == 1)
      return track0_each(OneStep{e, z0, z1}, from, p, n, i0, i1, N, thread, to);
    return track0_each(e, from, p, n, i0, i1, N, thread, to);
  }

private:
  // The particle loop's kind for one field-free step from z0 to z1 [m].
  struct OneStep {
    const ConstantField &e;
    double z0, z1;
    static bool track0_keeps_finite() { return true; }
    double get_length() const { return e.length; }
    void track0(Particle &p, int, int, int, size_t) const { e.drift_step(p, z0, z1); }
  };

  // From z0 to z1 [m], aperture unfenced; returns the particles lost.
  static size_t drift_in_blocks(const Particle *from, Particle *p, size_t n, double z0, double z1, Particle *to);

  // The position [m] of step boundary i of N, the ends without arithmetic.
  double step_boundary(int i, int N) const { return i == 0 ? 0.0 : i == N ? length : boundary(i, N); }

  // The losses of the integration kept: outside the aperture, or a longitudinal momentum
  // that is not positive and finite, at the start of a step; and a drift that would leave
  // a coordinate that is not finite does not happen, the particle is lost where it began.
  // An aperture that lets every point through needs no step boundaries: one drift over
  // the whole stretch.
  void drift_through(Particle &p, int i0, int i1, int N) const
  {
    const bool fenced = !aperture.lets_everything_through();
    const int d = i1 > i0 ? 1 : -1;
    for (int i = i0; i != i1;) {
      const int next = fenced ? i + d : i1;
      if (!drift_step(p, step_boundary(i, N), step_boundary(next, N)))
        return;
      i = next;
    }
  }
  // One step of drift_through, from z0 to z1 [m]; false when the particle is lost at z0.
  bool drift_step(Particle &p, double z0, double z1) const
  {
    if (!(p.Pc > 0.0 && std::isfinite(p.Pc)) || !aperture.contains(p.x, p.y)) {
      p.lost_at(z0);
      return false;
    }
    const double x = p.x, y = p.y, t = p.t, lifetime = p.lifetime;
    p.drift(z1 - z0);
    if (!has_finite_coordinates(p)) [[unlikely]] {
      p.x = x, p.y = y, p.t = t, p.lifetime = lifetime;
      p.lost_at(z0);
      return false;
    }
    return true;
  }

protected:
  StaticVector<3> E;   // V/m
  StaticVector<3> B;   // T
};
