/*
 * Pins the exact text that the message streams and the progress bar write, by capturing standard
 * output and standard error. The error and warning streams share one filter with std::clog that
 * drops a line equal to the one forwarded just before it. That memory outlives a test, so the
 * fixture clears it first. The bar takes its width from an argument or from COLUMNS, so those
 * tests set or unset the variable before drawing.
 */
#include "core/Messages.hh"
#include "core/Settings.hh"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Passing a number to error() resets the repeat filter; without it, a test's first line could
// vanish because an earlier test ended with the same one.
class Filter : public ::testing::Test {
protected:
  void SetUp() override { HLV::error(0); }
};

TEST_F(Filter, TheSameErrorFromEveryParticleIsPrintedOnce)
{
  CaptureStderr();
  for (int i = 0; i < 10000; ++i)
    HLV::error() << "particle outside the mesh\n";
  EXPECT_EQ(GetCapturedStderr(), "error: particle outside the mesh\n");
}

TEST_F(Filter, OnlyTheLineForwardedLastIsCompared)
{
  CaptureStderr();
  HLV::error() << "A\n";
  HLV::error() << "A\n";
  // B replaces A as the remembered line, so the A after it is printed again, while the second A
  // was dropped.
  HLV::error() << "B\n";
  HLV::error() << "A\n";
  EXPECT_EQ(GetCapturedStderr(), "error: A\nerror: B\nerror: A\n");
}

TEST_F(Filter, ThePrefixIsPartOfTheLine)
{
  CaptureStderr();
  HLV::error() << "same text\n";
  HLV::warning() << "same text\n";
  HLV::warning() << "same text\n";
  EXPECT_EQ(GetCapturedStderr(), "error: same text\nwarning: same text\n");
}

TEST_F(Filter, BothResetsLetTheLastLineThroughAgain)
{
  CaptureStderr();
  HLV::error() << "again\n";
  // Either numbered call clears the memory, whatever number it is given. The last "again" follows
  // no reset and is dropped, which leaves three lines out of four.
  HLV::error(1);
  HLV::error() << "again\n";
  HLV::warning(7);
  HLV::error() << "again\n";
  HLV::error() << "again\n";
  EXPECT_EQ(GetCapturedStderr(), "error: again\nerror: again\nerror: again\n");
}

TEST_F(Filter, ALineCountsOnlyOnceItIsComplete)
{
  CaptureStderr();
  HLV::error() << "in " << 3 << " pieces";
  // An unfinished line is held back, since it cannot be compared before its newline arrives.
  EXPECT_EQ(GetCapturedStderr(), "");
  CaptureStderr();
  // The newline completes the held text, which is printed now. The next statement builds the same
  // line in one piece and is dropped, so one copy is expected.
  std::clog << '\n';
  HLV::error() << "in 3 pieces\n";
  EXPECT_EQ(GetCapturedStderr(), "error: in 3 pieces\n");
}

TEST_F(Filter, EmptyLinesCollapse)
{
  CaptureStderr();
  std::clog << "x\n\n\n\n";
  // put() hands over a single character instead of a string and has to pass through the same
  // filter. Of the four empty lines in all, one survives.
  std::clog.put('\n');
  EXPECT_EQ(GetCapturedStderr(), "x\n\n");
}

TEST_F(Filter, InfoIsNeverFiltered)
{
  CaptureStdout();
  HLV::info() << "step\n";
  HLV::info() << "step\n";
  std::cout.flush();
  EXPECT_EQ(GetCapturedStdout(), "info: step\ninfo: step\n");
}

TEST_F(Filter, QuietSilencesAllThreeAndLeavesTheStreamGood)
{
  // The flag is global, so it must be set back to false before the test ends or later tests would
  // see no output.
  HLV::quiet = true;
  CaptureStdout();
  CaptureStderr();
  for (int i = 0; i < 1000; ++i) {
    HLV::info() << "info " << i << '\n';
    HLV::warning() << "warning " << i << '\n';
    std::ostream &e = HLV::error();
    e << std::string(5000, 'x') << i << 1.5 << '\n';
    // Silenced text must still count as written: a buffer that refused characters would set the
    // stream's error state, and output would stay lost after quiet ends.
    EXPECT_TRUE(e.good());
  }
  HLV::quiet = false;
  std::cout.flush();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "");
}

namespace {

// Runs the bar with COLUMNS set to `columns` (unset when empty) and no terminal on
// standard output (it is captured into a file), and returns what it wrote.
std::string bar(int done, int total, int width, std::optional<std::string> columns = {})
{
  // The value is copied into a string because the pointer from getenv may not survive the setenv
  // or unsetenv below.
  const char *old = std::getenv("COLUMNS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (columns)
    setenv("COLUMNS", columns->c_str(), 1);
  else
    unsetenv("COLUMNS");
  CaptureStdout();
  HLV::progressbar(done, total, width);
  std::string out = GetCapturedStdout();
  if (saved)
    setenv("COLUMNS", saved->c_str(), 1);
  else
    unsetenv("COLUMNS");
  return out;
}

// Builds the erase sequence, the carriage return and the bar. The caller pads percent to five
// characters itself, as in "  0.0".
std::string expected(size_t hashes, size_t dots, const std::string &percent)
{
  return "\x1b[2K\r[" + std::string(hashes, '#') + std::string(dots, '.') + "] " + percent + "%";
}

} // namespace

TEST(ProgressBar, ExactTextOfTheDocumentedExamples)
{
  // Nine columns go to the brackets, the blank, five characters of number and the percent sign.
  // Without COLUMNS the width is 80, which leaves 71 cells; 1 of 4 fills 17.75 of them, cut to 17.
  EXPECT_EQ(bar(0, 0, -1), expected(0, 71, "  0.0"));
  EXPECT_EQ(bar(1, 4, 80), expected(17, 54, " 25.0"));
  EXPECT_EQ(bar(5, 10, 29), expected(10, 10, " 50.0"));
  EXPECT_EQ(bar(5, 10, 29).size(), 29u + 5u);   // 29 after the erase sequence and the CR
  EXPECT_EQ(bar(10, 10, 29), expected(20, 0, "100.0"));
}

TEST(ProgressBar, NineColumnsOrFewerPrintNothing)
{
  for (int w : {9, 5, 1, 0, -5})
    EXPECT_EQ(bar(1, 2, w), "") << w;
  // Ten columns leave one cell, and half a cell is cut to none, hence a single dot.
  EXPECT_EQ(bar(1, 2, 10), expected(0, 1, " 50.0"));
}

TEST(ProgressBar, ColumnsFromTheEnvironment)
{
  // Text after the number voids it and the width falls back to 80; leading blanks and a plus sign
  // are accepted.
  EXPECT_EQ(bar(0, 1, -1, "100abc"), expected(0, 71, "  0.0"));
  EXPECT_EQ(bar(0, 1, -1, "5"), "");
  EXPECT_EQ(bar(0, 1, -1, "120"), expected(0, 111, "  0.0"));
  EXPECT_EQ(bar(0, 1, -1, "  +120"), expected(0, 111, "  0.0"));
  EXPECT_EQ(bar(0, 1, -1, "120 "), expected(0, 71, "  0.0"));   // a blank left over
  EXPECT_EQ(bar(0, 1, -1, ""), "");                             // the empty text reads 0
  EXPECT_EQ(bar(0, 1, -1, "-40"), "");
  EXPECT_EQ(bar(0, 1, -1, "10"), expected(0, 1, "  0.0"));
}

TEST(ProgressBar, HugeColumnsAreClampedTo1000)
{
  // 1000 - 9 = 991 cells, and half of them, 495.5, is cut to 495 hashes and 496 dots.
  EXPECT_EQ(bar(1, 2, -1, "1000"), expected(495, 496, " 50.0"));
  EXPECT_EQ(bar(1, 2, -1, "5000"), expected(495, 496, " 50.0"));
  EXPECT_EQ(bar(1, 2, -1, "99999999999999999999999999"), expected(495, 496, " 50.0"));
}

TEST(ProgressBar, DoubleFormTruncatesTheScaledValues)
{
  unsetenv("COLUMNS");
  CaptureStdout();
  // The factor -1 turns the counts into 1.5 and 3.0, and 1.5 is cut to 1: the bar shows a third,
  // not a half.
  HLV::progressbar(-1.5, -3.0, -1);
  EXPECT_EQ(GetCapturedStdout(), expected(23, 48, " 33.3"));
  EXPECT_EQ(bar(1, 3, -1), expected(23, 48, " 33.3"));
}

TEST(ProgressBar, LargeCountsDoNotOverflow)
{
  // 40000000 * 71 exceeds the range of a 32-bit int, so the cells cannot be computed with a plain
  // int product.
  EXPECT_EQ(bar(40000000, 50000000, 80), expected(56, 15, " 80.0"));
  EXPECT_EQ(bar(2147483647, 2147483647, 80), expected(71, 0, "100.0"));
}

TEST(ProgressBar, OutOfRangeFractionsGiveAnEmptyOrAFullBar)
{
  // The number of hashes is held between 0 and the cell count, but the percentage is printed as it
  // comes.
  EXPECT_EQ(bar(-1, 4, 29), expected(0, 20, "-25.0"));
  EXPECT_EQ(bar(8, 4, 29), expected(20, 0, "200.0"));
}

TEST(ProgressBar, ATotalCountedNegativeStartsAtZeroNotMinusZero)
{
  // A run's progress in the double form with width -1 negates both counts.
  EXPECT_EQ(bar(0, -80, 80), expected(0, 71, "  0.0"));
  unsetenv("COLUMNS");
  CaptureStdout();
  HLV::progressbar(0.0, 400.0, -1);
  EXPECT_EQ(GetCapturedStdout(), expected(0, 71, "  0.0"));
}

TEST(ProgressBar, ARunOffATerminalPrintsPlainLinesAtItsStartAndEnd)
{
  unsetenv("COLUMNS");
  CaptureStdout();   // standard output is then a file: no terminal
  {
    HLV::ProgressBar progress(true, "tracking in progress...");
    for (int i = 1; i <= 400; ++i)
      progress.update(i, 400.0);
    progress.finish();
  }
  const std::string plain = "[" + std::string(71, '.') + "]   0.0%\n";
  const std::string full = "[" + std::string(71, '#') + "] 100.0%\n";
  // None of the 400 updates adds a line between the two, and neither line carries the erase
  // sequence or the carriage return.
  EXPECT_EQ(GetCapturedStdout(), "info: tracking in progress...\n" + plain + full);
  CaptureStdout();
  {
    HLV::ProgressBar hidden(false, "tracking in progress...");
    hidden.update(1, 2);
    hidden.finish();
  }
  EXPECT_EQ(GetCapturedStdout(), "");
}
