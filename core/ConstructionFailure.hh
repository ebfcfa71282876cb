#pragma once
// A constructor that cannot make its object.  Its message goes to the error stream first,
// as every refusal of the library does, and then leaves the constructor inside
// ConstructionFailure: no half-made object exists, and the Python binding raises the
// failure as RuntimeError carrying the same text.
#include <stdexcept>
#include <string>

namespace HLV {

class ConstructionFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Writes `message` through error() (a newline added when it has none) and throws
// ConstructionFailure with it (without the final newline).
[[noreturn]] void fail_construction(const std::string &message);

} // namespace HLV
