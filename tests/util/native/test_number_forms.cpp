// tests/util/native/test_number_forms.cpp: the bar's compact durations and rates, and terminal escaping.
#include "util/human.hpp"
#include "util/terminal_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorka::util {
namespace {

TEST(CompactDuration, Units) {
  // The cases sit on the switch points between units: 5369 s is 89.48 minutes and stays 89m, while
  // 5370 s is 89.5 and already reads 2h. Negative and NaN input give 0s, and huge values stop at
  // the largest unsigned 64-bit number.
  const std::pair<double, const char*> cases[] = {
      {0, "0s"},       {59, "59s"},       {89, "89s"},     {89.4, "89s"},   {90, "2m"},
      {3600, "60m"},   {5340, "89m"}, {5369, "89m"}, {5370, "2h"},     {5400, "2h"},    {86400, "24h"},  {129600, "2d"},
      {7 * 86400, "7d"}, {1209600 - 43200, "2w"}, {365 * 86400.0 * 1.5, "2y"},
      {-5, "0s"},      {std::nan(""), "0s"}, {std::numeric_limits<double>::infinity(), "18446744073709551615y"},
      {1e300, "18446744073709551615y"}, {0.4, "0s"}, {0.5, "1s"}, {1e-300, "0s"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(compact_duration(d), text) << d;
}

TEST(RateText, Forms) {
  // Rates keep at most four decimals without trailing zeros, so 0.00005 rounds up to 0.0001 and
  // 0.00004 vanishes. 1e20 exceeds 64 bits but must still print in full.
  const std::pair<double, const char*> cases[] = {
      {0, "0/s"},          {3, "3/s"},          {2451.5, "2,451.5/s"}, {0.00004, "0/s"}, {0.00005, "0.0001/s"},
      {1234567.12345, "1,234,567.1235/s"},    {-1, "0/s"},           {std::nan(""), "0/s"},
      {std::numeric_limits<double>::infinity(), "inf/s"}, {100, "100/s"}, {1e20, "100,000,000,000,000,000,000/s"}};
  for (const auto& [r, text] : cases) EXPECT_EQ(rate_text(r), text) << r;
}

TEST(TerminalSafe, Escapes) {
  // Colour sequences ending in m pass through; for other sequences just the control bytes are
  // spelled out. The literal with \x9b is split because the hex escape would otherwise swallow the
  // 1 that follows.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
      {"\x1b]0;t\x07", "\\x1b]0;t\\x07"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\x1b[", "\\x1b["},
      {"\x1b", "\\x1b"},
      {"a\nb\tc\r", "a\nb\tc\\x0d"},
      {"\xc2\x9b" "1m", "\\x9b1m"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"\x7f", "\\x7f"},
  };
  for (const auto& [in, out] : cases) {
    std::string got;
    append_terminal_safe(got, in);
    EXPECT_EQ(got, out) << in;
    // `terminal_plain` must be true exactly when escaping leaves the text unchanged.
    EXPECT_EQ(terminal_plain(in), std::string_view(in) == out) << in;
  }
}

}  // namespace
}  // namespace vorka::util
