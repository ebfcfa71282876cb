/*
 * Reports a failure, then throws it.
 */
#include "core/RunFailure.hh"

#include "core/Messages.hh"

namespace HLV {

void fail_run(const std::string &message)
{
  // With `quiet` set, only the exception carries the text.
  error() << message << '\n';
  throw RunFailure(message);
}

} // namespace HLV
