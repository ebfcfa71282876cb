#pragma once
// A numerical failure after which nothing a run has computed can be trusted (a NaN
// cooling force, a transform that cannot be planned).  Its message goes to the error
// stream first, unchanged; then RunFailure carries the same text out of the whole run,
// through every beam line that holds the failing element, and Python raises it as
// RuntimeError.  Failures that end a run with the beam tracked so far are HLV::EXCEPTION;
// the library never ends the process.
#include <stdexcept>
#include <string>

namespace HLV {

class RunFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Writes `message` and a newline through error() and throws RunFailure(message).
[[noreturn]] void fail_run(const std::string &message);

} // namespace HLV
