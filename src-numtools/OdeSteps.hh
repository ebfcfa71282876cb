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
#include <gsl/gsl_odeiv2.h>

extern const gsl_odeiv2_step_type *my_odeiv2_step_rk2;
extern const gsl_odeiv2_step_type *gsl_odeiv2_step_implicit_midpoint;
extern const gsl_odeiv2_step_type *gsl_odeiv2_step_yoshida4;
