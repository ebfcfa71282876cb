/*
 * Sets FFTW up once and tears it down once, an atomic count of plan owners deciding whether its
 * clean-up may run.
 */
#include "core/FFTW.hh"
#include "core/Settings.hh"

#include <atomic>
#include <cstdlib>
#include <fftw3.h>
#include <mutex>

namespace HLV {

namespace {
std::atomic<size_t> plan_owners{0};
bool threads_ready = false;
} // namespace

FFTWPlanOwner::FFTWPlanOwner() { ++plan_owners; }
// A copy is one more owner; assignment creates none, so it leaves the count alone.
FFTWPlanOwner::FFTWPlanOwner(const FFTWPlanOwner &) { ++plan_owners; }
FFTWPlanOwner::~FFTWPlanOwner() { --plan_owners; }
size_t FFTWPlanOwner::alive() { return plan_owners.load(); }

bool fftw_initialise()
{
  static std::once_flag once;
  std::call_once(once, [] {
    threads_ready = fftw_init_threads() != 0;
    fftw_make_planner_thread_safe();
    std::atexit(fftw_exit_hook);
  });
  return threads_ready;
}

bool fftw_release()
{
  static std::once_flag once;
  bool cleaned = false;
  std::call_once(once, [&cleaned] {
    // Returning here still spends the once flag, so no later call retries.
    if (calls_without_host_lock.load() != 0)
      return;   // a run the host left running may still use the engine and FFTW
    // Must precede the count check: plans the engine owns would keep it above zero.
    SC_engine.reset();
    if (threads_ready && FFTWPlanOwner::alive() == 0) {
      fftw_cleanup_threads();
      cleaned = true;
    }
  });
  return cleaned;
}

void fftw_exit_hook() { fftw_release(); }

} // namespace HLV
