/*
 * Checks how a format string of %-tokens and plain numbers becomes a row of values plus at most
 * one error line, first through the two statistics records and then through the scanner that
 * yields the items. The record tests pass tables of cases to check_cases, which captures the error
 * stream around a single call, then compares values and message separately. Columns that cannot be
 * resolved are expected as NaN, so the comparison treats NaN as a value of its own.
 */
#include "beam/Bunch6dT_info.hh"
#include "beam/Bunch6d_info.hh"
#include "beam/TokenScanner.hh"
#include "support/test_support.hh"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using test_support::captured_errors;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

Bunch6d_info sample_info()
{
  // The fields set here all differ and none is zero, so a token that reads the wrong field shows
  // up in the result.
  Bunch6d_info r;
  r.S = 1.5, r.mean_x = 2, r.mean_xp = 3, r.mean_P = 4, r.rmax = 5, r.rmax99 = 6;
  r.rmax99p9 = 7, r.transmission = 8, r.sigma_px = 9, r.sigma_P = 10;
  return r;
}

struct TokenCase {
  const char *format;
  std::vector<double> expected;
  std::string message;  // the one error line expected, or empty
};

void expect_values(const std::vector<double> &got, const std::vector<double> &expected,
                   const char *format)
{
  // A fatal failure leaves only this function, which keeps the loop within both vectors; the
  // caller still goes on to check the message.
  ASSERT_EQ(got.size(), expected.size()) << format;
  for (size_t i = 0; i < got.size(); ++i) {
    // NaN compares unequal even to itself, so EXPECT_EQ would fail on a correct NaN column.
    if (std::isnan(expected[i]))
      EXPECT_TRUE(std::isnan(got[i])) << format << " value " << i;
    else
      EXPECT_EQ(got[i], expected[i]) << format << " value " << i;
  }
}

template <typename Record, size_t N>
void check_cases(const Record &r, const TokenCase (&cases)[N])
{
  for (const TokenCase &c : cases) {
    std::vector<double> got;
    // The values are assigned inside the capture, so values and message come from the same call.
    const std::string errors = captured_errors([&] { got = r.get_bunch_info(c.format); });
    expect_values(got, c.expected, c.format);
    EXPECT_EQ(errors, c.message) << c.format;
  }
}

} // namespace

TEST(StatisticsTokens, Bunch6dInfoFormats)
{
  const Bunch6d_info r = sample_info();
  // A number makes a column only if a token follows it: "%S 7" gives one value. The longest known
  // name wins and the rest is skipped, so "%mean_xq" reads mean_x and "%rmax9" reads rmax.
  const TokenCase cases[] = {
      {"%S %mean_x", {1.5, 2}, ""},
      {"%S 0 %mean_x", {1.5, 0, 2}, ""},
      {"%S 2.5 %mean_x", {1.5, 2.5, 2}, ""},
      {"%S 7", {1.5}, ""},
      {"", {}, "error: the format '' has no %-token (such as %x or %mean_x): it reads nothing\n"},
      {"no token here 3", {},
       "error: the format 'no token here 3' has no %-token (such as %x or %mean_x): it reads nothing\n"},
      {"%mean_xp", {3}, ""},
      {"%mean_xq", {2}, ""},
      {"%rmax99.9 %rmax99 %rmax9", {7, 6, 5}, ""},
      {"%mean_Pc %mean_P %N", {4, 4, 8}, ""},
      {"%sigma_px %sigma_P", {9, 10}, ""},
      // An unknown name keeps its column, NaN, and the later columns their places.
      {"%foo %bar %S", {NaN, NaN, 1.5}, "error: unknown identifier '%foo'\n"},
      {"%mean_x %emit_x 4 %S", {2, NaN, 4, 1.5}, "error: unknown identifier '%emit_x'\n"},
      {"%1.5 %S", {NaN, 1.5}, "error: unknown identifier '%1.5'\n"},
      {"%S %", {1.5, NaN}, "error: unknown identifier '%'\n"},
      {"%%S", {NaN, 1.5}, "error: unknown identifier '%'\n"},
      {"%s", {NaN}, "error: unknown identifier '%s'\n"},
      {"%t", {NaN}, "error: unknown identifier '%t'\n"},
      {"%q\t%S", {NaN, 1.5}, "error: unknown identifier '%q'\n"},
  };
  check_cases(r, cases);
  expect_values(r.get_bunch_info(), {1.5, 2, 0, 0, 0}, "default");
}

TEST(StatisticsTokens, Bunch6dTInfoFormats)
{
  Bunch6dT_info r;
  // The momentum components give a whole-number magnitude: sqrt(2*2 + 3*3 + 6*6) = 7, the value
  // both %mean_P and %mean_Pc must return.
  r.t = 3, r.mean_X = 1, r.mean_Z = 4, r.mean_Px = 2, r.mean_Py = 3, r.mean_Pz = 6;
  r.sigma_Pz = 5, r.sigma_Z = 9;
  const TokenCase cases[] = {
      {"%t %mean_S %mean_Z", {3, 4, 4}, ""},
      {"%mean_P %mean_Pc %mean_Pz", {7, 7, 6}, ""},
      {"%sigma_Pz %sigma_Z", {5, 9}, ""},
      {"%S %t", {NaN, 3}, "error: unknown identifier '%S'\n"},
  };
  check_cases(r, cases);
  expect_values(r.get_bunch_info(), {3, 1, 0, 0, 0}, "default");
}

TEST(TokenScanner, ParameterNamesReadTheNumberAfterTheAt)
{
  // An item's token is the index into this array, so "x" is 1 and "d" is 2.
  static constexpr std::string_view names[] = {"deg@", "x", "d"};
  std::vector<FormatItem> items;
  std::string errors = captured_errors([&] { items = scan_format("%deg@2998.5 %x", names, "no F\n"); });
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, FormatItem::Token);
  EXPECT_EQ(items[0].token, 0u);
  EXPECT_EQ(items[0].value, 2998.5);
  EXPECT_EQ(items[1].token, 1u);
  EXPECT_EQ(errors, "");

  // Without a number the token yields a NaN column and the message is written; it shares
  // the once-per-call report with unknown names.
  errors = captured_errors([&] { items = scan_format("%deg@ %deg@ %foo %x", names, "no F\n"); });
  ASSERT_EQ(items.size(), 4u);
  // An unresolved token becomes a Number item holding NaN, which keeps the later columns in place.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].kind, FormatItem::Number);
    EXPECT_TRUE(std::isnan(items[i].value));
  }
  EXPECT_EQ(items[3].token, 1u);
  EXPECT_EQ(errors, "error: no F\n");

  // "%deg" without '@' is the token d followed by the gap "eg".
  errors = captured_errors([&] { items = scan_format("%deg", names, "no F\n"); });
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].token, 2u);
  EXPECT_EQ(errors, "");
}
