#include "src-numtools/UninitialisedAllocator.hh"

#include <gtest/gtest.h>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// A destination inside a guarded buffer: bytes before and after the copy must stay.
template <size_t Bytes>
void check_streamed_copy(size_t offset, size_t n)
{
  using Value = std::array<unsigned char, Bytes>;
  std::vector<Value> from(n);
  for (size_t i = 0; i < n; ++i)
    for (size_t b = 0; b < Bytes; ++b) from[i][b] = static_cast<unsigned char>(1 + (i * Bytes + b) % 251);
  constexpr size_t guard = 32;
  alignas(64) static unsigned char buffer[4096];
  std::memset(buffer, 0xEE, sizeof buffer);
  unsigned char *to = buffer + guard + offset;
  stream_values(reinterpret_cast<Value *>(to), from.data(), n);
  end_streaming();
  EXPECT_TRUE(n == 0 || std::memcmp(to, from.data(), n * Bytes) == 0);
  for (unsigned char *p = buffer; p < to; ++p) ASSERT_EQ(*p, 0xEE);
  for (unsigned char *p = to + n * Bytes; p < to + n * Bytes + guard; ++p) ASSERT_EQ(*p, 0xEE);
}

} // namespace

// Values whose bytes are not a whole number of streamed blocks, and destinations that
// are not aligned for them, end in the ordinary copy: nothing beyond the n values is
// written and nothing in them is missed.
TEST(UninitialisedAllocator, StreamedValuesAreCopiedExactly)
{
  for (const size_t offset : {0, 8, 3})
    for (const size_t n : {0, 1, 2, 7, 33}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", " << n << " values");
      check_streamed_copy<80>(offset, n);
      check_streamed_copy<8>(offset, n);
      check_streamed_copy<24>(offset, n);
      check_streamed_copy<5>(offset, n);
    }
}
