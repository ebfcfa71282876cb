#include "beam/TwissTableFile.hh"

#include "core/Messages.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

const std::string quirks = std::string(HALVETRA_TEST_DATA_DIR) + "/twiss_quirks.tfs";

std::string write_file(const std::string &name, const std::string &text)
{
  // Other builds on the machine run the same tests: the process id keeps the files apart.
  const std::string path = testing::TempDir() + std::to_string(getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Sets or unsets HOME for one test and puts the old value back.
class HomeGuard {
public:
  explicit HomeGuard(const char *value)
  {
    if (const char *old = std::getenv("HOME"))
      saved = old;
    value ? setenv("HOME", value, 1) : unsetenv("HOME");
  }
  ~HomeGuard() { saved.empty() ? unsetenv("HOME") : setenv("HOME", saved.c_str(), 1); }

private:
  std::string saved;
};

// The error lines a read prints, and whether it gave a table.
struct ReadOutcome {
  std::optional<TwissTableFile> table;
  std::string errors;
};

ReadOutcome read_capturing(const std::string &name, const std::vector<std::string> &columns, size_t required)
{
  HLV::error(0);
  testing::internal::CaptureStderr();
  ReadOutcome out;
  out.table = TwissTableFile::read(name, columns, required);
  out.errors = testing::internal::GetCapturedStderr();
  return out;
}

const std::vector<std::string> transfer_columns = {"L", "BETX", "BETY", "ALFX", "ALFY", "MUX", "MUY", "DX", "DPX"};
enum { L, BETX, BETY, ALFX, ALFY, MUX, MUY, DX, DPX };

double cell(const TwissTableFile &t, size_t row, size_t column) { return TwissTableFile::number(t.rows[row][column]); }

} // namespace

// The fixture holds header lines after the rows, empty lines, a second '*' line that
// re-indexes some names and omits DPX, quoted names and a lower-case betx column of 99s.
TEST(TwissTableFile, FixtureReadsByTheColumnsInForceAtEachRow)
{
  const auto out = read_capturing(quirks, transfer_columns, 7);
  ASSERT_TRUE(out.table);
  EXPECT_EQ(out.errors, "");
  const auto &t = *out.table;
  ASSERT_EQ(t.rows.size(), 4u);   // empty lines are no rows
  EXPECT_EQ(cell(t, 0, BETX), 10);   // betx is another column
  EXPECT_EQ(cell(t, 1, MUY), 0.0625);
  EXPECT_EQ(cell(t, 2, ALFX), -2);
  // The row after the second '*' line: re-indexed names...
  EXPECT_EQ(cell(t, 3, L), 2);
  EXPECT_EQ(cell(t, 3, MUX), 0.375);
  EXPECT_EQ(cell(t, 3, BETX), 11);
  EXPECT_EQ(cell(t, 3, DX), 1.5);
  // ...and DPX, which it omits, still read from token 12.
  EXPECT_EQ(cell(t, 3, DPX), 0.125);

  std::vector<std::pair<std::string, double>> header;
  for (const auto &h : t.header)
    header.emplace_back(h.name, h.value);
  const std::vector<std::pair<std::string, double>> expected = {
    {"NAME", 0}, {"DQ1", 1.5}, {"PC", 2.5}, {"DQ2", -2}, {"ALFA", 0.001}, {"PC", 7}};
  EXPECT_EQ(header, expected);
}

TEST(TwissTableFile, QuotedNameCells)
{
  const auto t = TwissTableFile::read(quirks, {"NAME", "KEYWORD"});
  ASSERT_TRUE(t);
  EXPECT_EQ(TwissTableFile::text(t->rows[1][0]), "D1");
  EXPECT_EQ(TwissTableFile::text(t->rows[2][0]), "");   // one double quote alone
  EXPECT_EQ(TwissTableFile::text(t->rows[3][1]), "QUADRUPOLE");
}

TEST(TwissTableFile, CellConversions)
{
  const struct {
    std::optional<std::string> cell;
    double number;
    std::string text;
  } cases[] = {
    {"1.5e3", 1500, "1.5e3"},
    {"12abc", 12, "12abc"},      // the numeric prefix
    {"abc", 0, "abc"},
    {"-inf", -INFINITY, "-inf"},
    {"\"QF1\"", 0, "QF1"},
    {"QF1\"", 0, "QF1"},        // a trailing quote goes even without a leading one
    {"\"\"", 0, ""},
    {"\"", 0, ""},
    {std::nullopt, 0, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(TwissTableFile::number(c.cell), c.number) << c.cell.value_or("(absent)");
    EXPECT_EQ(TwissTableFile::text(c.cell), c.text) << c.cell.value_or("(absent)");
  }
}

// Rows never reach beyond their tokens: a short row has absent cells, or fails when the
// missing cell is a required one.
TEST(TwissTableFile, ShortRowsAndLinesWithoutTokens)
{
  const std::string path = write_file("short_rows.tfs",
                                      "* L BETX BETY ALFX ALFY MUX MUY DX DPX\r\n"
                                      "\r\n"
                                      "   \t\n"
                                      "1 2 3 4 5 6 7 8\r\n");
  const auto out = read_capturing(path, transfer_columns, 7);
  ASSERT_TRUE(out.table);
  EXPECT_EQ(out.errors, "");
  ASSERT_EQ(out.table->rows.size(), 1u);
  EXPECT_EQ(cell(*out.table, 0, DX), 8);
  EXPECT_FALSE(out.table->rows[0][DPX]);

  const std::string missing_required = write_file("short_required.tfs", "* L BETX BETY ALFX ALFY MUX MUY\n1 2 3 4 5 6\n");
  EXPECT_FALSE(read_capturing(missing_required, transfer_columns, 7).table);
  // Without required columns the same row simply lacks its last cell.
  const auto optional = read_capturing(missing_required, transfer_columns, 0);
  ASSERT_TRUE(optional.table);
  EXPECT_FALSE(optional.table->rows[0][MUY]);
}

TEST(TwissTableFile, Failures)
{
  const std::string parse_error = "error: something went wrong while parsing the Quorvel file\n";
  const struct {
    const char *what, *text, *errors;
    size_t rows;   // when the read succeeds
    bool ok;
  } cases[] = {
    {"empty file", "", "", 0, true},
    {"header only", "@ PC %le 1\n@ DQ1 %le 2\n", "", 0, true},
    {"lower-case betx", "* L betx BETY ALFX ALFY MUX MUY\n", parse_error.c_str(), 0, false},
    {"name joined to the marker", "*L BETX BETY ALFX ALFY MUX MUY\n", parse_error.c_str(), 0, false},
    {"row before the column line", "0 1 1 0 0 0 0\n* L BETX BETY ALFX ALFY MUX MUY\n", parse_error.c_str(), 0, false},
    {"second column line still complete", "* L BETX BETY ALFX ALFY MUX MUY\n0 1 1 0 0 0 0\n* BETX\n1 1 1 0 0 0 0\n", "", 2, true},
  };
  for (const auto &c : cases) {
    const auto out = read_capturing(write_file("failure.tfs", c.text), transfer_columns, 7);
    EXPECT_EQ(out.errors, c.errors) << c.what;
    EXPECT_EQ(bool(out.table), c.ok) << c.what;
    if (out.table) {
      EXPECT_EQ(out.table->rows.size(), c.rows) << c.what;
    }
  }
}

// An endless file (/dev/zero) would fill the memory with its one line: a line longer than
// the cap refuses the table; one exactly as long is read.
TEST(TwissTableFile, LinesLongerThanTheCapAreRefused)
{
  const auto endless = read_capturing("/dev/zero", transfer_columns, 7);
  EXPECT_FALSE(endless.table);
  EXPECT_EQ(endless.errors, "error: the Quorvel file '/dev/zero' has a line longer than " +
                              std::to_string(TwissTableFile::max_line) + " characters.\n");
  const std::string columns = "* L BETX BETY ALFX ALFY MUX MUY";
  const std::string row = "0 1 1 0 0 0 0";
  std::string longest = "@ NOTE %s " + std::string(TwissTableFile::max_line, 'x');
  longest.resize(TwissTableFile::max_line);
  const auto at_cap = read_capturing(write_file("long.tfs", longest + "\n" + columns + "\n" + row + "\n"),
                                     transfer_columns, 7);
  ASSERT_TRUE(at_cap.table);
  EXPECT_EQ(at_cap.table->rows.size(), 1u);
  const auto beyond = read_capturing(write_file("long.tfs", longest + "x\n" + columns + "\n" + row + "\n"),
                                     transfer_columns, 7);
  EXPECT_FALSE(beyond.table);
}

// A device or pipe that never ends would fill the memory with its lines: header lines and
// rows beyond the caps refuse the table; as many as the caps are read.
TEST(TwissTableFile, HeaderLinesAndRowsBeyondTheCapsAreRefused)
{
  const std::string columns = "* L BETX BETY ALFX ALFY MUX MUY\n";
  std::string rows;
  for (size_t i = 0; i < TwissTableFile::max_rows; ++i)
    rows += "0 1 1 0 0 0 0\n";
  std::string header;
  for (size_t i = 0; i < TwissTableFile::max_header; ++i)
    header += "@ X %le 1\n";
  const auto at_caps = read_capturing(write_file("caps.tfs", header + columns + rows), transfer_columns, 7);
  ASSERT_TRUE(at_caps.table);
  EXPECT_EQ(at_caps.table->rows.size(), TwissTableFile::max_rows);
  EXPECT_EQ(at_caps.table->header.size(), TwissTableFile::max_header);
  const std::string path = write_file("caps.tfs", header + columns + rows + "0 1 1 0 0 0 0\n");
  const auto more_rows = read_capturing(path, transfer_columns, 7);
  EXPECT_FALSE(more_rows.table);
  EXPECT_EQ(more_rows.errors, "error: the Quorvel file '" + path + "' has more than " +
                                std::to_string(TwissTableFile::max_rows) + " data rows.\n");
  const std::string path2 = write_file("caps.tfs", header + "@ X %le 1\n" + columns);
  const auto more_header = read_capturing(path2, transfer_columns, 7);
  EXPECT_FALSE(more_header.table);
  EXPECT_EQ(more_header.errors, "error: the Quorvel file '" + path2 + "' has more than " +
                                  std::to_string(TwissTableFile::max_header) + " header lines.\n");
}

// Reading stops at the first line that no text holds: what follows is not a table, and an
// endless source of random bytes (/dev/urandom) ends there.
TEST(TwissTableFile, ReadingStopsAtBytesThatNoTextHolds)
{
  const std::string text = "* L BETX BETY ALFX ALFY MUX MUY\n0 1 1 0 0 0 0\n" + std::string("\x01\x02\n", 3) +
                           "0 2 2 0 0 0 0\n";
  const auto out = read_capturing(write_file("binary.tfs", text), transfer_columns, 7);
  ASSERT_TRUE(out.table);
  EXPECT_EQ(out.table->rows.size(), 1u);
  EXPECT_EQ(out.table->first_binary_line, 3u);
  const auto random = read_capturing("/dev/urandom", {"L"}, 0);
  ASSERT_TRUE(random.table);
  EXPECT_GT(random.table->first_binary_line, 0u);
  EXPECT_LT(random.table->rows.size(), 1000u);
}

// A directory opens as a file does, but no line can be read from it: no table, rather
// than an empty one.
TEST(TwissTableFile, DirectoryCannotBeRead)
{
  const std::string dir = testing::TempDir();
  const auto out = read_capturing(dir, transfer_columns, 7);
  EXPECT_FALSE(out.table);
  EXPECT_EQ(out.errors, "error: cannot open file '" + dir + "'.\n");
}

TEST(TwissTableFile, HomeResolution)
{
  {
    HomeGuard home("/home/u");
    EXPECT_EQ(resolve_home("~/x.txt"), "/home/u/x.txt");
    EXPECT_EQ(resolve_home("~bob/x"), "/home/ubob/x");   // no user directory is looked up
    EXPECT_EQ(resolve_home("/a/~b"), "/a/~b");
    EXPECT_EQ(read_capturing("~/x.txt", transfer_columns, 7).errors, "error: cannot open file '~/x.txt'.\n");
  }
  {
    HomeGuard home(testing::TempDir().c_str());
    const std::string path = write_file("in_home.tfs", "* L BETX BETY ALFX ALFY MUX MUY\n0 1 1 0 0 0 0\n");
    const auto out = read_capturing("~/" + path.substr(testing::TempDir().size()), transfer_columns, 7);
    ASSERT_TRUE(out.table);
    EXPECT_EQ(out.table->rows.size(), 1u);
  }
  {
    HomeGuard home(nullptr);
    EXPECT_FALSE(resolve_home("~/x.txt"));
    EXPECT_EQ(resolve_home("x.txt"), "x.txt");
    const auto out = read_capturing("~/x.txt", transfer_columns, 7);
    EXPECT_FALSE(out.table);
    EXPECT_EQ(out.errors, "error: cannot open file '~/x.txt'.\n");
  }
}
