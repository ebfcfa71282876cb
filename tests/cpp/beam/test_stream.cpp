/*
 * These tests pin down how typed binary file streams turn values into bytes and back, and what
 * they report when a transfer stops early. Most tests take a path from the fixture, write through
 * an output stream and compare the file's bytes, its size or the values read back. The writer is
 * closed, or its scope ended, before the file is examined. Counts are in elements of the type
 * passed, not bytes, and a stream's truth value tells only whether it is open, so errors have to
 * be read from the counts.
 */
#include "beam/BinaryStream.hh"
#include "test_stream_files.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using StreamFiles = ScratchFiles;

namespace {

// The flags of the descriptor that the process holds open on `p`, or -1.
int descriptor_flags_of(std::string const &p)
{
  // The links in /proc/self/fd hold resolved absolute paths, so `p` is resolved too before the two
  // are compared. The file must exist, or canonical() throws. A link that cannot be read gives an
  // empty path through the error_code form and simply does not match.
  const auto target = fs::canonical(p);
  for (auto const &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == target)
      return ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
  }
  return -1;
}

} // namespace

// Every typed pair moves exactly sizeof(T) host bytes per element, array form and scalar
// form alike, and reads back what was written.
template <class T> class StreamTyped : public StreamFiles {};
using StreamTypes = ::testing::Types<bool, float, double, short, int, long, unsigned short,
                                     unsigned int, unsigned long>;
TYPED_TEST_SUITE(StreamTyped, StreamTypes);

TYPED_TEST(StreamTyped, ArrayAndScalarRoundTripInHostBytes)
{
  using T = TypeParam;
  // The conversions give each type an edge value: T(-7) wraps to a large number for the unsigned
  // types and becomes true for bool.
  const T values[3] = {T(1), T(0), T(-7)};
  const T single = T(42);
  const auto p = this->path("typed.bin");
  {
    File_OStream out(p.c_str());
    ASSERT_TRUE(out);
    EXPECT_EQ(out.write(values, 3), 3UL);
    EXPECT_EQ(out.write(single), 1UL);
  }
  // Three array elements, then the scalar directly behind them with no header or gap: for an
  // 8-byte double that is 32 bytes, the scalar starting at byte 24.
  std::vector<unsigned char> expected(4 * sizeof(T));
  std::memcpy(expected.data(), values, 3 * sizeof(T));
  std::memcpy(expected.data() + 3 * sizeof(T), &single, sizeof(T));
  EXPECT_EQ(file_bytes(p), expected);

  File_IStream in(p.c_str());
  ASSERT_TRUE(in);
  T back[3] = {};
  T back_single = T(0);
  EXPECT_EQ(in.read(back, 3), 3UL);
  EXPECT_EQ(in.read(back_single), 1UL);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(back[i], values[i]);
  EXPECT_EQ(back_single, single);
  // All four elements are consumed, so a fifth read meets the end of the file and counts 0.
  EXPECT_EQ(in.read(back_single), 0UL);
}

TEST_F(StreamFiles, LongDoubleKeepsItsValueAndWritesZeroedPadding)
{
  // Fill the whole slot with a pattern first so that stale padding would show in the file.
  long double values[2];
  std::memset(values, 0xAB, sizeof values);
  const long double a = 1.0L / 3.0L, b = -2.5e300L;
  // Only the 10 value bytes of the x87 format are copied in. A plain assignment would leave the
  // padding bytes unspecified, and the pattern might be lost.
  std::memcpy(&values[0], &a, 10);
  std::memcpy(&values[1], &b, 10);
  long double single;
  std::memset(&single, 0xCD, sizeof single);
  const long double c = 7.25L;
  std::memcpy(&single, &c, 10);

  const auto p = path("ld.bin");
  {
    File_OStream out(p.c_str());
    EXPECT_EQ(out.write(values, 2), 2UL);
    EXPECT_EQ(out.write(single), 1UL);
  }
  const auto bytes = file_bytes(p);
  ASSERT_EQ(bytes.size(), 3 * sizeof(long double));
  for (size_t e = 0; e < 3; ++e) {
    // With 16-byte slots this covers bytes 10 to 15, 26 to 31 and 42 to 47 of the file.
    for (size_t k = 10; k < sizeof(long double); ++k)
      EXPECT_EQ(bytes[e * sizeof(long double) + k], 0) << "element " << e << " byte " << k;
  }
  EXPECT_EQ(std::memcmp(bytes.data(), &a, 10), 0);

  File_IStream in(p.c_str());
  long double back[3];
  EXPECT_EQ(in.read(back, 3), 3UL);
  EXPECT_EQ(back[0], a);
  EXPECT_EQ(back[1], b);
  EXPECT_EQ(back[2], c);
}

TEST_F(StreamFiles, ManyLongDoublesCrossTheInternalChunking)
{
  std::vector<long double> values(300);
  // Neighbouring elements differ, so a chunk that is dropped, repeated or misplaced shows in the
  // final comparison. The returned count must cover all 300 elements, not just the last chunk.
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = 0.1L * static_cast<long double>(i) - 3;
  const auto p = path("ld_many.bin");
  {
    File_OStream out(p.c_str());
    EXPECT_EQ(out.write(values.data(), values.size()), values.size());
  }
  EXPECT_EQ(fs::file_size(p), values.size() * sizeof(long double));
  std::vector<long double> back(values.size());
  File_IStream in(p.c_str());
  EXPECT_EQ(in.read(back.data(), back.size()), back.size());
  EXPECT_EQ(back, values);
}

TEST_F(StreamFiles, DoubleIsStoredInHostByteOrder)
{
  const double v = -1234.5678e-9;
  const auto p = path("d.bin");
  {
    File_OStream out(p.c_str());
    EXPECT_EQ(out.write(v), 1UL);
  }
  std::vector<unsigned char> expected(8);
  std::memcpy(expected.data(), &v, 8);
  EXPECT_EQ(file_bytes(p), expected);
}

TEST_F(StreamFiles, ShortReadCountsWholeElementsAndKeepsTheRest)
{
  const auto p = path("short.bin");
  write_file(p, {1, 2, 3, 4, 5});
  File_IStream in(p.c_str());
  double target;
  std::memset(&target, 0xEE, sizeof target);
  // Five bytes make no whole double, so the count is 0 although those bytes have already landed in
  // the target.
  EXPECT_EQ(in.read(target), 0UL);
  unsigned char bytes[8];
  std::memcpy(bytes, &target, 8);
  const unsigned char expected[8] = {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
  // The stream still says only that the file is open.
  EXPECT_TRUE(in);
  char c = 'x';
  char buf[4];
  // The short read used up the file, so nothing is left even for single chars.
  EXPECT_EQ(in.read(buf, 4), 0UL);
  EXPECT_EQ(in.read(c), 0UL);
  EXPECT_EQ(c, 'x');
}

TEST_F(StreamFiles, PartialArrayReadReportsWholeElements)
{
  const auto p = path("partial.bin");
  write_file(p, std::vector<unsigned char>(3 * sizeof(int) + 2, 0));
  File_IStream in(p.c_str());
  int v[5];
  // The file has 14 bytes when int has 4: 14 / 4 rounds down to 3, and the 2 odd bytes are not
  // counted.
  EXPECT_EQ(in.read(v, 5), 3UL);
}

TEST_F(StreamFiles, FailedOpenGivesAFalseStreamThatMovesNothing)
{
  const auto missing = path("no/such/dir/file.bin");
  File_OStream out(missing.c_str());
  EXPECT_FALSE(out);
  EXPECT_FALSE(out.writable());
  const double d = 1;
  const char c = 'a';
  EXPECT_EQ(out.write(d), 0UL);
  EXPECT_EQ(out.write(c), 0UL);
  EXPECT_EQ(out.write(&d, 1), 0UL);
  EXPECT_FALSE(fs::exists(missing));

  File_IStream in(missing.c_str());
  EXPECT_FALSE(in);
  double back = 5;
  char cb = 'z';
  EXPECT_EQ(in.read(back), 0UL);
  EXPECT_EQ(in.read(cb), 0UL);
  EXPECT_EQ(back, 5);

  File_IStream dir_in(dir.c_str());  // a folder is no file to read
  EXPECT_FALSE(dir_in);
  // Opening a folder for writing fails in the system call itself, whereas Linux lets a plain
  // read-only open of one succeed. The two directions are therefore separate cases.
  File_OStream dir_out(dir.c_str());
  EXPECT_FALSE(dir_out);

  File_OStream null_out(nullptr);
  File_IStream null_in(nullptr);
  EXPECT_FALSE(null_out);
  EXPECT_FALSE(null_in);
}

TEST_F(StreamFiles, OutputTruncatesAnExistingFileAndCreates0644)
{
  const auto p = path("trunc.bin");
  write_file(p, std::vector<unsigned char>(100, 7));
  {
    File_OStream out(p.c_str());
    // The literal 3 is an int, so sizeof(int) bytes must replace the 100 old ones.
    EXPECT_EQ(out.write(3), 1UL);
  }
  EXPECT_EQ(fs::file_size(p), sizeof(int));

  const auto fresh = path("fresh.bin");
  // With a usual mask of 022, a requested mode of 0666 would also end up as 0644. Clearing the
  // mask exposes the mode really asked for; it is process-wide, so it is put back at once.
  const mode_t old_mask = ::umask(0);
  { File_OStream out(fresh.c_str()); }
  ::umask(old_mask);
  const auto perms = fs::status(fresh).permissions();
  EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                       fs::perms::others_read);
}

TEST_F(StreamFiles, CloseIsIdempotentAndLeavesAFalseStream)
{
  const auto p = path("close.bin");
  File_OStream out(p.c_str());
  EXPECT_TRUE(out);
  out.close();
  EXPECT_FALSE(out);
  out.close();
  EXPECT_EQ(out.write(1.0), 0UL);

  File_IStream in(p.c_str());
  EXPECT_TRUE(in.readable());
  in.close();
  in.close();
  EXPECT_FALSE(in);
}

TEST_F(StreamFiles, ZeroElementsMoveNothing)
{
  const auto p = path("zero.bin");
  File_OStream out(p.c_str());
  const double d = 1;
  EXPECT_EQ(out.write(&d, 0), 0UL);
  // The cast selects the char overload, and a null pointer is acceptable here because the count is
  // 0.
  EXPECT_EQ(out.write(static_cast<char const *>(nullptr), 0), 0UL);
  out.close();
  EXPECT_EQ(fs::file_size(p), 0U);
  File_IStream in(p.c_str());
  double back;
  EXPECT_EQ(in.read(&back, 0), 0UL);
}

TEST_F(StreamFiles, DescriptorsAreCloseOnExec)
{
  const auto p = path("cloexec.bin");
  File_OStream out(p.c_str());
  const int out_flags = descriptor_flags_of(p);
  ASSERT_NE(out_flags, -1);
  EXPECT_TRUE(out_flags & FD_CLOEXEC);
  // The lookup returns the first descriptor that matches the path, so the writer must be gone
  // before the reader's flags are queried.
  out.close();
  File_IStream in(p.c_str());
  const int in_flags = descriptor_flags_of(p);
  ASSERT_NE(in_flags, -1);
  EXPECT_TRUE(in_flags & FD_CLOEXEC);
}

TEST_F(StreamFiles, WriteErrorsShowInTheCount)
{
  // /dev/full fails every write with ENOSPC, like a full disk.
  File_OStream out("/dev/full");
  ASSERT_TRUE(out);
  const double d[4] = {1, 2, 3, 4};
  // The failure has to show in this very call: a stream that buffered the data and reported
  // success would not pass.
  EXPECT_EQ(out.write(d, 4), 0UL);
  EXPECT_EQ(out.write('a'), 0UL);
  EXPECT_EQ(out.write(7UL), 0UL);
  EXPECT_TRUE(out);
}

// A stream that accepts only `budget` more bytes: every typed transfer goes through the raw
// operation, so overriding it changes them all.
class LimitedOStream : public File_OStream {
public:
  unsigned long budget;
  LimitedOStream(char const *p, unsigned long b) : File_OStream(p), budget(b) {}
  using File_OStream::write;
  // Overriding one overload hides the other inherited ones, which the using-declaration brings
  // back for typed calls.
  unsigned long write(char const *p, unsigned long n) override
  {
    // Taking the smaller value keeps the unsigned budget from wrapping below 0: a request for 24
    // bytes with 20 left passes on 20 and leaves 0.
    const unsigned long k = n < budget ? n : budget;
    budget -= k;
    return File_OStream::write(p, k);
  }
};

TEST_F(StreamFiles, TypedTransfersGoThroughTheRawOperation)
{
  const auto p = path("limited.bin");
  {
    LimitedOStream out(p.c_str(), 20);
    const double d[3] = {1, 2, 3};
    EXPECT_EQ(out.write(d, 3), 2UL);  // 20 bytes: two whole doubles and 4 bytes of the third
    EXPECT_EQ(out.write(1.0), 0UL);
    const long double ld[2] = {1.0L, 2.0L};
    EXPECT_EQ(out.write(ld, 2), 0UL);
  }
  // The 4 bytes of the third double stay in the file even though the count left them out.
  EXPECT_EQ(fs::file_size(p), 20U);
}

TEST_F(StreamFiles, RemainingTellsTheBytesLeftOfARegularFile)
{
  const auto p = path("remaining.bin");
  write_file(p, std::vector<unsigned char>(100, 1));
  File_IStream in(p.c_str());
  EXPECT_EQ(in.remaining(), 100UL);
  char buf[30];
  in.read(buf, 30);
  EXPECT_EQ(in.remaining(), 70UL);
  in.close();
  // A closed stream gives the unknown marker and not 0, which would read as a file at its end.
  EXPECT_EQ(in.remaining(), IStream::unknown_size);

  File_IStream missing(path("missing").c_str());
  EXPECT_EQ(missing.remaining(), IStream::unknown_size);
}

TEST_F(StreamFiles, BoolReadsAnyNonZeroByteAsTrue)
{
  const auto p = path("bool.bin");
  write_file(p, {0, 1, 2, 255});
  File_IStream in(p.c_str());
  // A bool may hold only 0 or 1, so the bytes 2 and 255 must be converted on reading and cannot
  // just be copied into place.
  bool b[4];
  EXPECT_EQ(in.read(b, 4), 4UL);
  EXPECT_FALSE(b[0]);
  EXPECT_TRUE(b[1]);
  EXPECT_TRUE(b[2]);
  EXPECT_TRUE(b[3]);
}
