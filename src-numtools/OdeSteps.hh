#pragma once
// The program's own step types for GSL's ODE drivers, in GSL's step-type layout so that
// gsl_odeiv2_driver_alloc_y_new accepts them like its own:
//  - my_odeiv2_step_rk2: explicit Runge-Kutta 2(3) pair of Euler-Cauchy type (Kutta's
//    third-order weights, error against the midpoint slope); ten-component states only;
//  - gsl_odeiv2_step_implicit_midpoint: y1 = y0 + h f(t + h/2, (y0 + y1)/2) by Newton's
//    method, any dimension; non-finite components are frozen; zero error estimate;
//  - gsl_odeiv2_step_yoshida4: Yoshida's fourth-order kick-first composition over a
//    ten-component tracking state (components 0..2 and 6 drift, 3..5 and 7..9 are
//    kicked); zero error estimate.
// Steps return the system's status on the first failing evaluation.
//
// And a step control for the ten-component state of tracking in time (position,
// momentum, proper time, spin), in GSL's control-type layout: a step is accepted when the
// error of each three-vector, as a whole, and of the proper time is below eps times its
// own length plus its change over the step (|P| + |h dP/dt| for the momentum, so that a
// particle's transverse momentum is measured against its whole momentum, whatever its
// energy, and one at rest against its kick; the position's length keeps the allowed
// error above its rounding).  GSL's standard control does the same component by
// component, which for a component near 0 leaves only the absolute tolerance.  The step is
// adjusted as the standard control does.  A multistep method, which asks the tolerance
// component by component, gets it from each component's own size.
#include <gsl/gsl_odeiv2.h>

extern const gsl_odeiv2_step_type *my_odeiv2_step_rk2;
extern const gsl_odeiv2_step_type *gsl_odeiv2_step_implicit_midpoint;
extern const gsl_odeiv2_step_type *gsl_odeiv2_step_yoshida4;

extern const gsl_odeiv2_control_type *tracking_state_control;
