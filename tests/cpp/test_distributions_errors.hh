#pragma once
// The error-stream output of a call, for the tests of the distributions, samplers and
// bunch generators.  The repeated-line filter is reset first, so that a message equal to
// the previous test's is seen; the info lines on standard output are swallowed.
#include "core/Messages.hh"

#include <gtest/gtest.h>

#include <functional>
#include <string>

inline std::string errors_of(const std::function<void()> &f)
{
  HLV::error(0);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  f();
  testing::internal::GetCapturedStdout();
  return testing::internal::GetCapturedStderr();
}
