/*
 * Writes small bunches to SDDS files and reads them back with a parser defined here, so that a
 * mistake in the writer is not mirrored by the reader. read_sdds() splits the text into header
 * commands and data lines, and numbers() turns a data line into values that are compared with ones
 * worked out from the particles. The tests cover both bunch kinds, awkward description text, lost
 * particles and files that cannot be opened or written. Scratch paths come from the fixture, and
 * messages are caught with LogCapture.
 */
#include "beam/Bunch6d.hh"
#include "beam/Bunch6dT.hh"
#include "core/Constants.hh"
#include "test_stream_files.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using SddsFiles = ScratchFiles;

// A small SDDS reader of its own, independent of the writer: the namelist commands of the
// header (&kind name=value, ... &end, values bare or in double quotes with backslash
// escapes), then the data lines after &data.
struct SddsCommand {
  std::string kind;
  std::map<std::string, std::string> fields;
};

struct SddsContent {
  // It stays false until the whole text has been parsed. On failure, error holds the reason and
  // header may hold the commands read so far.
  bool ok = false;
  std::string error;
  std::vector<SddsCommand> header;
  std::vector<std::string> data;  // the lines after the &data command
};

// Expects i on the opening quote and leaves it just past the closing one. A backslash followed by
// n or r gives the control character, and before other characters it is dropped, so \" gives a
// quote. If the closing quote is missing, i ends beyond the text, which read_sdds() then reports
// as a command without an end.
std::string read_quoted(std::string const &s, size_t &i)
{
  std::string value;
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char e = s[++i];
      value += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      value += s[i];
    }
  }
  ++i;  // the closing quote
  return value;
}

SddsContent read_sdds(std::string const &s)
{
  SddsContent out;
  auto fail = [&](std::string const &why) {
    out.error = why;
    return out;
  };
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (s.rfind("SDDS1", 0) != 0)
    return fail("no SDDS1 line");
  // Without a line feed, find() returns npos and the sum wraps to 0. Parsing then starts at the S
  // of SDDS1 and fails for want of an ampersand.
  size_t i = s.find('\n') + 1;
  auto skip = [&](char const *chars) {
    while (i < s.size() && std::string(chars).find(s[i]) != std::string::npos) ++i;
  };
  for (;;) {
    skip(" \t\n");
    if (i >= s.size() || s[i] != '&')
      return fail("expected a command at byte " + std::to_string(i));
    SddsCommand cmd;
    for (++i; i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])); ++i)
      cmd.kind += s[i];
    for (;;) {
      skip(" \t,");
      // A command has to close on its own line. This is what makes an unescaped line break in a
      // description show up as an error.
      if (i >= s.size() || s[i] == '\n')
        return fail("command '" + cmd.kind + "' ends without &end");
      // The test is made between fields, so an &end inside a quoted value has already been
      // consumed by read_quoted() and does not close the command.
      if (s.compare(i, 4, "&end") == 0) {
        i += 4;
        break;
      }
      std::string name;
      while (i < s.size() && s[i] != '=' && s[i] != '\n') name += s[i++];
      if (i >= s.size() || s[i] != '=')
        return fail("field without a value in '" + cmd.kind + "'");
      ++i;
      std::string value;
      if (s[i] == '"')
        value = read_quoted(s, i);
      else
        while (i < s.size() && s[i] != ',' && !std::isspace(static_cast<unsigned char>(s[i])))
          value += s[i++];
      cmd.fields[name] = value;
    }
    out.header.push_back(cmd);
    if (cmd.kind == "data")
      break;
  }
  i = s.find('\n', i) + 1;
  for (size_t e; i < s.size(); i = e + 1) {
    e = s.find('\n', i);
    // Each data line must end in a line feed, so a file cut off within its last line is rejected.
    if (e == std::string::npos)
      return fail("data without a final line feed");
    out.data.push_back(s.substr(i, e - i));
  }
  out.ok = true;
  return out;
}

size_t count_kind(SddsContent const &c, char const *kind)
{
  size_t n = 0;
  for (auto const &cmd : c.header) n += cmd.kind == kind;
  return n;
}

std::vector<double> numbers(std::string const &line)
{
  std::vector<double> v;
  char const *p = line.c_str();
  for (char *end;; p = end) {
    const double d = std::strtod(p, &end);
    // strtod() leaves end at p when it finds no number, which ends the loop at the end of the line
    // or at the first text.
    if (end == p)
      break;
    v.push_back(d);
  }
  return v;
}

// Three alive particles and one lost one; the particle with id 0 is alive.
Bunch6d sample_bunch()
{
  Bunch6d b(4);
  b.S = 2.5;
  for (size_t i = 0; i < 4; ++i) {
    Particle &p = b.get_particle(i);
    const double k = double(i) + 1;
    p.mass = 0.51099895, p.Q = -1, p.N = 1e9 * k;
    p.x = 0.5 * k, p.xp = 1.5 * k, p.y = -0.25 * k, p.yp = -2 * k, p.t = 30 * k, p.Pc = 5 * k;
    p.set_id(int(i));
  }
  // The lost particle sits in the middle, so rows in the file and indices in the bunch differ
  // after it.
  b.get_particle(2).lost_at(1.0);
  return b;
}

Bunch6dT sample_bunchT()
{
  Bunch6dT b(3);
  b.t = 600;
  for (size_t i = 0; i < 3; ++i) {
    ParticleT &p = b.get_particle(i);
    const double k = double(i) + 1;
    p.mass = 938.272, p.Q = 1, p.N = 1e8;
    p.X = k, p.Px = 0.1 * k, p.Y = -k, p.Py = 0.2, p.Z = 100 * k, p.Pz = 50 * k;
    p.set_id(int(i));
  }
  return b;
}

void expect_rel(double value, double expected)
{
  // The tolerance is purely relative, so an expected 0 has to be met exactly.
  EXPECT_NEAR(value, expected, 1e-8 * std::fabs(expected)) << expected;
}

} // namespace

TEST_F(SddsFiles, Bunch6dFileHasTheHeaderParametersAndAliveRows)
{
  const Bunch6d b = sample_bunch();
  const auto p = path("b.sdds");
  ASSERT_TRUE(b.save_as_sdds_file(p.c_str()));
  const std::string text = file_text(p);
  EXPECT_EQ(text.rfind("SDDS1 \n&description text=\"This file was created by Halvetra 2.7.0\", "
                       "&end\n&parameter name=prps, format_string=%s, type=string, &end \n",
                       0),
            0U);
  const SddsContent c = read_sdds(text);
  ASSERT_TRUE(c.ok) << c.error;
  // One description, five parameters, twelve columns and the closing data command make 19, which
  // puts the last column, ID, at index 17.
  ASSERT_EQ(c.header.size(), 19U);
  EXPECT_EQ(count_kind(c, "description"), 1U);
  EXPECT_EQ(count_kind(c, "parameter"), 5U);
  EXPECT_EQ(count_kind(c, "column"), 12U);
  EXPECT_EQ(c.header[0].fields.at("text"), "This file was created by Halvetra 2.7.0");
  EXPECT_EQ(c.header[17].fields.at("name"), "ID");

  // The page comment, the description, four numeric parameters and the row count make seven lines,
  // so the three particle rows start at index 7.
  ASSERT_EQ(c.data.size(), 1U + 1 + 4 + 1 + 3);
  EXPECT_EQ(c.data[0], "! page number 1");
  EXPECT_EQ(c.data[1], "\"This file was created by Halvetra 2.7.0\"");
  const Particle &ref = b.get_particle(0);
  expect_rel(numbers(c.data[2])[0], ref.t / HLV::ns);
  expect_rel(numbers(c.data[3])[0], 2.5);
  expect_rel(numbers(c.data[4])[0], ref.Pc);
  expect_rel(numbers(c.data[5])[0], -(1e9 + 2e9 + 4e9) / HLV::nC);  // the lost one not counted
  EXPECT_EQ(c.data[6], "         3");

  const size_t alive[3] = {0, 1, 3};
  for (size_t k = 0; k < 3; ++k) {
    const Particle &q = b.get_particle(alive[k]);
    const auto v = numbers(c.data[7 + k]);
    ASSERT_EQ(v.size(), 12U);
    // The angles are in mrad, so the direction vector is (xp, yp, 1000) and g is its length. Pc
    // times each component over g gives the momentum components. The position along the beam,
    // 2500, is S = 2.5 m in mm.
    const double g = std::sqrt(q.xp * q.xp + q.yp * q.yp + 1e6);
    const double expected[12] = {q.x,          q.xp, q.y, q.yp, 2500, std::hypot(q.mass, q.Pc),
                                 q.t / HLV::s, q.xp * q.Pc / g, q.yp * q.Pc / g, 1000 * q.Pc / g,
                                 q.Pc,         double(k)};
    for (size_t f = 0; f < 12; ++f)
      expect_rel(v[f], expected[f]);
    // The ID counts the rows written and is not the particle's own id: particle 3 is the third row
    // and gets 2. Comparing text also makes sure that it is printed as an integer.
    EXPECT_EQ(c.data[7 + k].substr(c.data[7 + k].rfind(' ') + 1), std::to_string(k));
  }
}

TEST_F(SddsFiles, Bunch6dTFileTakesTheBunchTimeAndTheReferenceZ)
{
  const Bunch6dT b = sample_bunchT();
  const auto p = path("bt.sdds");
  ASSERT_TRUE(b.save_as_sdds_file(p.c_str(), "time domain"));
  const SddsContent c = read_sdds(file_text(p));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.header[0].fields.at("text"), "time domain");
  ASSERT_EQ(c.data.size(), 7U + 3);
  expect_rel(numbers(c.data[2])[0], 600 / HLV::ns);
  // The reference particle has Z = 100 mm, written as 0.1 m. The momentum below it is the length
  // of its vector (0.1, 0.2, 50).
  expect_rel(numbers(c.data[3])[0], 0.1);
  expect_rel(numbers(c.data[4])[0], std::sqrt(0.01 + 0.04 + 2500));
  for (size_t k = 0; k < 3; ++k) {
    const ParticleT &q = b.get_particle(k);
    const auto v = numbers(c.data[7 + k]);
    ASSERT_EQ(v.size(), 12U);
    expect_rel(v[1], 1000 * q.Px / q.Pz);
    expect_rel(v[4], q.Z);
    expect_rel(v[5], std::sqrt(q.mass * q.mass + q.Px * q.Px + q.Py * q.Py + q.Pz * q.Pz));
    expect_rel(v[6], 600 / HLV::s);
  }
}

// Quotes, backslashes and line breaks in the caller's text cannot end the string or the
// line: the header keeps its structure and the text reads back whole.
TEST_F(SddsFiles, DescriptionTextCannotBreakTheHeader)
{
  // The text mixes what could end the string, the line or the command with printf conversions,
  // which must be written as plain characters.
  const std::string description = "a \"quoted\" C:\\path\\ and\na second line, &end \r\n%s%n";
  const auto p = path("d.sdds");
  ASSERT_TRUE(sample_bunch().save_as_sdds_file(p.c_str(), description.c_str()));
  const SddsContent c = read_sdds(file_text(p));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.header.size(), 19U);
  EXPECT_EQ(count_kind(c, "description"), 1U);
  EXPECT_EQ(count_kind(c, "parameter"), 5U);
  EXPECT_EQ(count_kind(c, "column"), 12U);
  EXPECT_EQ(c.header[0].fields.at("text"), description);
  ASSERT_GE(c.data.size(), 2U);
  EXPECT_EQ(c.data[0], "! page number 1");
  size_t i = 0;
  // The description appears a second time as the first parameter value. Checking that i reached
  // the end shows that nothing follows the closing quote on that line.
  EXPECT_EQ(read_quoted(c.data[1], i), description);
  EXPECT_EQ(i, c.data[1].size());
}

TEST_F(SddsFiles, LostReferenceWarnsAndStillWrites)
{
  Bunch6d b = sample_bunch();
  b.get_particle(0).lost_at(0.5);
  Bunch6dT bt = sample_bunchT();
  // A lifetime of 0 is enough to make a time-domain particle count as lost.
  bt.get_particle(0).lifetime = 0;
  LogCapture log;
  ASSERT_TRUE(b.save_as_sdds_file(path("b.sdds").c_str()));
  ASSERT_TRUE(bt.save_as_sdds_file(path("bt.sdds").c_str()));
  EXPECT_EQ(log.str(),
            "warning: as the beam's first particle was lost, Bunch6d::save_as_sdds_file() will use "
            "the beam centroid as reference particle.\n"
            "warning: as the beam's first particle was lost, Bunch6dT::save_as_sdds_file() will "
            "use the beam centroid as reference particle.\n");
  const SddsContent c = read_sdds(file_text(path("b.sdds")));
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.data[6], "         2");
  // p0 is the centroid's momentum: the mean of the alive particles 1 and 3.
  expect_rel(numbers(c.data[4])[0], (10.0 + 20.0) / 2);
}

TEST_F(SddsFiles, BunchWithoutAliveParticlesHasNoRows)
{
  // Each particle is lost, so the file still has its header and the seven leading lines, with a
  // row count of 0. The log is captured but not compared.
  Bunch6d b = sample_bunch();
  for (size_t i = 0; i < b.size(); ++i) b.get_particle(i).lost_at(0);
  LogCapture log;
  ASSERT_TRUE(b.save_as_sdds_file(path("none.sdds").c_str()));
  const SddsContent c = read_sdds(file_text(path("none.sdds")));
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(c.data.size(), 7U);
  EXPECT_EQ(c.data[6], "         0");
}

TEST_F(SddsFiles, OpenAndWriteFailuresReturnFalse)
{
  LogCapture log;
  EXPECT_FALSE(sample_bunch().save_as_sdds_file(path("no/dir/x.sdds").c_str()));
  EXPECT_EQ(log.str(), "error: couldn't open file\n");
  LogCapture full;
  // On Linux this device opens normally and fails each write with a full-disk error, so it reaches
  // the failure that comes after a successful open.
  EXPECT_FALSE(sample_bunchT().save_as_sdds_file("/dev/full", "x"));
  EXPECT_EQ(full.str(), "error: couldn't write file '/dev/full'\n");
}
