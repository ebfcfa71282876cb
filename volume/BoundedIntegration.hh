#pragma once
// The adaptive drivers' work on one particle of a time-domain run is bounded, as a
// lattice's field elements bound theirs: at most MAX_INTEGRATION_STEPS driver steps per
// particle and cycle (1000 per step of the run in a longer cycle), after which the
// particle is lost where it got to (an absurd field, or a tolerance no double can meet,
// would otherwise keep the driver shortening its steps for ever).  The work goes in
// slices; between two, the thread that started the run asks for an interruption (Ctrl-C),
// and every thread looks whether one came and then drops its particles: once the starting
// thread has seen it, the others stop within a slice.
#include <gsl/gsl_odeiv2.h>

#include <atomic>

constexpr unsigned long MAX_INTEGRATION_STEPS = 1000000;

// As Parallel_ODE_Solver::integrate from *t to t1 with the signed step h of the run.
// GSL_EMAXITER: the budget is spent, or `interrupted` was raised by another thread; an
// interruption seen here raises `interrupted` and throws TrackingInterrupted.
int integrate_bounded(int algorithm, gsl_odeiv2_driver *driver, double *t, double t1, double h, double y[],
                      std::atomic<bool> &interrupted);
