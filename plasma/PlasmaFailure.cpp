/*
 * Logs a failure message, then throws it.
 */
#include "plasma/PlasmaFailure.hh"

#include "core/Messages.hh"

#include <stdexcept>

void plasma_failure(const std::string &message)
{
  // Written before the throw, so the line appears even if a caller swallows the exception.
  HLV::error() << message << '\n';
  throw std::runtime_error(message);
}
