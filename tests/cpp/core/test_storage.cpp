// Counts checked before any work: storage that cannot exist fails at once.
#include "core/Storage.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

TEST(Storage, CountsBeyondMemoryOrBeyondASizeFailAtOnce)
{
  EXPECT_THROW(HLV::require_storage(SIZE_MAX, 2), std::bad_alloc);        // overflows a size_t
  EXPECT_THROW(HLV::require_storage(size_t(1) << 57, 136), std::bad_alloc);
  EXPECT_THROW(HLV::require_storage(size_t(1) << 50, 1024), std::bad_alloc);
  EXPECT_NO_THROW(HLV::require_storage(1000, 136));
  EXPECT_NO_THROW(HLV::require_storage(SIZE_MAX, 0));
}
