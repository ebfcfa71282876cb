#pragma once
// The base of every element tracked by integrating the equations of motion through its
// own field.  A subclass supplies only get_field (x, y, z [mm], t [mm/c] in the element
// frame -> E [V/m], B [T]; a non-finite component loses the particle there); this class
// integrates each particle over the steps track_beam hands it, with spin and proper
// time, by the algorithm chosen through Parallel_ODE_Solver.
//
// Integration state (independent variable s [m] along the axis, z = 1000 s mm):
//   0 x [mm], 1 y [mm], 2 t [mm/c], 3..5 Px, Py, Pz [MeV/c],
//   6 remaining lifetime [mm/c of proper time], 7..9 spin.
#include "element/Element.hh"
#include "element/FieldCut.hh"
#include "element/Parallel_ODE_Solver.hh"

#include <atomic>
#include <exception>
#include <vector>

class GenericField;

// The particle being integrated on one worker thread, for the right-hand side.  Each
// record has cache lines of its own: the workers write theirs at every evaluation.
// (The binding's parser does not read alignas; it does not wrap the record either.)
#ifndef SWIG
struct alignas(64) ODE_params {
#else
struct ODE_params {
#endif
  double mass = 0.0;                        // MeV/c^2
  double Q = 0.0;                           // e
  double anomalous_magnetic_moment = 0.0;   // NaN: spin not tracked
  const GenericField *element = nullptr;
  bool E_is_zero = true;   // no field evaluation of the current track0 call found E != 0
  // What get_field threw inside the integrator (a script's field): rethrown once the
  // integrator has returned, never through its C frames.
  std::exception_ptr failure;
};

// dy/ds of the tracking state; GSL_EBADFUNC (9) when the particle is lost at s (outside
// the aperture, Pz not above 0, or a non-finite field component).
int generic_field_equations_of_motion(double s, const double y[], double f[], void *params);

class GenericField : public Element, public Parallel_ODE_Solver {
public:
  static constexpr size_t STATE_SIZE = 10;
  // The work one particle may take in the element: more steps than this (a step count
  // near 2^31), or more integration steps between two step boundaries handed to track0 (an
  // enormous length or field), lose the particle where it is, and the run says how many
  // were, instead of running for ever.
  static constexpr unsigned long max_integration_steps = 1000000;

  explicit GenericField(double length = 0.0, size_t nsteps = 1);
  GenericField(const GenericField &other);
  GenericField &operator=(const GenericField &other);
  ~GenericField() override;
  HLV_CONCRETE_ELEMENT(GenericField)

  double get_length() const override { return length; }
  virtual void set_length(double L)
  {
    if (accepts_length(L, "GenericField::set_length()")) {
      length = L;
      count_plan_edit();
    }
  }

  // The thin kicks of the radial fields at the hard ends of a longitudinal field (Ez, Bz):
  // what a field cut at the element's ends leaves out.  Without them, a run through a
  // field map or a coil whose field on the axis is still above 1 % of its peak at an end
  // warns, once, naming the end and the fraction.  (A volume integrates the placed
  // elements' fields as they are: there the kicks are not applied.)
  void enable_end_fields()
  {
    end_fields = true;
    count_plan_edit();
  }
  void disable_end_fields()
  {
    end_fields = false;
    count_plan_edit();
  }
  bool get_end_fields() const { return end_fields; }

  using Element::track0_finalize;
  using Element::track0_initialize;
  void track0_initialize(Beam &beam, bool backward) override;
  void track0_finalize(Beam &beam, bool backward) override;
  void track0(Particle &p, int i0, int i1, int N, size_t thread) const override;

  // The position [m] of step boundary i of N, exact at 0 and at +-N.
  double boundary(int i, int N) const;

#ifndef SWIG
  // Whether the field of this kind may go on beyond the element's ends, so that a run
  // without end fields looks at the field on the axis there (the static field maps, a
  // loop's field).  The kinds whose field ends with the element, or changes in time or
  // with the beam, answer false.
  virtual bool field_may_be_cut_at_ends() const { return false; }
  // Ez and Bz on the axis at the ends, where the end-field kicks read them, against their
  // peaks over max(nsteps, 1000) steps from end to end (at most 100000); at time 0.
  struct EndCuts {
    FieldCut entrance, exit;
  };
  EndCuts axial_field_cuts() const;
#endif

protected:
  // Per worker thread, made by track0_initialize for the whole run: track0 on thread w
  // touches only entry w, so no lock is taken.
  mutable std::vector<gsl_odeiv2_system> systems;
  mutable std::vector<ODE_params> params;
  mutable std::atomic<bool> error{false};   // an integration failed during this run
  mutable std::atomic<size_t> gave_up{0};   // particles lost to max_integration_steps in this run
  bool end_fields = false;
  double length;   // m

private:
  // The parameter record of worker w, set for particle p.
  ODE_params &params_for(const Particle &p, size_t w) const;
  void apply_end_field_kicks(Beam &beam, bool entering, bool backward) const;
  // z [mm] of the axis point at which the end-field kicks read the field at an end.
  double end_field_z(bool at_exit) const;
  // The warning of a run without end fields through a field that is cut at an end.
  void warn_if_field_cut() const;
  void track_gsl(Particle &p, int i0, int i1, int N, size_t w) const;
  void track_leapfrog(Particle &p, int i0, int i1, int N, size_t w) const;
  void track_analytic(Particle &p, int i0, int i1, int N) const;
  // Loses the particle at step i0 when N steps are more work than a particle may take.
  bool too_many_steps(Particle &p, int i0, int i1, int N) const;
};
