#pragma once
// A matrix or vector of the wrong shape handed to the library.  It is a wrong value
// (std::invalid_argument) of its own kind, so that the Python module raises it as
// ValueError wherever it comes from.  Its text says what the call requires and what it
// was given: "<requirement>, got a R x C matrix".
#include <stdexcept>
#include <string>

class ShapeError : public std::invalid_argument {
public:
  explicit ShapeError(const std::string &text) : std::invalid_argument(text) {}
  ShapeError(const std::string &requirement, long long rows, long long cols)
    : std::invalid_argument(requirement + ", got a " + std::to_string(rows) + " x " + std::to_string(cols) +
                            " matrix")
  {
  }
};
