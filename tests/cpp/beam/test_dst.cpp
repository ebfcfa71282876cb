/*
 * Checks the binary file that both bunch types write through save_as_dst_file, byte by byte
 * against values computed from the particles. A file consists of a header of 23 bytes, one row of
 * six doubles for each alive particle and a final mass. Files go to scratch paths, are read back
 * whole and are decoded at fixed offsets, while the log is captured to check the messages. The
 * remaining tests make sure that a refused call leaves the disk as it was and that open or write
 * errors reach the caller.
 */
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "test_stream_files.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace {

using DstFiles = ScratchFiles;

// Copies the bytes because fields start at unaligned places such as offset 6, where reading
// through a cast pointer is undefined. The value is taken in the byte order of the machine, and
// the caller must keep offset + sizeof(T) within the buffer.
template <class T> T value_at(std::vector<unsigned char> const &bytes, size_t offset)
{
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// Four electrons, the first one of another mass.
Bunch6d sample_bunch()
{
  Bunch6d b(4);
  for (size_t i = 0; i < 4; ++i) {
    Particle &p = b.get_particle(i);
    // Every coordinate scales with the particle number, so a row written for the wrong particle
    // can't match.
    const double k = double(i) + 1;
    p.mass = 0.51099895, p.Q = -1, p.N = 1;
    p.x = 1.5 * k, p.xp = -2 * k, p.y = 0.5 * k, p.yp = 3 * k, p.t = 100 * k, p.Pc = 10 * k;
    p.set_id(int(i));
  }
  b.get_particle(0).mass = 938.272;
  return b;
}

// The tolerance is relative, since the stored values differ widely in size. The tiny constant
// keeps it above zero when the expected value is 0.
void expect_rel(double value, double expected)
{
  EXPECT_NEAR(value, expected, 1e-12 * std::fabs(expected) + 1e-300) << expected;
}

} // namespace

TEST_F(DstFiles, Bunch6dFileHasTheMarkersRowsAndMass)
{
  Bunch6d b = sample_bunch();
  // Losing the first particle checks that it gets no row and triggers the warning, while its mass
  // still ends the file.
  b.get_particle(0).lost_at(0.25);
  const double F = 1300.123456789;  // more digits than a short decimal text would keep
  const auto p = path("b.dst");
  LogCapture log;
  ASSERT_TRUE(b.save_as_dst_file(p.c_str(), F));
  EXPECT_EQ(log.str(), "warning: as the beam's first particle was lost, Bunch6d::get_phase_space() "
                       "will use the beam centroid as reference particle.\n");
  const auto bytes = file_bytes(p);
  // 31 is the header of 2 + 4 + 8 + 8 + 1 = 23 bytes plus 8 for the mass; 48 is six doubles.
  ASSERT_EQ(bytes.size(), 31U + 48U * 3);
  EXPECT_EQ(bytes[0], 0xFD);
  EXPECT_EQ(bytes[1], 0x50);
  EXPECT_EQ(value_at<int32_t>(bytes, 2), 3);
  EXPECT_EQ(value_at<double>(bytes, 6), 0.0);
  const double stored_F = value_at<double>(bytes, 14);
  EXPECT_EQ(std::memcmp(&stored_F, &F, 8), 0);
  EXPECT_EQ(bytes[22], 0x54);
  for (size_t k = 0; k < 3; ++k) {
    // Rows hold only alive particles, so row 0 belongs to particle 1.
    const Particle &q = b.get_particle(k + 1);
    const size_t row = 23 + 48 * k;
    // Phase in degrees, from a frequency in MHz and a time in mm/c, reduced to one turn. The last
    // particle has t = 400, but t = 300 already gives about 468.4 degrees, stored as 108.4.
    const double deg = std::fmod(F * q.t * 1000 * 360 / 299792458.0, 360);
    // Units change on the way: mm to cm, mrad to rad, and total momentum to kinetic energy.
    expect_rel(value_at<double>(bytes, row), q.x / 10);
    expect_rel(value_at<double>(bytes, row + 8), q.xp / 1000);
    expect_rel(value_at<double>(bytes, row + 16), q.y / 10);
    expect_rel(value_at<double>(bytes, row + 24), q.yp / 1000);
    expect_rel(value_at<double>(bytes, row + 32), 3.141592653589793 * deg / 180);
    expect_rel(value_at<double>(bytes, row + 40), std::hypot(q.mass, q.Pc) - q.mass);
  }
  // The mass of the first particle of the list, lost or not.
  EXPECT_EQ(value_at<double>(bytes, 23 + 48 * 3), 938.272);
}

// Any frequency but zero is taken, NaN and negative ones included.
TEST_F(DstFiles, UnusualFrequenciesStillGiveWholeFiles)
{
  for (const double F : {std::nan(""), -2998.5, 1e-300}) {
    const auto p = path("f.dst");
    ASSERT_TRUE(sample_bunch().save_as_dst_file(p.c_str(), F));
    const auto bytes = file_bytes(p);
    ASSERT_EQ(bytes.size(), 31U + 48U * 4);
    const double stored_F = value_at<double>(bytes, 14);
    // Compared as bytes because a stored NaN is not equal to itself.
    EXPECT_EQ(std::memcmp(&stored_F, &F, 8), 0);
  }
}

TEST_F(DstFiles, Bunch6dTFileHasTheSameLayout)
{
  Bunch6dT b(2);
  for (size_t i = 0; i < 2; ++i) {
    ParticleT &q = b.get_particle(i);
    q.mass = 938.272, q.Q = 1, q.N = 1;
    // Px / Pz = 1 / 100 gives the slope of 0.01 expected in the first row.
    q.X = 4.0 * double(i + 1), q.Px = 1, q.Y = -2, q.Py = 0, q.Z = 10.0 * double(i), q.Pz = 100;
  }
  const auto p = path("bt.dst");
  ASSERT_TRUE(b.save_as_dst_file(p.c_str(), 352.2));
  const auto bytes = file_bytes(p);
  ASSERT_EQ(bytes.size(), 31U + 48U * 2);
  EXPECT_EQ(value_at<int32_t>(bytes, 2), 2);
  expect_rel(value_at<double>(bytes, 23 + 48), 0.8);  // X = 8 mm in cm
  expect_rel(value_at<double>(bytes, 23 + 8), 0.01);  // x' = 10 mrad in rad
  EXPECT_EQ(value_at<double>(bytes, 23 + 48 * 2), 938.272);
}

// Nothing is touched when there is nothing right to write: a zero frequency or a bunch
// without alive particles leaves an existing file as it was.
TEST_F(DstFiles, RefusedCallsLeaveAnExistingFile)
{
  const auto p = path("keep.dst");
  // Three known bytes reveal a file that was opened for writing, and so truncated, before the call
  // was refused.
  write_file(p, {1, 2, 3});
  Bunch6d dead = sample_bunch();
  for (size_t i = 0; i < dead.size(); ++i) dead.get_particle(i).lost_at(0);
  struct Case {
    Bunch6d bunch;
    double F;
    char const *message;
  };
  // Negative zero compares equal to zero and must be refused like it.
  const Case cases[] = {
    {sample_bunch(), 0.0, "error: frequency must be != 0.0\n"},
    {sample_bunch(), -0.0, "error: frequency must be != 0.0\n"},
    {dead, 1000.0, "error: no alive particle to write in a dst file\n"},
    {Bunch6d(), 1000.0, "error: no alive particle to write in a dst file\n"},
  };
  for (auto const &c : cases) {
    LogCapture log;
    EXPECT_FALSE(c.bunch.save_as_dst_file(p.c_str(), c.F));
    EXPECT_EQ(log.str(), c.message);
    EXPECT_EQ(file_bytes(p), (std::vector<unsigned char>{1, 2, 3}));
  }
  LogCapture log;
  // For a path that doesn't exist yet, refusal must not leave an empty file behind.
  EXPECT_FALSE(Bunch6dT().save_as_dst_file(path("none.dst").c_str(), 1000.0));
  EXPECT_FALSE(std::filesystem::exists(path("none.dst")));
}

TEST_F(DstFiles, OpenAndWriteFailuresReturnFalse)
{
  LogCapture log;
  EXPECT_FALSE(sample_bunch().save_as_dst_file(path("no/dir/x.dst").c_str(), 100.0));
  EXPECT_EQ(log.str(), "error: couldn't open file\n");
  LogCapture full;
  // On Linux this device opens normally but fails every write with no space left, which reaches
  // the write error without filling a disk.
  EXPECT_FALSE(sample_bunch().save_as_dst_file("/dev/full", 100.0));
  EXPECT_EQ(full.str(), "error: couldn't write file '/dev/full'\n");
}
