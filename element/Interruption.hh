#pragma once
// A long run can be stopped from outside (Ctrl-C in a script).  The library knows nothing
// of signals: the binding installs a check, and runs ask it between elements and between
// steps.  A positive answer unwinds the run by TrackingInterrupted, which every layer
// lets through as it is (as a failure of a script's code) after putting back what it had
// changed; the caller that started the run then reports the interruption.
#include "element/UserCodeFailure.hh"

#include <exception>

struct TrackingInterrupted : UserCodeFailure, std::exception {
  const char *what() const noexcept override { return "tracking was interrupted"; }
};

namespace HLV {

// True when the run must stop.  Called on the tracking thread, with no lock of the library
// held and outside parallel loops; may block briefly.
using InterruptionCheck = bool (*)();
void set_interruption_check(InterruptionCheck check);
// Throws TrackingInterrupted when the installed check asks for it.  The check itself is
// asked at most every few tens of milliseconds per thread, so a call costs a clock read.
void check_for_interruption();

} // namespace HLV
