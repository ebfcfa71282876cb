#pragma once
// The failure of code that a script supplies: an overridden operation of UserElement,
// UserField, UserEffect or UserVisitor that raised.  Tracking lets it through unchanged
// (it is no numerical failure of the library), so that the beam line ends the run with
// the user-code message and returns the beam tracked so far.
struct UserCodeFailure {
  virtual ~UserCodeFailure() = default;
};
