#pragma once
// What the beam-loading sources share: refusing an argument, and table sizes that cannot
// exist.
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/Messages.hh"
#include "rf/RF_Field.hh"

namespace beam_loading_detail {

// The message on the error stream, then std::invalid_argument carrying it (without its
// newline); nothing has been changed by the caller yet.
[[noreturn]] inline void refuse(const std::string &message)
{
  HLV::error() << message;
  std::string text = message;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  throw std::invalid_argument(text);
}

// A count of table nodes computed in floating point; one that is not a number or could
// not be stored is refused like any table too large for memory.
inline size_t checked_count(double n)
{
  if (!(n >= 0.0 && n <= 1e9))
    throw std::length_error("cannot create std::vector larger than max_size()");
  return static_cast<size_t>(n);
}

// For the time of a call, a field whose t0 is unset has t0 = 0; it is unset again on
// every way out.  The field's t0 state is its run state, which even a const field keeps.
class ZeroT0WhileUnset {
public:
  explicit ZeroT0WhileUnset(const RF_Field &f) : field(const_cast<RF_Field &>(f)), was_unset(f.t0_is_unset())
  {
    if (was_unset)
      field.set_t0(0.0);
  }
  ~ZeroT0WhileUnset()
  {
    if (was_unset)
      field.unset_t0();
  }
  ZeroT0WhileUnset(const ZeroT0WhileUnset &) = delete;
  ZeroT0WhileUnset &operator=(const ZeroT0WhileUnset &) = delete;

private:
  RF_Field &field;
  bool was_unset;
};

} // namespace beam_loading_detail
