#pragma once
// Scratch files for the tests of the binary streams and the beam, SDDS and dst files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// A fresh folder per test, removed afterwards.
class ScratchFiles : public ::testing::Test {
protected:
  std::filesystem::path dir;
  void SetUp() override
  {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "halvetra_" + std::to_string(::getpid()) + "_" +
                       info->test_suite_name() + "_" + info->name();
    for (char &c : name)
      if (c == '/')
        c = '_';
    dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(char const *name) const { return (dir / name).string(); }
};

inline std::vector<unsigned char> file_bytes(std::string const &p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string file_text(std::string const &p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(std::string const &p, std::vector<unsigned char> const &bytes)
{
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const *>(bytes.data()), std::streamsize(bytes.size()));
}

// Captures the warning and error streams (std::clog, past the repeated-line filter).
struct LogCapture {
  std::ostringstream text;
  std::streambuf *old;
  LogCapture() : old(std::clog.rdbuf(text.rdbuf())) {}
  ~LogCapture() { std::clog.rdbuf(old); }
  std::string str() const { return text.str(); }
};
