#pragma once
// A numerical failure that must stop the computation (a NaN force, a transform that
// cannot be planned): its message goes to the error stream, unchanged, and then leaves the
// call inside std::runtime_error carrying the same text, which Python raises as
// RuntimeError.  Inside a tracking run the run stops there.  The library never ends the
// process.
#include <string>

// Writes `message` and a newline through HLV::error() and throws std::runtime_error(message).
[[noreturn]] void plasma_failure(const std::string &message);
