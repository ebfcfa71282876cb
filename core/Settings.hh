#pragma once
// Process-wide settings shared by every subsystem.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class SpaceCharge;

namespace HLV {

extern const std::string version;    // "2.7.0": also written into beam files and SDDS headers
extern bool quiet;                   // silences info(), warning() and error()
extern const size_t max_number_of_threads;
extern size_t number_of_threads;     // the thread count of every parallel loop
extern std::shared_ptr<SpaceCharge> SC_engine;

// Thrown by value when tracking must stop; the catching side ignores the value.
enum EXCEPTION : int32_t {
  EXCEPTION_NUMERICAL = 0,   // a numerical or parameter failure, already reported
  EXCEPTION_INVALID = 1      // invalid input, or a foreign exception passed on
};

// The checked way to change number_of_threads: below 1 is refused with an error line,
// above max_number_of_threads is clamped to it with a warning line.  Returns the count
// in force afterwards.
size_t set_number_of_threads(long long n);

} // namespace HLV
