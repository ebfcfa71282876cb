#pragma once
// One process-wide set-up of FFTW, used by the module's start-up and by the C++ test
// main, so that FFTW is prepared the same way with or without Python.
#include <cstddef>

namespace HLV {

// Prepares FFTW once per process (later calls do nothing): starts FFTW's thread support
// (fftw_init_threads), makes its planner thread-safe (fftw_make_planner_thread_safe) and
// registers the exit hook below with atexit.  Returns whether the thread support started.
bool fftw_initialise();

// The exit hook's work.  It first releases HLV::SC_engine, which destroys the default
// engine and its plans when nothing else holds it, and then runs FFTW's clean-up
// (fftw_cleanup_threads) only if no plan owner (below) is left alive: FFTW's clean-up
// must not run while plans still exist.  While a call that gave up the host's
// interpreter lock is in progress (HLV::calls_without_host_lock: a Python daemon thread
// tracking as the interpreter exits), it does neither.  Returns whether FFTW's clean-up
// ran.  It does its work once; later calls return false.
bool fftw_release();
// The function registered with atexit: calls fftw_release.
void fftw_exit_hook();

// Every object that owns FFTW plans holds one of these as a member, for as long as its
// plans live; the exit hook skips FFTW's clean-up while any such object exists.
class FFTWPlanOwner {
public:
  FFTWPlanOwner();
  FFTWPlanOwner(const FFTWPlanOwner &);
  FFTWPlanOwner &operator=(const FFTWPlanOwner &) = default;
  ~FFTWPlanOwner();
  static size_t alive();   // the number of such objects now
};

} // namespace HLV
