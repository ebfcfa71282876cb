/*
 * Turns a refusal message into one printed line and an exception with identical text.
 */
#include "core/ConstructionFailure.hh"

#include "core/Messages.hh"

namespace HLV {

void fail_construction(const std::string &message)
{
  std::string text = message;
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  error() << text << '\n';
  throw ConstructionFailure(text);
}

} // namespace HLV
