#pragma once
// The drivers' work on one particle of a time-domain run is bounded, as a
// lattice's field elements bound theirs: at most MAX_INTEGRATION_STEPS driver steps per
// particle and cycle (1000 per step of the run in a longer cycle), after which the
// particle is lost where it got to (an absurd field, or a tolerance no double can meet,
// would otherwise keep the driver shortening its steps for ever).  The work goes in
// slices; between two, the thread that started the run asks for an interruption (Ctrl-C),
// and every thread looks whether one came and then drops its particles: once the starting
// thread has seen it, the others stop within a slice.
#include <gsl/gsl_odeiv2.h>

#include <atomic>
#include <cstdint>

constexpr unsigned long MAX_INTEGRATION_STEPS = 1000000;

// The same look for the run's own loops over steps (the leapfrog's, the exact push's, a
// crossing's search back along the cycle): a cycle can hold any number of steps, up to
// one interval of the run that is vastly longer than its step.  Throws TrackingInterrupted
// when `interrupted` (may be null) was raised by another thread, or when an interruption
// is seen here, raising it.
void look_for_interruption(std::atomic<bool> *interrupted);

// Steps between two looks: a small fraction of a second of the slowest step.
constexpr uint64_t STEPS_BETWEEN_LOOKS = 4096;

// At step j of such a loop: looks every STEPS_BETWEEN_LOOKS steps.
inline void look_at_step(uint64_t j, std::atomic<bool> *interrupted)
{
  if (j % STEPS_BETWEEN_LOOKS == STEPS_BETWEEN_LOOKS - 1)
    look_for_interruption(interrupted);
}

// As Parallel_ODE_Solver::integrate from *t to t1 with the signed step h of the run, no
// step of an adaptive driver longer than |h|.
// GSL_EMAXITER: the budget is spent, or `interrupted` was raised by another thread; an
// interruption seen here raises `interrupted` and throws TrackingInterrupted.
int integrate_bounded(int algorithm, gsl_odeiv2_driver *driver, double *t, double t1, double h, double y[],
                      std::atomic<bool> &interrupted);
