#include "volume/ParticleSnapshot.hh"

#include "support/test_support.hh"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("hlv_snapshot_" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_plain(const fs::path &p)
{
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_gzip(const fs::path &p)
{
  gzFile f = gzopen(p.c_str(), "rb");
  std::string text;
  char buffer[4096];
  int n;
  while (f && (n = gzread(f, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  if (f)
    gzclose(f);
  return text;
}

ParticleT particle(double X, int id)
{
  ParticleT p;
  p.mass = 0.5;
  p.Q = -1;
  p.N = 2;
  p.X = X;
  p.Pz = 0.1;
  p.set_id(id);
  return p;
}

TEST(ParticleSnapshot, FileNames)
{
  EXPECT_EQ(snapshot_file_name("watch_beam", 0, false), "watch_beam.00000000.txt");
  EXPECT_EQ(snapshot_file_name("watch_beam", 5, true), "watch_beam.00000005.txt.gz");
  EXPECT_EQ(snapshot_file_name("a b'\";c", 100000000, false), "a b'\";c.100000000.txt");
}

// Only the particles that exist at the bunch time, 17 digits, an empty line after each
// bunch of a train.
TEST(ParticleSnapshot, Text)
{
  Bunch6dT b;
  b.t = 10.0;
  ParticleT later = particle(2, 2), ended = particle(3, 3), lost = particle(4, 4);
  later.t0 = 11.0;
  ended.t1 = 9.0;
  lost.lost_at(5.0);
  b.append({particle(0.1, 1), later, ended, lost});
  const std::string one = "# t = 10 mm/c\n0.10000000000000001 0 0 0 0 0.10000000000000001 0.5 -1 2 1\n";
  EXPECT_EQ(snapshot_text(BeamT(b)), one);
  BeamT two(b);
  two.append(b);
  EXPECT_EQ(snapshot_text(two), one + "\n" + one.substr(one.find('\n') + 1) + "\n");
}

// Base names with spaces, quotes and ';' give exactly that file; the compressed file
// holds the same text; a missing folder gives the error line and no file.
TEST(ParticleSnapshot, WritesPlainAndCompressedFiles)
{
  TempDir dir;
  Bunch6dT b;
  b.append({particle(1.5, 7)});
  const BeamT train(b);
  const std::string base = (dir.path / "odd name 'x' \"y\"; rm -rf z").string();
  for (bool gzip : {false, true}) {
    ASSERT_TRUE(write_particle_snapshot(base, gzip, 3, train));
    const fs::path file = snapshot_file_name(base, 3, gzip);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(gzip ? read_gzip(file) : read_plain(file), snapshot_text(train));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);

  const std::string missing = (dir.path / "no_such_folder" / "w").string();
  const std::string errors = test_support::captured_errors([&] { EXPECT_FALSE(write_particle_snapshot(missing, false, 0, train)); });
  EXPECT_NE(errors.find("cannot open output file '" + missing + ".00000000.txt'"), std::string::npos) << errors;

  // A NUL in the base name would cut the path short and replace another file.
  const std::string cut = (dir.path / "kept").string();
  const std::string nul_errors =
    test_support::captured_errors([&] { EXPECT_FALSE(write_particle_snapshot(cut + std::string(1, '\0') + "x", false, 0, train)); });
  EXPECT_NE(nul_errors.find("NUL character"), std::string::npos) << nul_errors;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

} // namespace
