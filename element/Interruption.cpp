/*
 * Holds one check for the whole process and lets each thread put the question to it at most once
 * per 50 ms.
 */
#include "element/Interruption.hh"

#include <atomic>
#include <chrono>

namespace {

std::atomic<HLV::InterruptionCheck> installed_check{nullptr};
constexpr auto check_interval = std::chrono::milliseconds(50);

} // namespace

void HLV::set_interruption_check(InterruptionCheck check) { installed_check.store(check); }

void HLV::check_for_interruption()
{
  const InterruptionCheck check = installed_check.load(std::memory_order_relaxed);
  if (!check)
    return;
  // Starts at the clock's zero, so a thread's first call normally asks.
  thread_local auto last = std::chrono::steady_clock::time_point{};
  const auto now = std::chrono::steady_clock::now();
  if (now - last < check_interval)
    return;
  last = now;
  if (check())
    throw TrackingInterrupted();
}
