#pragma once
// How a particle of a bunch taken at a common time moves through the summed field of a
// volume during one cycle of time-domain tracking: the equations of motion (Lorentz force,
// proper time, Thomas-BMT spin), and the three ways of integrating them over a cycle (the
// GSL drivers of Parallel_ODE_Solver, a Boris leapfrog, an exact push in the field taken
// as uniform over each step).  The field comes from an Element (a Volume, or any element for
// tests): its get_field at lab points and its own aperture, tested between the planes.
//
// Units: mm, MeV/c, MeV/c^2, e, times and proper times in mm/c, E [V/m], B [T].
// Everything here runs per particle in parallel loops: no allocation, no lock.  An
// exception from the field is kept in the thread's record and rethrown after that
// particle, so that parallel_for hands it to the caller.
#include "beam/ParticleT.hh"
#include "core/Frame.hh"
#include "element/Element.hh"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_odeiv2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

class Parallel_ODE_Solver;

// The parameter record of the equations of motion, one per worker thread, on its own
// cache line.
struct alignas(64) MotionParams {
  double mass = 0.0;
  double Q = 0.0;
  double anomalous_magnetic_moment = 0.0;   // NaN: the spin is not tracked
  Frame s0, s1;                              // the volume's entrance and exit planes
  const Element *volume = nullptr;           // the field and the aperture
  std::exception_ptr failure;                // thrown by the field during the last call
  bool met_loss = false;                     // the equations reported a loss since it was cleared
  size_t field_evaluations = 0;              // counted for the run's timings
  size_t gave_up = 0;                        // lost to the bound on the drivers' work (BoundedIntegration.hh)
  size_t unresolved_crossings = 0;           // crossings too far back for the run's step (VolumeCrossings.hh)
  std::atomic<bool> *interrupted = nullptr;  // the run's: raised when it is being interrupted
  // mm/c: what the drivers' time counts from.  A driver sums its own steps into its time;
  // at a late time those sums round at the time's spacing, and over many steps the motion
  // would drift from the time it is held at.  Counted from the start of the stretch being
  // integrated, the sums stay exact to the motion's accuracy at any time.
  double t_origin = 0.0;

  // The planes' normals, taken from s0 and s1 by prepare(): the equations test every
  // point against both planes.
  StaticVector<3> n0, n1;

  void take(const ParticleT &p)
  {
    mass = p.mass;
    Q = p.Q;
    anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  }
  void prepare();
  // Whether a point between the planes lies outside the volume's aperture.
  bool outside_aperture(double X, double Y, double Z) const
  {
    const bool between = n0[0] * (X - s0.origin[0]) + n0[1] * (Y - s0.origin[1]) + n0[2] * (Z - s0.origin[2]) >= 0.0 &&
                         n1[0] * (X - s1.origin[0]) + n1[1] * (Y - s1.origin[1]) + n1[2] * (Z - s1.origin[2]) <= 0.0;
    return between && !volume->get_aperture().contains(X, Y);
  }
};

constexpr size_t MOTION_STATE_SIZE = 10;   // X Y Z Px Py Pz lifetime Sx Sy Sz

// The right-hand side as a GSL system: 0, or MOTION_LOST where the particle is lost
// (outside the volume's aperture between the planes, or a field that is not finite).
// MOTION_LOST is a code on which GSL's drivers retry with a shorter step, so that a stage
// of a long trial step beyond the aperture does not lose the particle: only a point of
// the path does, once the driver's step is down to its minimum (GSL_EBADFUNC would end
// the integration at the first such stage).  The record's met_loss tells such an end from
// a driver that fails for another reason.
constexpr int MOTION_LOST = GSL_ERANGE;
inline bool is_loss(int status) { return status == MOTION_LOST || status == GSL_EBADFUNC; }
int volume_equations_of_motion(double t, const double y[], double dydt[], void *params);

// sqrt(a^2 + b^2 + c^2 + d^2) scaled by the largest term; 0 when all are 0.
double hypot4(double a, double b, double c, double d);

// Local z of a point in a plane's frame (>= 0: on or beyond the plane): the point's
// offset from the origin along the plane's normal q e_z q*, as (P - o) / q would give it,
// at a fraction of the cost of the full rotation.
inline StaticVector<3> plane_normal(const Frame &plane)
{
  const Rotation &q = plane.rotation;
  return StaticVector<3>(2.0 * (q.x * q.z + q.w * q.y), 2.0 * (q.y * q.z - q.w * q.x),
                         q.w * q.w - q.x * q.x - q.y * q.y + q.z * q.z);
}
inline double local_z(const Frame &plane, double X, double Y, double Z)
{
  const StaticVector<3> n = plane_normal(plane);
  return n[0] * (X - plane.origin[0]) + n[1] * (Y - plane.origin[1]) + n[2] * (Z - plane.origin[2]);
}
inline bool is_between_planes(const Frame &s0, const Frame &s1, double X, double Y, double Z)
{
  return local_z(s0, X, Y, Z) >= 0.0 && local_z(s1, X, Y, Z) <= 0.0;
}

// The state vector of a particle and back.  An unlimited lifetime is integrated from 0
// and left unlimited (an infinite component spoils the drivers' error estimates).
void particle_to_state(const ParticleT &p, double y[MOTION_STATE_SIZE]);
void state_to_particle(const double y[MOTION_STATE_SIZE], ParticleT &p);

// One cycle of `chunk` steps of h from the bunch time t, between the time limits.
struct MotionCycle {
  double t;
  double h;   // signed
  uint64_t chunk;
  double t_min_mm, t_max_mm;
  bool backward;

  // The start of step j, t + j h limited to [t_min_mm, t_max_mm]; step j ends where step
  // j + 1 starts, so that the steps add up to the cycle however the times round, and the
  // steps past a limit have no length.
  double step_start(uint64_t j) const;
  double step_end(uint64_t j) const { return step_start(j + 1); }
  // The end of the cycle: the bunch time after it.
  double end() const { return step_start(chunk); }
};

// The relative accuracy of the drivers' step control under the default tolerances.
constexpr double DEFAULT_MOTION_ACCURACY = 1e-8;

// Makes the drivers of `solver` for the systems under the tolerances of the tracking
// options: both 0 (the default: none given) give each step an error below
// DEFAULT_MOTION_ACCURACY of the particle's own scales (see tracking_state_control);
// otherwise they are the absolute and relative tolerances of GSL's standard control on
// the values, judged as the solver judges them.
void init_motion_drivers(Parallel_ODE_Solver &solver, const std::vector<gsl_odeiv2_system> &systems, double epsabs,
                         double epsrel);

// Moves the alive particles p[0, n) through one cycle with the integrator `algorithm`
// (a Parallel_ODE_Solver code; the GSL ones run through `driver`).  A driver that fails
// for another reason than a loss raises `error`; the particle keeps the state reached.
// A particle whose state is no longer finite after the cycle (a NaN field or strength, a
// push that overflowed) is lost where the cycle took it: with the state it had, at the
// cycle's start (its creation, when later).
// Returns how many of the n are lost afterwards (earlier losses included), so that the
// engine looks for losses only in the bunches that have some.
size_t advance_volume_particles(ParticleT *p, size_t n, const MotionCycle &cycle, int algorithm,
                              gsl_odeiv2_driver *driver, MotionParams &par, std::atomic<bool> &error);

// Moves the spin of the alive particles p[0, n) with a spin towards the Sokolov-Ternov
// equilibrium of the field they feel at time t, over the time length dt.
void radiative_polarization_step(ParticleT *p, size_t n, const Element &volume, double t, double dt);
