#pragma once
// Process-wide settings shared by every subsystem.  They are set when the
// library is loaded, before any other code of it runs, and live until the process ends.
// The constants and unit factors are in core/Constants.hh, the random engine HLV::rng in
// core/Random.hh.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class SpaceCharge;   // of element/SpaceCharge.hh; only held here, never called or inspected

namespace HLV {

// A thread count that Python may set while runs on other threads read it: each read and
// write is atomic, and each loop reads it once and keeps its copy.  Reads as a size_t.
class ThreadCount {
public:
  explicit ThreadCount(size_t n) : count(n) {}
  ThreadCount(const ThreadCount &) = delete;
  ThreadCount &operator=(const ThreadCount &) = delete;
  operator size_t() const { return count.load(std::memory_order_relaxed); }
  ThreadCount &operator=(size_t n)
  {
    count.store(n, std::memory_order_relaxed);
    return *this;
  }

private:
  std::atomic<size_t> count;
};

extern const std::string version;    // "2.7.0": also written into beam files and SDDS headers
extern bool quiet;                   // silences info(), warning() and error()
extern const size_t max_number_of_threads;   // hardware threads at load (at least 1)
extern ThreadCount number_of_threads;   // the thread count of every parallel loop
// The default space-charge engine: empty at load; the start-up (core/Startup.cpp)
// installs the default engine; writable from Python.  Never destroyed with the other
// globals at exit (a run the host left running may still read it); the exit hook releases
// the engine when no such run is in progress (core/FFTW.hh).
extern std::shared_ptr<SpaceCharge> &SC_engine;
// Library calls in progress whose thread has given up the host's interpreter lock (counted
// by the Python binding).  The host's exit does not wait for them, so while one is in
// progress the exit hook releases nothing they may use.
extern std::atomic<int> calls_without_host_lock;

// Thrown by value when tracking must stop; the catching side ignores the value.
enum EXCEPTION : int32_t {
  EXCEPTION_NUMERICAL = 0,   // a numerical or parameter failure, already reported
  EXCEPTION_INVALID = 1      // invalid input, or a foreign exception passed on
};

// The checked way to change number_of_threads (used by the Python variable): a value
// below 1 is refused with an error line and leaves the count unchanged; a value above
// max_number_of_threads is clamped to it with a warning line.  Returns the count in
// force afterwards.
size_t set_number_of_threads(long long n);

} // namespace HLV
