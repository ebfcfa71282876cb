#include "core/ConstructionFailure.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>

// The message is written first, as every refusal is, and leaves with the failure.
TEST(ConstructionFailure, TheMessageIsWrittenAndCarriedOut)
{
  std::string carried;
  const std::string written = test_support::captured_errors([&] {
    try {
      HLV::fail_construction("BeamLoading requires positive Ncells, frequency, and phase advance.\n");
    } catch (const HLV::ConstructionFailure &e) {
      carried = e.what();
    }
  });
  EXPECT_EQ(written, "error: BeamLoading requires positive Ncells, frequency, and phase advance.\n");
  EXPECT_EQ(carried, "BeamLoading requires positive Ncells, frequency, and phase advance.");
}
