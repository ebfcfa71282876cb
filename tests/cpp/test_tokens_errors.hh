#pragma once
// What a call writes on the error and warning streams, for the tests of the %-token
// formats, the phase-space matrices and the statistics records.
#include "core/Messages.hh"

#include <gtest/gtest.h>
#include <string>

// The repeated-line filter is reset first, so that a line equal to one an earlier test
// wrote is not dropped.
template <typename F>
std::string captured_errors(F f)
{
  HLV::error(0);
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}
