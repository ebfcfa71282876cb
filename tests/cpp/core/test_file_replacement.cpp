// Saving through a temporary beside the target: the target changes only on commit.
#include "core/FileReplacement.hh"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Each test works in a fresh directory that is removed with everything in it afterwards, so
// entries() can count leftovers without interference from other tests.
class FileReplacementTest : public ::testing::Test {
protected:
  fs::path dir;
  void SetUp() override
  {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
    // rather than a pointer to a literal.
    char pattern[] = "/tmp/halvetra-replace-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }

  static void write(const char *path, const std::string &text) { std::ofstream(path) << text; }
  static std::string read(const fs::path &path)
  {
    std::ostringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }
};

TEST_F(FileReplacementTest, TheTargetChangesOnlyOnCommit)
{
  const fs::path target = dir / "b.dat";
  write(target.c_str(), "old");
  {
    // The inner block ends the object's life before the final checks, so entries() also sees what
    // its destructor does: 1 means no temporary is left.
    HLV::FileReplacement file(target.c_str(), 0644);
    ASSERT_NE(file.path(), target.string());
    write(file.path(), "new");
    EXPECT_EQ(read(target), "old");
    EXPECT_TRUE(file.commit());
  }
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileReplacementTest, WithoutCommitTheTargetStaysAndTheTemporaryGoes)
{
  const fs::path target = dir / "b.dat";
  write(target.c_str(), "old");
  ::chmod(target.c_str(), 0600);
  {
    // The mode passed differs from the target's 0600 on purpose, so the check on the temporary
    // shows which of the two was used.
    HLV::FileReplacement file(target.c_str(), 0644);
    write(file.path(), "half");
    struct stat st;
    ASSERT_EQ(::stat(file.path(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);   // the replaced file's own permissions
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileReplacementTest, ANewFileGetsTheGivenModeLessTheUmask)
{
  const fs::path target = dir / "new.dat";
  // The umask belongs to the whole process, so it is put back right after the block. The expected
  // mode is 0666 & ~027 = 0640.
  const mode_t mask = ::umask(027);
  {
    HLV::FileReplacement file(target.c_str(), 0666);
    write(file.path(), "x");
    EXPECT_TRUE(file.commit());
  }
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileReplacementTest, ALinkKeepsLeadingToTheReplacedFile)
{
  const fs::path target = dir / "b.dat", link = dir / "link.dat";
  write(target.c_str(), "old");
  fs::create_symlink(target, link);
  {
    HLV::FileReplacement file(link.c_str(), 0644);
    write(file.path(), "new");
    EXPECT_TRUE(file.commit());
  }
  // A rename over the link's own path would turn the link into a regular file and leave b.dat old,
  // so both checks are needed.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "new");
}

TEST_F(FileReplacementTest, WhatIsNoRegularFileIsWrittenDirectly)
{
  HLV::FileReplacement device("/dev/null", 0644);
  EXPECT_STREQ(device.path(), "/dev/null");
  EXPECT_TRUE(device.commit());
  HLV::FileReplacement none(nullptr, 0644);
  EXPECT_EQ(none.path(), nullptr);
  EXPECT_FALSE(none.commit());
}

} // namespace
